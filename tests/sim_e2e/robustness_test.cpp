// SPDX-License-Identifier: MIT
// The daemon against clients that misbehave: frames that are not frames,
// requests that are not driver messages, another user, a client killed
// while it holds chunks, a daemon that restarts under its clients.  After
// each, the daemon still serves the library.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispmw.h"
#include "sim/client/client.h"
#include "sim_daemon.h"
#include "wire/tools.h"

namespace dispmw::test {
namespace {

using sim::FrameHeader;
using sim::FrameType;
using Bytes = std::vector<uint8_t>;

// Both ids are the usual unprivileged ones on Linux; the test needs no more than a user other than
// the daemon's.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A client that writes frames by hand.
class RawClient {
public:
    // A SOCK_SEQPACKET socket keeps packet boundaries, so one send is one frame to the daemon and
    // a header's length can disagree with the real size of the packet.
    bool connect(const std::string &path)
    {
        fd_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The address was zeroed and one byte is held back, so the path stays terminated; a longer
        // one would be cut short.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        return fd_ && ::connect(fd_.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    }

    // MSG_NOSIGNAL turns a send to a closed connection into a false result. Without it SIGPIPE
    // would end the test program.
    bool send(const Bytes &packet) { return ::send(fd_.get(), packet.data(), packet.size(), MSG_NOSIGNAL) >= 0; }

    // The next packet (descriptors that come with it are closed); nullopt
    // when the daemon closed the connection, or said nothing in time.
    std::optional<Bytes> receive(bool *closed = nullptr)
    {
        // Stays false on a timeout and turns true when recvmsg finds no packet, which lets the
        // caller tell a silent daemon from one that hung up.
        if (closed != nullptr)
            *closed = false;
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return std::nullopt;
        Bytes packet(sim::kMaxFramePayload + sizeof(FrameHeader));
        iovec iov{packet.data(), packet.size()};
        // Room for four descriptors, aligned because the CMSG macros read cmsghdr structures
        // straight out of this array.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC);
        // The control data is walked only when a packet came in, since a failed recvmsg does not
        // fill it. The descriptor count follows from the length: on a 64-bit system two
        // descriptors give 24 bytes, less 16 for the header, divided by 4. Left open, they would
        // pile up in the test process.
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); n > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    close(fd);
                }
        if (n <= 0) {
            if (closed != nullptr)
                *closed = true;
            return std::nullopt;
        }
        packet.resize(static_cast<std::size_t>(n));
        return packet;
    }

    // Greets the daemon with this process's id and waits for the answer. A timeout, a closed
    // connection, a packet shorter than a header or another frame type all count as failure.
    bool hello()
    {
        const sim::HelloPayload payload{static_cast<int32_t>(getpid()), 0};
        if (!send(frame(FrameType::Hello, 0,
                        Bytes(reinterpret_cast<const uint8_t *>(&payload),
                              reinterpret_cast<const uint8_t *>(&payload) + sizeof payload))))
            return false;
        const std::optional<Bytes> reply = receive();
        return reply && reply->size() >= sizeof(FrameHeader) && header(*reply).type == FrameType::HelloReply;
    }

    // The length covers the payload without the header. Fields not set here keep what h{} gives
    // them, which is why the with_ helpers below patch a finished packet.
    static Bytes frame(FrameType type, int32_t arg, const Bytes &payload)
    {
        FrameHeader h{};
        h.type = type;
        h.arg = arg;
        h.length = static_cast<uint32_t>(payload.size());
        Bytes out(sizeof h + payload.size());
        std::memcpy(out.data(), &h, sizeof h);
        std::copy(payload.begin(), payload.end(), out.begin() + sizeof h);
        return out;
    }

    // A packet shorter than a header leaves the missing bytes at their defaults, which could pass
    // for real values, so callers check the size first.
    static FrameHeader header(const Bytes &packet)
    {
        FrameHeader h{};
        std::memcpy(&h, packet.data(), std::min(packet.size(), sizeof h));
        return h;
    }

private:
    sim::UniqueFd fd_;
};

// Lowest byte first whatever the host's byte order: 0xdeadbeef becomes ef be ad de.
Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Changes what the header claims and leaves the packet's real size alone. The packet must hold a
// whole header, as it must for the next two helpers.
Bytes with_length(Bytes packet, uint32_t length)
{
    std::memcpy(packet.data() + offsetof(FrameHeader, length), &length, sizeof length);
    return packet;
}

Bytes with_magic(Bytes packet, uint32_t magic)
{
    std::memcpy(packet.data(), &magic, sizeof magic);
    return packet;
}

Bytes with_version(Bytes packet, uint16_t version)
{
    std::memcpy(packet.data() + offsetof(FrameHeader, version), &version, sizeof version);
    return packet;
}

class Robustness : public SimTest {
protected:
    // 8388608 bytes are 8 MiB, small enough for a test to fill the carve-out and know how much is
    // left.
    std::vector<std::string> daemon_options() const override { return {"--carveout-size", "8388608"}; }

