// SPDX-License-Identifier: MIT
// One connection's framing on a socketpair: malformed frames of every kind
// are answered and the session goes on; the messages the driver refuses
// get a negative result and a trace line that says why; the decoded trace;
// chunks and their owners; a client that goes away mid-call.
#include "sim/daemon/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/client/client.h"
#include "sim/client/unique_fd.h"
#include "sim/daemon/driver.h"
#include "sim/daemon/server.h"
#include "sim/daemon/tool_convention.h"
#include "sim/daemon/trace.h"
#include "sim/protocol.h"
#include "wire/aspect.h"
#include "wire/codes.h"
#include "wire/picture.h"
#include "wire/services.h"
#include "wire/windows.h"

namespace dispmw::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds one packet, the header followed by the payload. The length field is the payload's real
// size, so a test that needs a false length patches the bytes afterwards; a false version can be
// passed in.
Bytes frame(FrameType type, int32_t arg, const Bytes &payload = {}, uint16_t version = kVersion)
{
    FrameHeader h;
    h.type = type;
    h.arg = arg;
    h.version = version;
    h.length = static_cast<uint32_t>(payload.size());
    Bytes b(sizeof h + payload.size());
    std::memcpy(b.data(), &h, sizeof h);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty())
        std::memcpy(b.data() + sizeof h, payload.data(), payload.size());
    return b;
}

// A well-formed greeting with an all-zero payload, which the session accepts.
Bytes hello()
{
    return frame(FrameType::Hello, 0, Bytes(sizeof(HelloPayload), 0));
}

// Copies the object's memory as it stands, padding included, so it suits only trivially copyable
// types such as the wire records and ChunkGrant.
template <typename R>
Bytes bytes_of(const R &r)
{
    Bytes b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    return b;
}

// A packet too short to hold a header gives a default one instead of a read past the end, so
// callers can check the type of an empty reply.
FrameHeader header_of(const Bytes &packet)
{
    FrameHeader h{};
    if (packet.size() >= sizeof h)
        std::memcpy(&h, packet.data(), sizeof h);
    return h;
}

// What follows the header, as text. A packet with nothing after the header gives an empty string.
std::string text_of(const Bytes &packet)
{
    return packet.size() <= sizeof(FrameHeader) ? std::string()
                                                : std::string(packet.begin() + sizeof(FrameHeader), packet.end());
}

// A file that cannot be opened reads as empty, so the trace helpers simply find nothing in it.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts this process's descriptors through Linux's /proc. The one opendir holds is counted too,
// but equally in each call, so two counts can be compared. Names starting with a dot are the
// directory entries.
std::size_t open_descriptors()
{
    std::size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n;
}

// A driver with a small carve-out and a trace in a file.
class DriverFixture : public testing::Test {
protected:
    // Builds up in order of need: the directory, the trace file inside it, the chunk pool, then
    // the driver that takes the pool over and writes to the trace.
    void SetUp() override
    {
        char dir_template[] = "/tmp/dispsim-test-XXXXXX";
        // mkdtemp writes the final name over the X's, so the template has to be a writable array.
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
        trace_path_ = dir_ + "/trace";
        std::string error;
        // The virtual trace_format is asked here and not in a constructor, where a derived
        // fixture's override would not yet take effect.
        ASSERT_TRUE(trace_.open(trace_path_, trace_format(), &error)) << error;
        // 1 << 20 is 1,048,576 bytes. InjectedChunkFaults asks for twice that to exceed it.
        auto pool = ChunkPool::create(1 << 20, &error);
        ASSERT_NE(pool, nullptr) << error;
        driver_ = std::make_unique<Driver>(std::move(pool), true, trace_);
    }

    // The trace is still open at this point, as the members are destroyed after TearDown; POSIX
    // allows an open file to be unlinked.
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    virtual Trace::Format trace_format() const { return Trace::Format::Text; }

