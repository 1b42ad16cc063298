// SPDX-License-Identifier: MIT
// The kernel's /dev/chunkmem (kernel/chunkmem), checked from user space on a
// machine that has it loaded: the virtual TV runs this program (gate.vtv).
// Every case is skipped where there is no such device.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dispmw.h"
#include "kernel/chunkmem/chunkmem.h"
#include "wire/tool_block.h"
#include "wire/tools.h"

namespace {

static_assert(CHUNKMEM_IOC_ALLOC_NOCACHE == dispmw::wire::CHUNK_MEM_ALLOC_NOCACHE);
static_assert(CHUNKMEM_IOC_FREE == dispmw::wire::CHUNK_MEM_FREE);
static_assert(sizeof(chunkmem_arg) == sizeof(dispmw::wire::ChunkMemArg));

long sysfs(const char *name)
{
    std::ifstream in(std::string("/sys/class/misc/chunkmem/") + name);
    long v = -1;
    in >> v;
    return v;
}

// Lines of /proc/self/maps that are chunk mappings.
int chunk_mappings()
{
    std::ifstream in("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find("[chunkmem]") != std::string::npos ? 1 : 0;
    return n;
}

int open_device()
{
    return ::open("/dev/chunkmem", O_RDWR | O_CLOEXEC);
}

// ioctl's errno, 0 on success.
int call(int fd, unsigned long request, void *arg)
{
    return ::ioctl(fd, request, arg) == 0 ? 0 : errno;
}

chunkmem_arg sized(uint32_t size)
{
    chunkmem_arg a{};
    a.size = size;
    return a;
}

class ChunkmemDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access("/dev/chunkmem", F_OK) != 0)
            GTEST_SKIP() << "no /dev/chunkmem here (load kernel/chunkmem)";
        fd_ = open_device();
        ASSERT_GE(fd_, 0) << std::strerror(errno);
        chunks0_ = sysfs("chunks");
        ASSERT_GE(chunks0_, 0);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd_ = -1;
    long chunks0_ = 0;
};

TEST_F(ChunkmemDevice, AllocationMapsAChunkBelow4GiBThatTheDriverSideSees)
{
    chunkmem_arg a = sized(5000);
    ASSERT_EQ(call(fd_, CHUNKMEM_IOC_ALLOC_NOCACHE, &a), 0);
    EXPECT_NE(a.ref, 0u);
    EXPECT_EQ(a.size, 5000u);
    ASSERT_NE(a.user_addr, 0u);
    auto *p = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(a.user_addr));
    for (uint32_t i = 0; i < 5000; ++i)
        p[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(sysfs("chunks"), chunks0_ + 1);

    // The driver side: the owner and the size by reference, then the bytes.
    const int driver = open_device();
    ASSERT_GE(driver, 0);
    chunkmem_query q{};
    q.ref = a.ref;
    ASSERT_EQ(call(driver, CHUNKMEM_IOC_QUERY, &q), 0);
    EXPECT_EQ(q.size, 5000u);
    EXPECT_EQ(q.owner, ::getpid());
    const long page = ::sysconf(_SC_PAGESIZE);
    void *m = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, driver, static_cast<off_t>(a.ref) * page);
    ASSERT_NE(m, MAP_FAILED) << std::strerror(errno);
    auto *d = static_cast<uint8_t *>(m);
    EXPECT_EQ(std::memcmp(d, p, 5000), 0);
    d[4999] = 0x5a; // the driver's answer, seen by the owner
    EXPECT_EQ(p[4999], 0x5a);

    // Freed by its owner while the driver side still maps it: the pages stay
    // until that mapping goes too.
    ASSERT_EQ(call(fd_, CHUNKMEM_IOC_FREE, &a), 0);
    EXPECT_EQ(d[4999], 0x5a);
    EXPECT_EQ(sysfs("chunks"), chunks0_ + 1);
    q.ref = a.ref;
    EXPECT_EQ(call(driver, CHUNKMEM_IOC_QUERY, &q), ENOENT);
    ::munmap(m, 8192);
    EXPECT_EQ(sysfs("chunks"), chunks0_);
    ::close(driver);
}

