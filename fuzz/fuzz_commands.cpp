// SPDX-License-Identifier: MIT
// Fuzz target: any export but the tool transfers, against a driver whose
// result and reply the input scripts.
//
// Input:
//   byte 0      the row (every export but the four tool transfers, in table order)
//   bytes 1-4   the transport's result, little-endian
//   byte 5      the caller's output storage before the call (every byte)
//   byte 6      the argument tag (every byte of every argument)
//   bytes 7-    the reply: written over the message from its first byte,
//               as far as the input reaches
//
// What must hold for every input (a breach aborts, which the fuzzer reports):
//   - the result is 0 or 1, and it is the channel's answer to the transport result;
//   - exactly one message on the row's service with the row's length (none
//     for the local answers), and a display record carries nothing but its
//     code, the tag, zeros (and the fixed selector 1 of a non-Ex form);
//   - nothing past the row's output width is written; on failure nothing at all;
//   - the input blocks are never written; the PQ entry record only in its read case;
//   - every log line carries the library's tag and ends in a newline; a
//     failure ends with its error line, and a success writes none.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <android/log.h>

#include "exports.h"

using namespace dispmw::quality;

namespace {

struct Script {
    int32_t result = 0;
    const uint8_t *reply = nullptr;
    std::size_t reply_length = 0;
    unsigned calls = 0;
    uint32_t service = 0;
    uint32_t length = 0;
    uint8_t sent[kPqEntryBytes] = {};
    uint8_t answered[kPqEntryBytes] = {}; // the message as the transport left it
};
Script g_script;

struct Line {
    int priority;
    bool our_tag;
    char text[1100]; // more than liblog formats (1024)
};
Line g_lines[16];
unsigned g_line_count = 0;

void capture(const struct __android_logger_data *data, const char *message)
{
    if (g_line_count < sizeof g_lines / sizeof g_lines[0]) {
        Line &l = g_lines[g_line_count];
        l.priority = data->priority;
        l.our_tag = data->tag != nullptr && std::strcmp(data->tag, "DispMiddleware") == 0;
        std::snprintf(l.text, sizeof l.text, "%s", message != nullptr ? message : "");
    }
    ++g_line_count;
}

[[noreturn]] void breach(const Export &row, const char *what)
{
    std::fprintf(stderr, "%s: %s (transport result %d, %u calls, %u lines)\n", row.name, what,
                 static_cast<int>(g_script.result), g_script.calls, g_line_count);
    std::abort();
}

#define REQUIRE(row, cond)               \
    do {                                 \
        if (!(cond))                     \
            breach(row, "fails " #cond); \
    } while (0)

std::vector<const Export *> fuzzed_rows()
{
    std::vector<const Export *> rows;
    for (const Export &e : exports())
        if (e.channel != Channel::ToolRead && e.channel != Channel::ToolWrite)
            rows.push_back(&e);
    return rows;
}

uint32_t le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool all(const uint8_t *p, std::size_t n, uint8_t v)
{
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != v)
            return false;
    return true;
}

} // namespace

extern "C" int32_t IPC_FunctionCall(uint32_t dService, void *pMsg, uint32_t dLength)
{
    Script &s = g_script;
    if (s.calls++ == 0) {
        s.service = dService;
        s.length = dLength;
        std::memcpy(s.sent, pMsg, dLength < sizeof s.sent ? dLength : sizeof s.sent);
    }
    const std::size_t n = s.reply_length < dLength ? s.reply_length : dLength;
    if (n != 0)
        std::memcpy(pMsg, s.reply, n);
    std::memcpy(s.answered, pMsg, dLength < sizeof s.answered ? dLength : sizeof s.answered);
    return s.result;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    __android_log_set_logger(capture);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static const std::vector<const Export *> rows = fuzzed_rows();
    if (size < 7)
        return -1; // not a valid input; keep it out of the corpus
    const Export &row = *rows[data[0] % rows.size()];
    g_script = {};
    g_script.result = static_cast<int32_t>(le32(data + 1));
    g_script.reply = data + 7;
    g_script.reply_length = size - 7;
    g_line_count = 0;

    static Caller c; // large; static keeps it off the fuzzer's stack
    c.prepare(data[6], data[5], Caller::default_tool_length(data[6]));
    static Caller before;
    before = c;

    const int result = row.call(c);
    const bool local = row.channel == Channel::Local;
    const bool failed = !local && transport_fails(row.channel, g_script.result);

    REQUIRE(row, result == 0 || result == 1);
    REQUIRE(row, result == (failed ? 1 : 0));
    REQUIRE(row, g_script.calls == (local ? 0u : 1u));
    if (!local) {
        REQUIRE(row, g_script.service == row.service);
        REQUIRE(row, g_script.length == row.length);
    }
    if (row.service == 9) {
        for (uint32_t i = 4; i < row.length; ++i) {
            const uint8_t b = g_script.sent[i];
            REQUIRE(row, b == 0 || b == c.tag || (i == 4 && b == 1));
        }
    }

    // The caller's storage.
    REQUIRE(row, all(c.out + row.out_width, sizeof c.out - row.out_width, data[5]));
    if (failed)
        REQUIRE(row, all(c.out, sizeof c.out, data[5]));
    REQUIRE(row, std::memcmp(c.in, before.in, sizeof c.in) == 0);
    REQUIRE(row, std::memcmp(c.header, before.header, sizeof c.header) == 0);
    REQUIRE(row, std::memcmp(c.payload, before.payload, sizeof c.payload) == 0);
    if (row.channel == Channel::PqEntry && !failed && g_script.answered[11] == 0)
        REQUIRE(row, std::memcmp(c.pq_entry, g_script.answered, kPqEntryBytes) == 0);
    else
        REQUIRE(row, std::memcmp(c.pq_entry, before.pq_entry, sizeof c.pq_entry) == 0);
    if (row.channel == Channel::Debug) // sent in place: the caller keeps what the driver wrote
        REQUIRE(row, std::memcmp(c.debug, g_script.answered, kDebugBytes) == 0);
    else
        REQUIRE(row, std::memcmp(c.debug, before.debug, sizeof c.debug) == 0);

    // The log.
    REQUIRE(row, g_line_count <= sizeof g_lines / sizeof g_lines[0]);
    for (unsigned i = 0; i < g_line_count; ++i) {
        const Line &l = g_lines[i];
        const std::size_t len = std::strlen(l.text);
        REQUIRE(row, l.our_tag);
        REQUIRE(row, len > 0 && l.text[len - 1] == '\n');
        REQUIRE(row, l.priority >= ANDROID_LOG_DEBUG && l.priority <= ANDROID_LOG_ERROR);
        REQUIRE(row, l.priority != ANDROID_LOG_ERROR || (failed && i + 1 == g_line_count));
    }
    if (failed && row.channel != Channel::DisplaySilent) {
        REQUIRE(row, g_line_count > 0);
        const char *expected = row.channel == Channel::Debug ? "SDEBUG IPC fail\n" : "PQ IPC fails\n";
        REQUIRE(row, std::strcmp(g_lines[g_line_count - 1].text, expected) == 0);
    }
    if (row.channel == Channel::DisplaySilent)
        REQUIRE(row, g_line_count == 0);
    return 0;
}