    // Reads the file afresh on each call, so it shows what has been written up to that moment.
    std::vector<std::string> trace_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(trace_path_));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Waits a moment for the daemon's threads to write a line with `text`.
    bool trace_shows(const std::string &text) const
    {
        // 400 tries with 5 ms between them give the other thread about two seconds before the text
        // counts as missing.
        for (int i = 0; i < 400; ++i) {
            if (read_file(trace_path_).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Tests call this right after receiving a reply, so they depend on the session writing its
    // trace line before it answers.
    std::string last_trace_line() const
    {
        const auto lines = trace_lines();
        return lines.empty() ? std::string() : lines.back();
    }

    std::string dir_;
    std::string trace_path_;
    Trace trace_;
    std::unique_ptr<Driver> driver_;
};

// A session served on one end of a socketpair; the test is the client.
class SessionTest : public DriverFixture {
protected:
    // The base comes first because the session thread uses driver_ from its first moment.
    void SetUp() override
    {
        DriverFixture::SetUp();
        int fds[2];
        // SOCK_SEQPACKET keeps packet boundaries, so one send is one frame for the session, and
        // even an empty packet arrives as such.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        client_.reset(fds[0]);
        server_.reset(fds[1]);
        // The identity is made up here from our own pid and uid, which is why the trace lines in
        // these tests carry getpid().
        const Peer peer{static_cast<long>(getpid()), static_cast<uint32_t>(geteuid()), 1};
        // The peer is captured by value, since the local is gone once SetUp returns. served_ turns
        // true only after serve has returned, so it tells whether the session has ended.
        thread_ = std::thread([this, peer] {
            serve(*driver_, server_.get(), peer);
            served_ = true;
        });
    }

    // Shutting down the client's end lets serve see the connection close and return. The join must
    // follow before the base cleans up, as the thread uses driver_ and the trace, and destroying a
    // joinable std::thread ends the process.
    void TearDown() override
    {
        shutdown(client_.get(), SHUT_RDWR);
        thread_.join();
        DriverFixture::TearDown();
    }

    void send(const Bytes &packet, int pass_fd = -1)
    {
        // iov_base is not const because the same struct serves receiving; sendmsg does not write
        // through it.
        iovec iov{const_cast<uint8_t *>(packet.data()), packet.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // The buffer is read and written as a cmsghdr, so it needs that type's alignment;
        // CMSG_SPACE adds the padding for one descriptor.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        // Control data is attached only when there is a descriptor to pass; otherwise msg_control
        // stays null.
        if (pass_fd >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
        }
        // A packet goes out whole or not at all, so any other count is a failure. For the empty
        // packet the expected count is 0.
        ASSERT_EQ(sendmsg(client_.get(), &msg, MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()));
    }

    // The next packet, or nullopt when the session hung up.
    std::optional<Bytes> receive(UniqueFd *passed = nullptr)
    {
        // Room for the largest frame: the part of a packet that does not fit the buffer would be
        // discarded.
        Bytes b(sizeof(FrameHeader) + kMaxFramePayload);
        iovec iov{b.data(), b.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(client_.get(), &msg, MSG_CMSG_CLOEXEC);
        // The end of the connection (0) and an error (-1) are treated alike.
        if (n <= 0)
            return std::nullopt;
        // By now the kernel has already opened the passed descriptor in this process. It has to be
        // handed to the caller or closed, or it would leak and upset the count in
        // PassedDescriptorsAreNotKept.
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            if (passed != nullptr)
                passed->reset(fd);
            else
                close(fd);
        }
        b.resize(static_cast<std::size_t>(n));
        return b;
    }

    // One request, one reply. It uses EXPECT because a fatal assertion needs a void function;
    // after a hang-up the caller gets empty bytes.
    Bytes exchange(const Bytes &packet)
    {
        send(packet);
        std::optional<Bytes> reply = receive();
        EXPECT_TRUE(reply.has_value()) << "the session hung up";
        return reply.value_or(Bytes{});
    }

    // The service number travels in the header's arg, and the result comes back in the same field
    // of the answer. The message is replaced by the answer's payload, so the caller finds the
    // reply where the request was.
    int32_t call(uint32_t service, Bytes *message)
    {
        const Bytes answer = exchange(frame(FrameType::Call, static_cast<int32_t>(service), *message));
        const FrameHeader h = header_of(answer);
        EXPECT_EQ(h.type, FrameType::Answer) << text_of(answer);
        message->assign(answer.begin() + sizeof h, answer.end());
        return h.arg;
    }

    // Must come before any call, as the session refuses other frames until it has seen a Hello.
    // The reply carries the carve-out's descriptor as control data, kept in carveout_ for tests
    // that map the memory.
    void greet()
    {
        UniqueFd carveout;
        send(hello());
        const std::optional<Bytes> reply = receive(&carveout);
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(header_of(*reply).type, FrameType::HelloReply);
        ASSERT_TRUE(carveout) << "no carve-out with the greeting";
        carveout_ = std::move(carveout);
    }

    UniqueFd client_;
    UniqueFd server_;
    UniqueFd carveout_;
    std::thread thread_;
    // Atomic because the session thread sets it while the test thread reads it.
    std::atomic<bool> served_{false};
};

// Writes the fields at offsets 0, 4, 6, 8 and 12 of 16 bytes without using FrameHeader, so the
// bad-frame test also depends on the layout staying as it is. Values are in the host's byte order.
Bytes header_with(uint32_t magic, uint16_t version, uint16_t type, int32_t arg, uint32_t length)
{
    Bytes b(16);
    std::memcpy(b.data(), &magic, 4);
    std::memcpy(b.data() + 4, &version, 2);
    std::memcpy(b.data() + 6, &type, 2);
    std::memcpy(b.data() + 8, &arg, 4);
    std::memcpy(b.data() + 12, &length, 4);
    return b;
}

// Every kind of bad framing gets an Error frame that says what was wrong,
// and the session takes the next frame as if nothing had happened.
TEST_F(SessionTest, BadFramesAreAnsweredAndTheSessionGoesOn)
{
    // 100 bytes are enough for a header, so the frame passes the length check and fails on its
    // magic. The formula gives 11, 48, 85, 122 and so on, the same in every run.
    Bytes garbage(100);
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>(i * 37 + 11);
    Bytes wrong_length = frame(FrameType::Call, 9, Bytes(8, 0));
    // Byte 12 is the low byte of the length on a little-endian machine. It held 8, the real
    // payload size, and now claims one byte more.
    wrong_length[12] = 9;
    // Frames refused before a greeting. The oversized one is all zeros, magic included, yet must
    // be reported as too long, so the size has to be checked before the magic.
    const struct {
        const char *name;
        Bytes packet;
        const char *says;
    } before_hello[] = {
        {"empty", {}, "short frame: 0 bytes"},
        {"short", {1, 2, 3}, "short frame: 3 bytes"},
        {"garbage", garbage, "not a dispsim frame"},
        {"wrong magic", header_with(0x12345678, kVersion, 1, 0, 0), "not a dispsim frame (magic 0x12345678)"},
        {"length beyond", wrong_length, "frame length says 9 bytes, the frame carries 8"},
        {"call first", frame(FrameType::Call, 9, Bytes(4, 0)), "Hello must come first"},
        {"oversized", Bytes(sizeof(FrameHeader) + kMaxRequestPayload + 1, 0), "frame longer than"},
    };
    // All cases share one session without a greeting between them, so each reply also shows that
    // the frame before it did no lasting harm.
    for (const auto &c : before_hello) {
        SCOPED_TRACE(c.name);
        const Bytes reply = exchange(c.packet);
        EXPECT_EQ(header_of(reply).type, FrameType::Error);
        EXPECT_EQ(header_of(reply).arg, static_cast<int32_t>(Status::BadFrame));
        EXPECT_NE(text_of(reply).find(c.says), std::string::npos) << text_of(reply);
        // Refusals are traced too, not only answered.
        EXPECT_NE(last_trace_line().find("[refused: "), std::string::npos) << last_trace_line();
    }
    // The greeting must still succeed after seven bad packets.
    greet();
    // These have a valid header but the wrong type or payload size. The long call carries one byte
    // more than the limit of 4096, hence the 4097 in its message.
    const struct {
        const char *name;
        Bytes packet;
        const char *says;
    } after_hello[] = {
        {"short hello", frame(FrameType::Hello, 0, Bytes(3, 0)), "Hello of 3 bytes"},
        {"long call", frame(FrameType::Call, 9, Bytes(kMaxCallPayload + 1, 0)), "call of 4097 bytes"},
        {"answer from a client", frame(FrameType::Answer, 0), "unexpected frame type 4"},
        {"no such type", frame(static_cast<FrameType>(99), 0), "unexpected frame type 99"},
        {"short free", frame(FrameType::ChunkFree, 0, Bytes(3, 0)), "ChunkFree of 3 bytes"},
    };
    for (const auto &c : after_hello) {
        SCOPED_TRACE(c.name);
        const Bytes reply = exchange(c.packet);
        EXPECT_EQ(header_of(reply).type, FrameType::Error);
        EXPECT_NE(text_of(reply).find(c.says), std::string::npos) << text_of(reply);
    }
    // A correct call after all the bad frames, to show that the session still does real work.
    Bytes message = bytes_of(wire::SrcWinRecord{.code = wire::Code::GetSrcWin, .plane_mask = 1});
    EXPECT_EQ(call(IPC_SVC_DISP, &message), 0);
    // serve has not returned, so the session was never given up along the way.
    EXPECT_FALSE(served_);
}

// A peer of another version is told so, and let go.
TEST_F(SessionTest, AnotherVersionIsRefusedWithAMessage)
{
    greet();
    // Version 2 against the daemon's 1, as the message below spells out. It comes after a good
    // greeting, so the version is checked on later frames too.
    const Bytes reply = exchange(frame(FrameType::Call, 9, Bytes(8, 0), kVersion + 1));
    EXPECT_EQ(header_of(reply).type, FrameType::Error);
    EXPECT_EQ(header_of(reply).arg, static_cast<int32_t>(Status::BadVersion));
    EXPECT_EQ(text_of(reply), "dispsimd speaks protocol version 1, the client version 2");
    // Unlike a bad frame, a wrong version ends the session: after the message comes the hang-up.
    EXPECT_FALSE(receive().has_value());
}

// Descriptors sent along with a frame are never taken in.
TEST_F(SessionTest, PassedDescriptorsAreNotKept)
{
    greet();
    UniqueFd event(eventfd(0, EFD_CLOEXEC));
    // Counted once the carve-out and the event are open, so that only the loop can change the
    // number. The session runs in this same process, so a descriptor it kept would show up here.
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 20; ++i) {
        // A repeated Hello is answered as well. receive() is given no place for a descriptor and
        // closes whatever arrives with the reply, so the test's own side adds nothing to the
        // count.
        send(hello(), event.get());
        ASSERT_TRUE(receive().has_value());
    }
    EXPECT_EQ(open_descriptors(), before);
}

// The messages the driver refuses: a negative result, and the trace says why.
TEST_F(SessionTest, BadMessagesGetANegativeResultAndATraceLine)
{
    greet();
    // Codes and chunk references are four bytes, low byte first: {6, 0} is too short to be a code,
    // {6, 0, 0, 0, ...} is a known code in a message of the wrong size, and {0x34, 0x12, 0, 0}
    // names chunk 0x1234. A message that cannot be read gives kMalformed; a readable reference to
    // no chunk gives kNoChunk.
    const struct {
        const char *name;
        uint32_t service;
        Bytes message;
        int32_t result;
        const char *trace;
    } cases[] = {
        {"unknown service", 3, Bytes(8, 0), refusal::kMalformed, "[refused: unknown service]"},
        {"unknown code", IPC_SVC_DISP, Bytes{99, 0, 0, 0, 0, 0, 0, 0}, refusal::kMalformed, "[refused: unknown code]"},
        {"no code", IPC_SVC_DISP, Bytes{6, 0}, refusal::kMalformed, "[refused: shorter than a command code]"},
        {"wrong length", IPC_SVC_DISP, Bytes{6, 0, 0, 0, 0, 0, 0, 0}, refusal::kMalformed, "[refused: wrong length]"},
        {"PQ of 10 bytes", IPC_SVC_PQ, Bytes(10, 0), refusal::kMalformed, "[refused: wrong length]"},
        {"empty", IPC_SVC_SDEBUG, Bytes{}, refusal::kMalformed, "[refused: wrong length]"},
        {"unknown chunk", IPC_SVC_PANEL_TOOL, Bytes{0x34, 0x12, 0, 0}, refusal::kNoChunk,
         "[refused: unknown chunk 0x1234]"},
        {"chunk 0", IPC_SVC_PQ, Bytes{0, 0, 0, 0}, refusal::kNoChunk, "[refused: unknown chunk 0x0]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // call() overwrites its argument with the answer, so the table's copy is kept for the
        // comparison.
        Bytes message = c.message;
        EXPECT_EQ(call(c.service, &message), c.result);
        EXPECT_EQ(message, c.message) << "a refused message comes back as it went";
        EXPECT_NE(last_trace_line().find(c.trace), std::string::npos) << last_trace_line();
    }
}

// The trace line of a call: the pid, the command, the result, the reply.
TEST_F(SessionTest, TraceShowsCallsByName)
{
    greet();
    const std::string pid = "[" + std::to_string(getpid()) + "] ";
    Bytes set = bytes_of(wire::SrcWinRecord{.code = wire::Code::SetSrcWin, .win = {-16, 8, 720, 480}, .plane_mask = 3});
    ASSERT_EQ(call(IPC_SVC_DISP, &set), 0);
    // Request fields stand before the arrow. For a query, as below, the fields the driver filled
    // in follow the result.
    EXPECT_EQ(last_trace_line(), pid + "DISP SetSrcWin mask=0x3 win=(-16,8,720,480) -> 0");
    Bytes get = bytes_of(wire::SrcWinRecord{.code = wire::Code::GetSrcWin, .plane_mask = 3});
    ASSERT_EQ(call(IPC_SVC_DISP, &get), 0);
    EXPECT_EQ(last_trace_line(), pid + "DISP GetSrcWin mask=0x3 -> 0 win=(-16,8,720,480)");

    std::string reply;
    // The rules go straight to the driver, bypassing the session. They are separated by a newline,
    // and neither has a count, so each applies once.
    ASSERT_EQ(driver_->control(Peer{}, "fault fail SetSrcWin result -4\nreply GetSrcWin win=1,2,3,4", &reply),
              Status::Ok)
        << reply;
    ASSERT_EQ(call(IPC_SVC_DISP, &set), -4);
    EXPECT_EQ(last_trace_line(), pid + "DISP SetSrcWin mask=0x3 win=(-16,8,720,480) -> -4 [fault]");
    ASSERT_EQ(call(IPC_SVC_DISP, &get), 0);
    EXPECT_EQ(last_trace_line(), pid + "DISP GetSrcWin mask=0x3 -> 0 win=(1,2,3,4) [fault]");
    // The forged reply is used up, so the window set at the start returns: the fault changed the
    // answer, not the stored value.
    ASSERT_EQ(call(IPC_SVC_DISP, &get), 0);
    EXPECT_EQ(last_trace_line(), pid + "DISP GetSrcWin mask=0x3 -> 0 win=(-16,8,720,480)");
}

// Runs the same session with a JSON trace; the base SetUp picks the format up through the virtual
// call.
class JsonSessionTest : public SessionTest {
protected:
    Trace::Format trace_format() const override { return Trace::Format::Json; }
};

TEST_F(JsonSessionTest, TraceLinesAreJsonObjects)
{
    greet();
    std::string reply;
    ASSERT_EQ(driver_->control(Peer{}, "fault reply GetDispSpanMode mode=4", &reply), Status::Ok);
    Bytes span = bytes_of(wire::SpanModeRecord{.code = wire::Code::GetDispSpanMode, .disp_id = 1});
    ASSERT_EQ(call(IPC_SVC_DISP, &span), 0);
    // Four bytes are just enough for a code, so this is refused as unknown and not as too short.
    Bytes bad{99, 0, 0, 0};
    call(IPC_SVC_DISP, &bad);
    const std::vector<std::string> lines = trace_lines();
    // Guards the index below, which counts back from the end of the list.
    ASSERT_GE(lines.size(), 3u);
    for (const std::string &line : lines)
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    // The calls ran one after the other, so the refused one is the last line and the query the
    // line before it.
    const nlohmann::json query = nlohmann::json::parse(lines[lines.size() - 2]);
    EXPECT_EQ(query["command"], "GetDispSpanMode");
    EXPECT_EQ(query["pid"], getpid());
    EXPECT_EQ(query["reply"]["mode"], 4);
    EXPECT_EQ(query["fault"], true);
    const nlohmann::json refused = nlohmann::json::parse(lines.back());
    EXPECT_EQ(refused["refused"], "unknown code");
    EXPECT_EQ(refused["result"], refusal::kMalformed);
}

// A tool WRITE and READ as the library makes them: a chunk of the
// carve-out, the header and payload in it, the reference as the message.
TEST_F(SessionTest, ToolBlocksTravelThroughTheCarveOut)
{
    greet();
    // The wanted size travels in the header's arg, so the frame has no payload.
    const Bytes reply = exchange(frame(FrameType::ChunkAlloc, 1024));
    ASSERT_EQ(header_of(reply).type, FrameType::ChunkReply);
    ASSERT_EQ(header_of(reply).arg, 0);
    ChunkGrant grant;
    // Copied out because the bytes after the header need not be aligned for a ChunkGrant.
    std::memcpy(&grant, reply.data() + sizeof(FrameHeader), sizeof grant);
    // The whole carve-out is mapped, since the grant's offset counts from its start. MAP_SHARED
    // makes our writes visible to the driver, which is how the block reaches it.
    void *map = mmap(nullptr, driver_->chunks().size(), PROT_READ | PROT_WRITE, MAP_SHARED, carveout_.get(), 0);
    ASSERT_NE(map, MAP_FAILED);
    uint8_t *chunk = static_cast<uint8_t *>(map) + grant.offset;

    // Four words in front of the payload: the first is the selector and the third the length,
    // which the trace shows as sel=0x9 len=100. The fourth is 0 for a write and kToolRead for a
    // read.
    const uint32_t write_header[4] = {9, 0, 100, 0};
    std::memcpy(chunk, write_header, 16);
    for (int i = 0; i < 100; ++i)
        chunk[16 + i] = static_cast<uint8_t>(i);
    // Only the four-byte reference is sent; the header and payload stay in the shared memory.
    Bytes ref(4);
    std::memcpy(ref.data(), &grant.ref, 4);
    EXPECT_EQ(call(IPC_SVC_PANEL_TOOL, &ref), 0);
    EXPECT_NE(last_trace_line().find("Panel_Tool chunk=0x"), std::string::npos) << last_trace_line();
    EXPECT_NE(last_trace_line().find("[write sel=0x9 len=100]"), std::string::npos) << last_trace_line();

    // Wipes the chunk, so whatever is read back must come from the driver's own store.
    std::memset(chunk, 0, 1024);
    // The read asks with length 0. The driver fills in the length and clears the read flag, so
    // afterwards the header equals the one written earlier: {9, 0, 100, 0}.
    const uint32_t read_header[4] = {9, 0, 0, convention::kToolRead};
    std::memcpy(chunk, read_header, 16);
    EXPECT_EQ(call(IPC_SVC_PANEL_TOOL, &ref), 0);
    EXPECT_EQ(std::memcmp(chunk, write_header, 16), 0);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(chunk[16 + i], i);
    EXPECT_NE(last_trace_line().find("[read sel=0x9 len=100]"), std::string::npos) << last_trace_line();

    // Another process cannot name the chunk.
    const Peer stranger{static_cast<long>(getpid()) + 1, static_cast<uint32_t>(geteuid()), 99};
    Driver::Scratch scratch;
    Bytes theirs = ref;
    // Called on the driver directly, because the session always speaks for its own peer. The chunk
    // exists but belongs to another, so the result is kNotHeld and not kNoChunk.
    EXPECT_EQ(driver_->call(stranger, IPC_SVC_PANEL_TOOL, theirs, scratch), refusal::kNotHeld);
    EXPECT_NE(last_trace_line().find("is not this process's"), std::string::npos) << last_trace_line();
    // A stranger cannot free it either, and the owner's own free just below must still succeed.
    EXPECT_EQ(driver_->free_chunk(stranger, grant, scratch), -EACCES);

    const Bytes freed = exchange(frame(FrameType::ChunkFree, 0, bytes_of(grant)));
    EXPECT_EQ(header_of(freed).arg, 0);
    // The reference that worked before the free now names nothing.
    EXPECT_EQ(call(IPC_SVC_PANEL_TOOL, &ref), refusal::kNoChunk);
    munmap(map, driver_->chunks().size());
}

TEST_F(SessionTest, InjectedChunkFaults)
{
    greet();
    std::string reply;
    // Chunk operations take fault rules like commands do. The second rule gives no result, so the
    // failing free returns the default of -1.
    ASSERT_EQ(driver_->control(Peer{}, "fault fail chunk-alloc result -12\nfail chunk-free", &reply), Status::Ok);
    Bytes r = exchange(frame(FrameType::ChunkAlloc, 64));
    EXPECT_EQ(header_of(r).arg, -12);
    EXPECT_NE(last_trace_line().find("chunk-alloc size=64 -> -12 [fault]"), std::string::npos) << last_trace_line();
    // The rule applied once, so the same request now succeeds.
    r = exchange(frame(FrameType::ChunkAlloc, 64));
    ASSERT_EQ(header_of(r).arg, 0);
    ChunkGrant grant;
    std::memcpy(&grant, r.data() + sizeof(FrameHeader), sizeof grant);
    r = exchange(frame(FrameType::ChunkFree, 0, bytes_of(grant)));
    EXPECT_EQ(header_of(r).arg, -1);
    // The injected failure comes before anything is released, so the client can try again with the
    // same grant.
    EXPECT_EQ(driver_->chunks().usage().chunks, 1u) << "a failed free keeps the chunk";
    r = exchange(frame(FrameType::ChunkFree, 0, bytes_of(grant)));
    EXPECT_EQ(header_of(r).arg, 0);
    // Two MiB from a pool of one. The injected rule is already spent, so this is a real failure.
    r = exchange(frame(FrameType::ChunkAlloc, 2 << 20));
    EXPECT_EQ(header_of(r).arg, -ENOMEM) << "beyond the carve-out";
}

// A model and blocks filled to their bounds still show in one frame.
TEST_F(DriverFixture, AFullStateFitsAFrame)
{
    const Peer peer{static_cast<long>(getpid()), static_cast<uint32_t>(geteuid()), 1};
    auto scratch = std::make_unique<Driver::Scratch>();
    // A different video_id in each round makes each record a setting of its own. Ids from
    // 0xffff0000 print as ten digits, and the fields below are at their maximum, so the text gets
    // as long as it can.
    for (uint32_t i = 0; i < Model::kMaxSettings; ++i) {
        wire::FcaRecord r{.code = wire::Code::Set_Video_FCA, .video_id = 0xffff0000u + i};
        r.fca = VideoFca{0xffff, 0xffff, 0xffff, 0xff, 0xff, 0xffff};
        Bytes b = bytes_of(r);
        ASSERT_EQ(driver_->call(peer, IPC_SVC_DISP, b, *scratch), 0);
    }
    for (uint32_t i = 0; i < Blocks::kMaxSelectors; ++i) {
        Bytes entry(wire::kPqEntryLength, 0xab);
        // The first four bytes are the selector, so each round fills a new slot instead of
        // replacing the last one; the record for the other service is built the same way.
        std::memcpy(entry.data(), &i, 4);
        ASSERT_EQ(driver_->call(peer, IPC_SVC_PQ, entry, *scratch), 0);
        Bytes record(16, 0xcd);
        std::memcpy(record.data(), &i, 4);
        ASSERT_EQ(driver_->call(peer, IPC_SVC_SDEBUG, record, *scratch), 0);
    }
    std::string reply;
    ASSERT_EQ(driver_->control(peer, "state --json", &reply), Status::Ok);
    // The state goes back to a client in a single frame. Raising kMaxSettings or kMaxSelectors, or
    // adding fields to the output, can break this limit.
    EXPECT_LE(reply.size(), kMaxFramePayload);
    const nlohmann::json state = nlohmann::json::parse(reply);
    EXPECT_EQ(state["settings"], Model::kMaxSettings);
    EXPECT_EQ(state["blocks"]["pq_entry"].size(), Blocks::kMaxSelectors);
}

// ---------------------------------------------------------------------------
// Through a listening socket and the client library

class ServerTest : public DriverFixture {
protected:
    // Listening starts before the thread does, so a test may connect as soon as SetUp is done,
    // even if run has not yet reached its loop.
    void SetUp() override
    {
        DriverFixture::SetUp();
        path_ = dir_ + "/driver";
        std::string error;
        std::optional<Listener> listener = listen_at(path_, &error);
        ASSERT_TRUE(listener.has_value()) << error;
        server_ = std::make_unique<Server>(*driver_, std::move(*listener));
        // Starts at zero, hence not readable, and must exist before the thread passes it to run.
        stop_.reset(eventfd(0, EFD_CLOEXEC));
        thread_ = std::thread([this] { server_->run(stop_.get()); });
    }

    // The write makes run return, and only after the join is the server destroyed. The driver goes
    // last, with the base's members, as the server works on it until then.
    void TearDown() override
    {
        const uint64_t one = 1;
        ASSERT_EQ(write(stop_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
        thread_.join();
        server_.reset();
        DriverFixture::TearDown();
    }

    Connection connect()
    {
        std::string error;
        std::optional<Connection> c = Connection::open(path_, &error);
        EXPECT_TRUE(c.has_value()) << error;
        return std::move(*c);
    }

    // The pool's chunks, once the daemon has had its moment to notice.
    std::size_t chunks_settled(std::size_t expected)
    {
        // Up to 200 waits of 5 ms, about a second. The count is read again at the end, so a failed
        // test reports the number actually held.
        for (int i = 0; i < 200 && driver_->chunks().usage().chunks != expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return driver_->chunks().usage().chunks;
    }

    std::string path_;
    std::unique_ptr<Server> server_;
    UniqueFd stop_;
    std::thread thread_;
};

// A client's chunks go back when it disconnects; a client that dies before
// reading its answer disturbs no one.
TEST_F(ServerTest, ChunksOfAClosedConnectionAreReleased)
{
    // This connection stays open throughout, to show that neither departure below affects it or
    // its chunk.
    Connection stays = connect();
    ChunkGrant kept;
    ASSERT_EQ(stays.alloc_chunk(4096, &kept), 0);
    {
        Connection goes = connect();
        ChunkGrant a, b;
        ASSERT_EQ(goes.alloc_chunk(832, &a), 0);
        ASSERT_EQ(goes.alloc_chunk(1 << 16, &b), 0);
        // No waiting here: each alloc_chunk has returned, so the chunks kept, a and b are already
        // counted.
        EXPECT_EQ(driver_->chunks().usage().chunks, 3u);
    }
    // The server notices the closed connection in its own time, so the count has to be waited for.
    // Only the chunk of the connection that stays may remain.
    EXPECT_EQ(chunks_settled(1), 1u);

    // A raw client sends a call and hangs up before the answer.
    {
        UniqueFd raw(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        // The fixture has a member named connect, which hides the system call; the leading colons
        // reach past it.
        ASSERT_EQ(::connect(raw.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        const Bytes greeting = hello();
        ASSERT_GT(::send(raw.get(), greeting.data(), greeting.size(), MSG_NOSIGNAL), 0);
        uint8_t answer[64];
        ASSERT_GT(::recv(raw.get(), answer, sizeof answer, 0), 0); // its descriptor is not taken in
        const Bytes request = frame(FrameType::ChunkAlloc, 100);
        // The block ends right after the send, which closes the socket with the answer still
        // unread.
        ASSERT_GT(::send(raw.get(), request.data(), request.size(), MSG_NOSIGNAL), 0);
    }
    // The allocation is carried out and traced as successful although the client has left.
    EXPECT_TRUE(trace_shows("chunk-alloc size=100 -> 0"));
    EXPECT_TRUE(trace_shows("closed, 1 chunk released"));
    // Checked after the closing line has appeared, which reports the release, so no further wait
    // is needed.
    EXPECT_EQ(driver_->chunks().usage().chunks, 1u);
    Bytes get = bytes_of(wire::SrcWinRecord{.code = wire::Code::GetSrcWin, .plane_mask = 1});
    EXPECT_EQ(stays.call(IPC_SVC_DISP, get.data(), static_cast<uint32_t>(get.size())), 0);
    EXPECT_EQ(stays.free_chunk(kept), 0);
}

TEST_F(ServerTest, ControlThroughTheClient)
{
    Connection c = connect();
    std::string reply;
    EXPECT_EQ(c.control("fault fail SetHue", &reply), Status::Ok);
    EXPECT_EQ(c.control("faults", &reply), Status::Ok);
    EXPECT_EQ(reply, "fail SetHue result -1 count 1\n");
    // A refusal puts its reason into reply, where a successful command puts its output. Lines are
    // counted within the rules after the word "fault".
    EXPECT_EQ(c.control("fault fail Nope", &reply), Status::Refused);
    EXPECT_EQ(reply, "line 1: unknown command 'Nope'");
    EXPECT_EQ(c.control("clear", &reply), Status::Ok);
    EXPECT_EQ(c.control("faults", &reply), Status::Ok);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(c.control("frobnicate", &reply), Status::Refused);
    // Words after a command that takes none are refused, not ignored.
    EXPECT_EQ(c.control("reset now", &reply), Status::Refused);

    Bytes set = bytes_of(wire::SrcWinRecord{.code = wire::Code::SetSrcWin, .win = {1, 2, 3, 4}, .plane_mask = 2});
    ASSERT_EQ(c.call(IPC_SVC_DISP, set.data(), static_cast<uint32_t>(set.size())), 0);
    EXPECT_EQ(c.control("state", &reply), Status::Ok);
    // One setting gives one line, with the mask in hex, and the JSON form below counts the same
    // single setting.
    EXPECT_EQ(reply, "src_win mask=0x2: win=(1,2,3,4)\n");
    EXPECT_EQ(c.control("state --json", &reply), Status::Ok);
    const nlohmann::json state = nlohmann::json::parse(reply);
    EXPECT_EQ(state["settings"], 1);
    EXPECT_TRUE(state.contains("blocks"));
    EXPECT_EQ(c.control("status --json", &reply), Status::Ok);
    EXPECT_EQ(nlohmann::json::parse(reply)["socket"], path_);
    EXPECT_EQ(c.control("reset", &reply), Status::Ok);
    EXPECT_EQ(c.control("state", &reply), Status::Ok);
    // After a reset the text form answers with a sentence, not an empty string as "faults" does.
    EXPECT_EQ(reply, "nothing set: every query answers its default\n");
}

} // namespace
} // namespace dispmw::sim