TEST_F(ChunkmemDevice, RefusesEachBadRequestWithItsErrno)
{
    chunkmem_arg held = sized(64);
    ASSERT_EQ(call(fd_, CHUNKMEM_IOC_ALLOC_NOCACHE, &held), 0);
    chunkmem_arg freed = sized(64);
    ASSERT_EQ(call(fd_, CHUNKMEM_IOC_ALLOC_NOCACHE, &freed), 0);
    ASSERT_EQ(call(fd_, CHUNKMEM_IOC_FREE, &freed), 0);
    const int other = open_device();
    ASSERT_GE(other, 0);
    const long page = ::sysconf(_SC_PAGESIZE);

    struct Case {
        const char *what;
        int fd;
        unsigned long request;
        chunkmem_arg arg;
        int error;
    };
    chunkmem_arg never{};
    never.ref = CHUNKMEM_MAX_REF - 1;
    const Case cases[] = {
        {"size 0", fd_, CHUNKMEM_IOC_ALLOC_NOCACHE, sized(0), EINVAL},
        {"larger than the largest chunk", fd_, CHUNKMEM_IOC_ALLOC_NOCACHE, sized(0xFFFFFFFFu), EINVAL},
        {"free of a chunk never allocated", fd_, CHUNKMEM_IOC_FREE, never, EINVAL},
        {"free of reference 0", fd_, CHUNKMEM_IOC_FREE, chunkmem_arg{}, EINVAL},
        {"double free", fd_, CHUNKMEM_IOC_FREE, freed, EINVAL},
        {"free through another open file", other, CHUNKMEM_IOC_FREE, held, EPERM},
        {"unknown request", fd_, _IOWR('C', 13, chunkmem_arg), sized(64), ENOTTY},
    };
    for (const Case &c : cases) {
        chunkmem_arg a = c.arg;
        EXPECT_EQ(call(c.fd, c.request, &a), c.error) << c.what;
    }
    EXPECT_EQ(call(fd_, CHUNKMEM_IOC_ALLOC_NOCACHE, nullptr), EFAULT) << "no record";
    EXPECT_EQ(call(fd_, CHUNKMEM_IOC_FREE, reinterpret_cast<void *>(uintptr_t{16})), EFAULT) << "record unreadable";
    // The driver side's refusals: a reference nobody holds, a private mapping.
    errno = 0;
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, other, static_cast<off_t>(freed.ref) * page), MAP_FAILED);
    EXPECT_EQ(errno, ENXIO) << "driver map of a freed chunk";
    errno = 0;
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, other, static_cast<off_t>(held.ref) * page), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL) << "private driver map";
    errno = 0;
    EXPECT_EQ(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, other, static_cast<off_t>(held.ref) * page), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL) << "driver map longer than the chunk";

    // A chunk is data: neither side may make it executable.
    EXPECT_NE(::mprotect(reinterpret_cast<void *>(static_cast<uintptr_t>(held.user_addr)), 4096, PROT_READ | PROT_EXEC),
              0);
    EXPECT_EQ(errno, EACCES) << "owner mapping made executable";
    errno = 0;
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_SHARED, other, static_cast<off_t>(held.ref) * page),
              MAP_FAILED);
    EXPECT_EQ(errno, EPERM) << "executable driver map";

    // The refused free left the chunk to its owner.
    EXPECT_EQ(call(fd_, CHUNKMEM_IOC_FREE, &held), 0);
    ::close(other);
    EXPECT_EQ(sysfs("chunks"), chunks0_);
}