    // Reads back the value it has just set, so a daemon that accepts calls but no longer keeps its
    // state fails too.
    void expect_still_serving()
    {
        uint32_t mode = 0;
        EXPECT_EQ(MID_DISP_SetSysMode(0x600d), 0);
        EXPECT_EQ(MID_DISP_GetSysMode(&mode), 0);
        EXPECT_EQ(mode, 0x600du);
    }
};

struct Malformed {
    const char *name;
    Bytes packet;
    bool after_hello; // sent on a greeted connection
};

void PrintTo(const Malformed &c, std::ostream *os)
{
    *os << c.name;
}

// The daemon answers a malformed frame with an Error frame or a failing
// result, or drops the connection; it never answers success, and it serves
// on.
class MalformedFrame : public Robustness, public ::testing::WithParamInterface<Malformed> {};

// Sends one bad packet on a fresh connection, judges the reply, then checks the daemon through the
// library and through a second raw client. These later checks catch damage that reaches beyond the
// offending connection.
TEST_P(MalformedFrame, IsRefusedAndTheDaemonServesOn)
{
    const Malformed &m = GetParam();
    RawClient raw;
    ASSERT_TRUE(raw.connect(daemon_.socket()));
    if (m.after_hello) {
        ASSERT_TRUE(raw.hello());
    }
    // A greeted connection must accept the packet. Without a greeting a failed send is tolerated,
    // and the outcome is left to receive.
    ASSERT_TRUE(raw.send(m.packet) || !m.after_hello);
    bool closed = false;
    const std::optional<Bytes> reply = raw.receive(&closed);
    if (reply) {
        ASSERT_GE(reply->size(), sizeof(FrameHeader));
        const FrameHeader h = RawClient::header(*reply);
        EXPECT_EQ(h.magic, sim::kMagic);
        // What counts as refusal depends on the frame type: a negative arg for call and chunk
        // answers, any non-zero arg for a control reply. A reply of some other type fails the
        // case.
        const bool refused = h.type == FrameType::Error ||
                             ((h.type == FrameType::Answer || h.type == FrameType::ChunkReply) && h.arg < 0) ||
                             (h.type == FrameType::ControlReply && h.arg != 0);
        EXPECT_TRUE(refused) << "answered type " << static_cast<int>(h.type) << " with " << h.arg;
    } else {
        EXPECT_TRUE(closed) << "no answer and the connection still open";
    }
    expect_still_serving();
    // Another greeted client is served as well.
    RawClient other;
    ASSERT_TRUE(other.connect(daemon_.socket()));
    EXPECT_TRUE(other.hello());
}

// The service number travels in the header's arg, and the payload is the message alone.
Bytes call(uint32_t service, const Bytes &message)
{
    return RawClient::frame(FrameType::Call, static_cast<int32_t>(service), message);
}

const sim::ChunkGrant kUnknownGrant{0xdeadbeef, 4096, 0};
// Holds the object bytes of the grant above and is copied into kMalformed below. Objects in one
// file are initialised in order of definition, so the three must keep this order.
const Bytes kUnknownGrantBytes(reinterpret_cast<const uint8_t *>(&kUnknownGrant),
                               reinterpret_cast<const uint8_t *>(&kUnknownGrant) + sizeof kUnknownGrant);

// Each case bends one thing in an otherwise plausible frame. The length cases declare 64 and 4 for
// a message of 8 bytes, and the unknown code e7 03 is 999. AllocPastTheCarveout asks for 64 << 20,
// or 67108864 bytes, eight times the carve-out. Cases marked false go out before any greeting.
const Malformed kMalformed[] = {
    {"Unframed", {0x01, 0x02, 0x03}, false},
    {"UnframedAfterHello", Bytes(40, 0x5a), true},
    {"BadMagic", with_magic(call(9, le32(50)), 0x12345678), true},
    {"OtherVersion", with_version(RawClient::frame(FrameType::Hello, 0, Bytes(8, 0)), 9), false},
    {"CallBeforeHello", call(9, {50, 0, 0, 0, 1, 0, 0, 0}), false},
    {"LengthBeyondThePacket", with_length(call(9, {50, 0, 0, 0, 1, 0, 0, 0}), 64), true},
    {"LengthShortOfThePacket", with_length(call(9, {50, 0, 0, 0, 1, 0, 0, 0}), 4), true},
    {"UnknownFrameType", RawClient::frame(static_cast<FrameType>(99), 0, {}), true},
    {"AnswerFromAClient", RawClient::frame(FrameType::Answer, 0, {}), true},
    {"UnknownService", call(99, {50, 0, 0, 0, 1, 0, 0, 0}), true},
    {"UnknownCode", call(9, {0xe7, 0x03, 0, 0, 1, 0, 0, 0}), true},
    {"WrongLengthForTheCode", call(9, {6, 0, 0, 0, 1, 0, 0, 0}), true},
    {"ShorterThanACode", call(9, {50, 0}), true},
    {"EmptyMessage", call(9, {}), true},
    {"OversizedMessage", call(9, Bytes(sim::kMaxCallPayload + 1, 0)), true},
    {"ToolWordOfAnUnknownChunk", call(12, le32(0xdeadbeef)), true},
    {"PqEntryTooShort", call(7, Bytes(831, 0)), true},
    {"DebugRecordTooLong", call(14, Bytes(17, 0)), true},
    {"FreeOfAnUnknownChunk", RawClient::frame(FrameType::ChunkFree, 0, kUnknownGrantBytes), true},
    {"FreeWithoutAGrant", RawClient::frame(FrameType::ChunkFree, 0, {1, 2, 3}), true},
    {"AllocOfNothing", RawClient::frame(FrameType::ChunkAlloc, 0, {}), true},
    {"AllocPastTheCarveout", RawClient::frame(FrameType::ChunkAlloc, 64 << 20, {}), true},
    {"AllocNegative", RawClient::frame(FrameType::ChunkAlloc, -4096, {}), true},
    {"ControlGarbage", RawClient::frame(FrameType::Control, 0, {0xff, 'z', 0, '\n'}), true},
};
INSTANTIATE_TEST_SUITE_P(Sim, MalformedFrame, ::testing::ValuesIn(kMalformed), CaseName());

// A client's own chunk reference is not another process's: the tool
// service refuses a chunk the caller does not hold.
TEST_F(Robustness, AChunkOfAnotherProcessIsRefused)
{
    // ref_pipe brings the child's chunk reference to the parent, and done_pipe keeps the child
    // alive until the parent has finished with it.
    int ref_pipe[2];
    ASSERT_EQ(pipe(ref_pipe), 0);
    int done_pipe[2];
    ASSERT_EQ(pipe(done_pipe), 0);
    const pid_t child = spawn([&] {
        close(ref_pipe[0]);
        // The child must drop its own copy of this write end, or its read below would not see the
        // end of the pipe when the parent closes the other copy.
        close(done_pipe[1]);
        const int fd = open("/dev/chunkmem", O_RDWR);
        wire::ChunkMemArg arg{};
        arg.dChunkSize = 4096;
        if (fd < 0 || ioctl(fd, wire::CHUNK_MEM_ALLOC_NOCACHE, &arg) < 0)
            return 1;
        if (write(ref_pipe[1], &arg.dChunkRef, sizeof arg.dChunkRef) != sizeof arg.dChunkRef)
            return 1;
        // Blocks until the parent closes done_pipe. The chunk stays allocated meanwhile, so the
        // refusals concern a live chunk with another holder and not one that is already gone.
        char c;
        (void)!read(done_pipe[0], &c, 1);
        return 0;
    });
    // With the parent's copy closed, a child that fails early ends the pipe, and the read below
    // returns 0 instead of hanging.
    close(ref_pipe[1]);
    close(done_pipe[0]);
    uint32_t ref = 0;
    ASSERT_EQ(read(ref_pipe[0], &ref, sizeof ref), static_cast<ssize_t>(sizeof ref));
    close(ref_pipe[0]);

    std::string error;
    std::optional<sim::Connection> c = sim::Connection::open(daemon_.socket(), &error);
    ASSERT_TRUE(c) << error;
    uint32_t message = ref;
    // The reference is real and current, so what is wrong with this call, and with the free after
    // it, is the process that makes it.
    EXPECT_LT(c->call(12, &message, sizeof message), 0);
    sim::ChunkGrant grant{ref, 4096, 0};
    EXPECT_LT(c->free_chunk(grant), 0);
    close(done_pipe[1]);
    EXPECT_EQ(wait_child(child), 0);
    expect_still_serving();
}

// Only the daemon's own user gets in: the socket keeps others out, and so
// does the daemon itself when the socket is opened up to everyone.
TEST_F(Robustness, AnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    const auto as_nobody = [&] {
        return spawn([&] {
            // Groups go first and the user last, because after setuid the process no longer has
            // the right to change its groups. Exit status 2 marks a failed switch, 1 a served call
            // and 0 a refusal.
            if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0)
                return 2;
            std::string error;
            std::optional<sim::Connection> c = sim::Connection::open(daemon_.socket(), &error);
            if (!c)
                return 0;
            // Let in after all: it must not be served.
            uint32_t record[2] = {49, 0};
            return c->call(9, record, sizeof record) < 0 ? 0 : 1;
        });
    };
    EXPECT_EQ(wait_child(as_nobody()), 0) << "the other user was served";

