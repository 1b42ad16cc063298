// SPDX-License-Identifier: MIT
// libdispsim-chunkmem.so as users meet it: preloaded (LD_PRELOAD) into a
// program that does not link it.  The test program here does not; ctest
// preloads it (QEMU_SET_ENV under the emulator).  Run without the preload,
// the tests skip.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispmw.h"
#include "sim_daemon.h"

// A preload comes before the sanitizer's runtime in the list of libraries,
// which AddressSanitizer would otherwise refuse (the host-asan build).
extern "C" const char *__asan_default_options()
{
    return "verify_asan_link_order=0";
}

namespace dispmw::test {
namespace {

// The library that answers this program's open().
std::string owner_of_open()
{
    Dl_info info{};
    void *open_function = dlsym(RTLD_DEFAULT, "open");
    return open_function != nullptr && dladdr(open_function, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname
                                                                                                      : "";
}

class Preload : public SimTest {
protected:
    void SetUp() override
    {
        if (owner_of_open().find("libdispsim-chunkmem") == std::string::npos)
            GTEST_SKIP() << "libdispsim-chunkmem.so is not preloaded (open() is " << owner_of_open() << ")";
        SimTest::SetUp();
    }
};

TEST_F(Preload, ToolBlocksTravelThroughThePreloadedDevice)
{
    std::vector<uint8_t> block(3000);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 13);
    const uint32_t header[4] = {21, 0, static_cast<uint32_t>(block.size()), 0};
    ASSERT_EQ(MID_DISP_Panel_Tool_WRITE(header, block.data(), 4096), 0);
    uint32_t back[4] = {21, 0, 0, 1};
    std::vector<uint8_t> buffer(4096, 0);
    ASSERT_EQ(MID_DISP_Panel_Tool_READ(back, buffer.data(), 4096), 0);
    EXPECT_EQ(back[2], block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), buffer.begin()));
    EXPECT_EQ(LogCapture::problems(), std::vector<LogLine>{});
}

TEST_F(Preload, OtherFilesAreTheCLibrarys)
{
    char path[] = "/tmp/dispsim-preload.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    ASSERT_EQ(close(fd), 0);
    const int again = open(path, O_RDONLY);
    ASSERT_GE(again, 0);
    char text[4] = {};
    EXPECT_EQ(read(again, text, sizeof text), 3);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(close(again), 0);
    EXPECT_EQ(close(again), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(unlink(path), 0);
}

} // namespace
} // namespace dispmw::test