TEST_F(ChunkmemDevice, TheDriverSideIsRootsOrDriverUidsOnly)
{
    chunkmem_arg a = sized(64);
    ASSERT_EQ(call(fd_, CHUNKMEM_IOC_ALLOC_NOCACHE, &a), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        const int fd = open_device();
        if (fd < 0) {
            std::fprintf(stderr, "child: open as nobody: %s\n", std::strerror(errno));
            ::_exit(11);
        }
        chunkmem_query q{};
        q.ref = a.ref;
        if (call(fd, CHUNKMEM_IOC_QUERY, &q) != EPERM)
            ::_exit(12);
        if (::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(a.ref * ::sysconf(_SC_PAGESIZE))) !=
                MAP_FAILED ||
            errno != EPERM)
            ::_exit(13);
        // An ordinary user allocates and frees like anyone.
        chunkmem_arg own = sized(100);
        ::_exit(call(fd, CHUNKMEM_IOC_ALLOC_NOCACHE, &own) == 0 && call(fd, CHUNKMEM_IOC_FREE, &own) == 0 ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(call(fd_, CHUNKMEM_IOC_FREE, &a), 0);
}

TEST_F(ChunkmemDevice, TenThousandAllocationsAndFreesLeaveNothing)
{
    const int maps0 = chunk_mappings();
    for (int i = 0; i < 10000; ++i) {
        chunkmem_arg a = sized(static_cast<uint32_t>(16 + (i % 37) * 512));
        ASSERT_EQ(call(fd_, CHUNKMEM_IOC_ALLOC_NOCACHE, &a), 0) << "allocation " << i;
        *reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(a.user_addr)) = static_cast<uint32_t>(i);
        ASSERT_EQ(call(fd_, CHUNKMEM_IOC_FREE, &a), 0) << "free " << i;
    }
    EXPECT_EQ(sysfs("chunks"), chunks0_);
    EXPECT_EQ(sysfs("bytes"), 0);
    EXPECT_EQ(chunk_mappings(), maps0);
}

TEST_F(ChunkmemDevice, ClosingTheDeviceFreesWhatItHolds)
{
    const int fd = open_device();
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 4; ++i) {
        chunkmem_arg a = sized(10000);
        ASSERT_EQ(call(fd, CHUNKMEM_IOC_ALLOC_NOCACHE, &a), 0);
    }
    EXPECT_EQ(sysfs("chunks"), chunks0_ + 4);
    ::close(fd);
    EXPECT_EQ(sysfs("chunks"), chunks0_);
    EXPECT_EQ(chunk_mappings(), 0);
}

TEST_F(ChunkmemDevice, AKilledProcessLeavesNothing)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open_device();
        for (int i = 0; i < 8; ++i) {
            chunkmem_arg a = sized(65536);
            if (fd < 0 || call(fd, CHUNKMEM_IOC_ALLOC_NOCACHE, &a) != 0) {
                std::fprintf(stderr, "child: allocation %d: %s\n", i, std::strerror(errno));
                ::_exit(1);
            }
        }
        (void)!::write(ready[1], "r", 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(sysfs("chunks"), chunks0_ + 8);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(sysfs("chunks"), chunks0_);
}

// The library's own tool transfer, with no stand-in in the process: the
// chunk comes from the kernel, and the simulator (dispsimd, at
// $DISPSIM_SOCKET, using the device) hands back the block it was given.
TEST_F(ChunkmemDevice, AToolTransferOfTheLibraryGoesThroughTheKernelDevice)
{
    if (std::getenv("DISPSIM_SOCKET") == nullptr)
        GTEST_SKIP() << "no dispsimd named by DISPSIM_SOCKET";
    {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            ASSERT_EQ(line.find("dispsim-chunkmem"), std::string::npos) << "a stand-in is loaded: " << line;
    }
    constexpr uint32_t kSelector = 0x7a11;
    std::vector<uint8_t> payload(300);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 13 + 1);
    const uint32_t write_header[4] = {kSelector, 0, static_cast<uint32_t>(payload.size()), 0};
    ASSERT_EQ(MID_DISP_Panel_Tool_WRITE(write_header, payload.data(), 16 + 300), 0);
    uint32_t read_header[4] = {kSelector, 0, 0, dispmw::wire::kToolRead};
    std::vector<uint8_t> back(400);
    ASSERT_EQ(MID_DISP_Panel_Tool_READ(read_header, back.data(), 16 + 400), 0);
    EXPECT_EQ(read_header[2], payload.size());
    EXPECT_EQ(std::memcmp(back.data(), payload.data(), payload.size()), 0);
    EXPECT_EQ(sysfs("chunks"), chunks0_) << "a chunk outlived its call";
}

} // namespace