    // The same with the folder and the socket open to all: the peer's
    // credentials decide.
    ASSERT_EQ(chmod(daemon_.folder().c_str(), 0777), 0);
    ASSERT_EQ(chmod(daemon_.socket().c_str(), 0777), 0);
    EXPECT_EQ(wait_child(as_nobody()), 0) << "the other user was served through an open socket";
    expect_still_serving();
}

// A client killed while it holds most of the carve-out and calls in a
// loop: its chunks come back, the whole carve-out is usable again.
TEST_F(Robustness, AKilledClientsChunksAreReleased)
{
    constexpr uint32_t kChunk = 1u << 20;
    // Seven chunks of 1 MiB leave at most 1 MiB of the 8, so the 2 MiB request further down cannot
    // fit while the child lives.
    constexpr int kChunks = 7; // of 8 MiB
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = spawn([&] {
        close(ready[0]);
        const int fd = open("/dev/chunkmem", O_RDWR);
        if (fd < 0)
            return 1;
        for (int i = 0; i < kChunks; ++i) {
            wire::ChunkMemArg arg{};
            arg.dChunkSize = kChunk;
            if (ioctl(fd, wire::CHUNK_MEM_ALLOC_NOCACHE, &arg) < 0)
                return 1;
            std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(arg.dUserAddr)), i, kChunk);
        }
        (void)!write(ready[1], "r", 1);
        // Never returns, so the child ends by the signal and may well be in the middle of a call
        // at that moment.
        for (uint32_t i = 0;; ++i)
            MID_DISP_SetSysMode(i);
    });
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child did not get its chunks";
    close(ready[0]);

    const int fd = open("/dev/chunkmem", O_RDWR);
    ASSERT_GE(fd, 0);
    // While the child lives, the carve-out has no room for two more.
    wire::ChunkMemArg big{};
    big.dChunkSize = 2 * kChunk;
    EXPECT_LT(ioctl(fd, wire::CHUNK_MEM_ALLOC_NOCACHE, &big), 0);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    const int status = wait_child(child);
    // The status is tested with the wait macros because the child was killed; a child that gave up
    // early with 1 fails here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The daemon notices the closed connection on its own time.
    std::vector<wire::ChunkMemArg> held;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Retries for up to ten seconds and keeps what it gets, pausing 5 ms after a refusal. One
    // chunk may fit at once, but all seven held together need the memory of the dead client.
    while (held.size() < kChunks && std::chrono::steady_clock::now() < until) {
        wire::ChunkMemArg arg{};
        arg.dChunkSize = kChunk;
        if (ioctl(fd, wire::CHUNK_MEM_ALLOC_NOCACHE, &arg) == 0)
            held.push_back(arg);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(held.size(), static_cast<std::size_t>(kChunks)) << "the killed client's chunks were not released";
    // Writing to the full length checks that the recovered chunks are mapped and usable, not
    // merely granted.
    for (wire::ChunkMemArg &arg : held) {
        std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(arg.dUserAddr)), 0x3c, kChunk);
        EXPECT_EQ(ioctl(fd, wire::CHUNK_MEM_FREE, &arg), 0);
    }
    EXPECT_EQ(close(fd), 0);
    expect_still_serving();
}

