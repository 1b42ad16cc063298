// SPDX-License-Identifier: MIT
// Eight threads call every export at once, round after round.  The library
// shares nothing between calls, so each thread must see exactly what it sees
// alone: its own records on the wire, its own replies in its outputs, its
// own log lines.
//
// Each thread passes its own tag in every argument byte.  The transport, the
// chunk device and the log capture keep their state per thread (no lock, no
// shared variable: nothing of theirs orders one thread after another, so
// ThreadSanitizer sees any sharing inside the library), and the driver's
// reply is derived from the calling thread's tag.  Before the threads start,
// the main thread records what every row does for every tag, alone; each
// thread then compares every call with that record.
#include <array>
#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <android/log.h>
#include <gtest/gtest.h>

#include "exports.h"
#include "thread_chunkmem.h"

namespace dispmw::quality {
namespace {

constexpr unsigned kThreads = 8;
#ifndef DISPMW_CONCURRENCY_ROUNDS
#define DISPMW_CONCURRENCY_ROUNDS 100
#endif
constexpr unsigned kRounds = DISPMW_CONCURRENCY_ROUNDS;
// A result that fails every channel.
constexpr int32_t kFailure = -1;

using Bytes = std::vector<uint8_t>;

struct Message {
    uint32_t service;
    uint32_t length;
    Bytes bytes; // the message; for a tool message, the chunk it names
    bool operator==(const Message &) const = default;
};

struct Line {
    int priority;
    std::string tag;
    std::string text;
    bool operator==(const Line &) const = default;
};

// What one call did.
struct Observation {
    int result = -1;
    std::vector<Message> messages;
    std::vector<Line> lines;
    Bytes caller; // the caller's storage afterwards
    bool operator==(const Observation &) const = default;
};

// The calling thread's driver and log.
struct ThreadWorld {
    uint8_t tag = 0;
    int32_t result = 0;
    std::vector<Message> messages;
    std::vector<Line> lines;
    unsigned foreign = 0; // messages that did not carry this thread's arguments
    std::string first_foreign;
};
thread_local ThreadWorld t_world;

uint8_t reply_byte(uint8_t tag)
{
    return static_cast<uint8_t>(~tag);
}

std::string describe(uint32_t service, const uint8_t *bytes, uint32_t length)
{
    std::string s = "service " + std::to_string(service) + ", " + std::to_string(length) + " bytes:";
    char b[4];
    for (uint32_t i = 0; i < length && i < 48; ++i) {
        std::snprintf(b, sizeof b, " %02x", bytes[i]);
        s += b;
    }
    return s;
}

// Whether a message carries the calling thread's arguments: past the command
// code a display record holds only the tag and zeros (and the fixed plane
// selector 1 of the non-Ex forms at byte 4); the PQ entry message
// and the debug record are the caller's storage, all tag; a tool message
// names one of this thread's chunks, whose header words 0 and 3 are the
// caller's.
bool own(uint32_t service, const uint8_t *bytes, uint32_t length)
{
    const uint8_t tag = t_world.tag;
    switch (service) {
    case 9:
        for (uint32_t i = 4; i < length; ++i)
            if (bytes[i] != 0 && bytes[i] != tag && !(i == 4 && bytes[i] == 1)) // 1: a non-Ex form's selector
                return false;
        return true;
    case 7:
        if (length == kPqEntryBytes) {
            for (uint32_t i = 0; i < length; ++i)
                if (bytes[i] != tag)
                    return false;
            return true;
        }
        [[fallthrough]];
    case 12: {
        uint32_t size = 0;
        const uint8_t *chunk = chunkdev::chunk_of_message(bytes, length, &size);
        if (chunk == nullptr || bytes[3] != tag || size < kToolHeaderBytes)
            return false;
        const uint32_t word = tag * 0x01010101u;
        return std::memcmp(chunk, &word, 4) == 0 && std::memcmp(chunk + 12, &word, 4) == 0;
    }
    case 14:
        for (uint32_t i = 0; i < length; ++i)
            if (bytes[i] != tag)
                return false;
        return true;
    default:
        return false;
    }
}

// The driver's answer, derived from the calling thread's tag.
void reply(uint32_t service, uint8_t *bytes, uint32_t length)
{
    const uint8_t r = reply_byte(t_world.tag);
    if (service == 9) {
        if (length > 4)
            std::memset(bytes + 4, r, length - 4);
    } else if (length == kPqEntryBytes || service == 14) {
        std::memset(bytes, r, length);
        // Half of the tags take the PQ entry's read case (byte 11 zero).
        if (length == kPqEntryBytes && (t_world.tag & 0x10) != 0)
            bytes[11] = 0;
    } else {
        uint32_t size = 0;
        uint8_t *chunk = chunkdev::chunk_of_message(bytes, length, &size);
        if (chunk == nullptr || size < kToolHeaderBytes)
            return;
        const uint32_t tool_length = Caller::default_tool_length(r);
        const uint32_t word = r * 0x01010101u;
        const uint32_t header[4] = {word, tool_length, tool_length, word};
        std::memcpy(chunk, header, sizeof header);
        if (kToolHeaderBytes + tool_length <= size)
            std::memset(chunk + kToolHeaderBytes, r, tool_length);
    }
}

Bytes image(const Caller &c)
{
    Bytes out;
    const auto add = [&out](const void *p, std::size_t n) {
        const auto *b = static_cast<const uint8_t *>(p);
        out.insert(out.end(), b, b + n);
    };
    add(c.out, sizeof c.out);
    add(c.in, sizeof c.in);
    add(c.header, sizeof c.header);
    add(c.payload, sizeof c.payload);
    add(c.pq_entry, sizeof c.pq_entry);
    add(c.debug, sizeof c.debug);
    return out;
}

void capture_line(const struct __android_logger_data *data, const char *message)
{
    t_world.lines.push_back({data->priority, data->tag ? data->tag : "", message ? message : ""});
}

// One call of a row by the calling thread, as it went.
Observation observe(const Export &row, int32_t result)
{
    t_world.result = result;
    t_world.messages.clear();
    t_world.lines.clear();
    Caller c;
    c.prepare(t_world.tag, static_cast<uint8_t>(t_world.tag ^ 0x33), Caller::default_tool_length(t_world.tag));
    Observation o;
    o.result = row.call(c);
    o.messages = std::move(t_world.messages);
    o.lines = std::move(t_world.lines);
    o.caller = image(c);
    t_world.messages = {};
    t_world.lines = {};
    return o;
}

uint8_t thread_tag(unsigned index)
{
    return static_cast<uint8_t>(0x11 * (index + 1));
}

// What every row does for one tag, with success and with failure.
struct Reference {
    std::vector<Observation> ok, failed; // by row
};

Reference record_alone(uint8_t tag)
{
    t_world = {};
    t_world.tag = tag;
    chunkdev::set_tag(tag);
    Reference ref;
    for (const Export &row : exports()) {
        ref.ok.push_back(observe(row, 0));
        ref.failed.push_back(observe(row, kFailure));
    }
    return ref;
}

struct ThreadReport {
    unsigned calls = 0;
    unsigned mismatches = 0;
    std::string first_mismatch;
    unsigned foreign = 0;
    std::string first_foreign;
    unsigned leaked_descriptors = 0, leaked_chunks = 0;
};

std::string summary(const Observation &o)
{
    std::string s = "result " + std::to_string(o.result) + ", " + std::to_string(o.messages.size()) + " messages, " +
                    std::to_string(o.lines.size()) + " lines";
    for (const Message &m : o.messages)
        s += "\n    sent " + describe(m.service, m.bytes.data(), static_cast<uint32_t>(m.bytes.size()));
    s += "\n    outputs " + describe(0, o.caller.data(), kOutBytes).substr(std::strlen("service 0, "));
    for (const Line &l : o.lines)
        s += "\n    log " + std::to_string(l.priority) + " " + l.tag + ": " + l.text;
    return s;
}

void run_thread(unsigned index, const Reference &ref, std::barrier<> &start, ThreadReport &report)
{
    t_world = {};
    t_world.tag = thread_tag(index);
    chunkdev::set_tag(t_world.tag);
    const auto rows = exports();
    for (unsigned round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const bool fail = ((round + i) % 2) != 0;
            const Observation o = observe(rows[i], fail ? kFailure : 0);
            const Observation &expected = fail ? ref.failed[i] : ref.ok[i];
            ++report.calls;
            if (!(o == expected) && report.mismatches++ == 0)
                report.first_mismatch = std::string(rows[i].name) + (fail ? " (failing)" : "") + " in round " +
                                        std::to_string(round) + ":\n  got " + summary(o) + "\n  alone " +
                                        summary(expected);
        }
    }
    report.foreign = t_world.foreign;
    report.first_foreign = t_world.first_foreign;
    report.leaked_descriptors = chunkdev::open_descriptors();
    report.leaked_chunks = chunkdev::live_chunks();
    chunkdev::reset();
}

TEST(Concurrency, EveryExportFromEightThreadsAtOnceSeesOnlyItsOwnData)
{
    __android_log_set_logger(capture_line);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);