// A restarted daemon: the stand-ins find it again at their next call.
TEST_F(Robustness, TheStandInsReconnectAfterARestart)
{
    expect_still_serving();
    const uint32_t header[4] = {5, 0, 100, 0};
    const Bytes block(100, 0x42);
    // Puts the tool path to use before the daemon goes away, so the later calls start from a
    // connection that has gone stale.
    ASSERT_EQ(MID_DISP_Panel_Tool_WRITE(header, block.data(), 256), 0);

    daemon_.kill();
    // With no daemon, a display command and a tool write both report 1 and return. The same calls
    // are repeated after the restart, with nothing done on the client side to reconnect.
    EXPECT_EQ(MID_DISP_SetSysMode(1), 1);
    EXPECT_EQ(MID_DISP_Panel_Tool_WRITE(header, block.data(), 256), 1);

    std::string error;
    ASSERT_TRUE(daemon_.start(daemon_options(), &error)) << error;
    expect_still_serving();
    // Written again before the read, so the test does not depend on a block outliving the old
    // daemon. The first 100 bytes of the 256 byte buffer are then compared.
    EXPECT_EQ(MID_DISP_Panel_Tool_WRITE(header, block.data(), 256), 0);
    uint32_t back[4] = {5, 0, 0, 1};
    Bytes buffer(256, 0);
    EXPECT_EQ(MID_DISP_Panel_Tool_READ(back, buffer.data(), 256), 0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 100), block);
}

} // namespace
} // namespace dispmw::test