    std::vector<Reference> refs;
    for (unsigned t = 0; t < kThreads; ++t)
        refs.push_back(record_alone(thread_tag(t)));
    ASSERT_EQ(t_world.foreign, 0u) << "a row sends what is not its caller's: " << t_world.first_foreign;
    chunkdev::reset();

    // Alone, the tags must make a difference, or the comparison shows nothing.
    ASSERT_FALSE(refs[0].ok == refs[1].ok);

    std::barrier<> start(kThreads);
    std::array<ThreadReport, kThreads> reports{};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back(run_thread, t, std::cref(refs[t]), std::ref(start), std::ref(reports[t]));
    for (std::thread &th : threads)
        th.join();

    for (unsigned t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const ThreadReport &r = reports[t];
        EXPECT_EQ(r.calls, kRounds * exports().size());
        EXPECT_EQ(r.foreign, 0u) << "records of another thread seen:\n  " << r.first_foreign;
        EXPECT_EQ(r.mismatches, 0u) << r.first_mismatch;
        EXPECT_EQ(r.leaked_descriptors, 0u);
        EXPECT_EQ(r.leaked_chunks, 0u);
    }
}

} // namespace
} // namespace dispmw::quality

extern "C" int32_t IPC_FunctionCall(uint32_t dService, void *pMsg, uint32_t dLength)
{
    using namespace dispmw::quality;
    auto *bytes = static_cast<uint8_t *>(pMsg);
    Message m{dService, dLength, Bytes(bytes, bytes + dLength)};
    uint32_t size = 0;
    if (const uint8_t *chunk = chunkdev::chunk_of_message(pMsg, dLength, &size))
        m.bytes.assign(chunk, chunk + size); // the chunk's reference is no content of the call
    if (!own(dService, bytes, dLength) && t_world.foreign++ == 0)
        t_world.first_foreign = describe(dService, bytes, dLength);
    t_world.messages.push_back(std::move(m));
    // Let another thread run between the request and the reply.
    std::this_thread::yield();
    reply(dService, bytes, dLength);
    return t_world.result;
}
