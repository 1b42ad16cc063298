// SPDX-License-Identifier: MIT
// Reading a recording (format.h, docs/recording.md): the header, then the
// calls and the chunk device's grants and frees in the order they were
// written.  dispsim replay and diff and dispsimd --answer-from read it here.
//
// The reader takes any 1.x recording: fields and line kinds it does not
// know are skipped.  It refuses a newer major version, a line longer than
// kMaxLine, a line that is not JSON or whose bytes are not hex, in one line
// that names the line.  A recording without its closing line was cut short
// (the program crashed or was killed): it is read all the same, and says so.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/recording/format.h"

namespace dispmw::recording {

struct Header {
    std::string version; // "1.0"
    std::string library; // the tracer's version of the library
    std::string arch;    // the machine the program ran on
    std::string program;
    std::vector<std::string> args;
    long pid = 0;
    std::string start; // UTC, ISO 8601
};

struct Event {
    enum class Kind : uint8_t { Call, ChunkAlloc, ChunkFree };
    Kind kind = Kind::Call;
    uint64_t n = 0;       // the recorder's number, from 1
    uint64_t t = 0;       // microseconds since the recording started
    long tid = 0;         // the calling thread
    std::size_t line = 0; // in the file, from 1

    // Call: the message as sent and as answered, and the transport's result.
    uint32_t service = 0;
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
    int32_t result = 0;
    // A tool transfer whose chunk the recorder saw granted: the chunk's
    // header and payload before the call and after it.
    bool chunk = false;
    uint32_t chunk_ref = 0;  // also ChunkAlloc's and ChunkFree's reference
    uint32_t chunk_size = 0; // also ChunkAlloc's size
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
};

struct Recording {
    Header header;
    std::vector<Event> events; // the header's process's, in file order
    bool ended = false;        // the closing line is there
    std::string how;           // "exit", "signal"
    int signal = 0;
    std::size_t other_processes = 0; // lines of other processes, skipped
    std::size_t unknown_lines = 0;   // line kinds of a later minor version, skipped

    // "cut short: ..." when the closing line is missing; empty otherwise.
    [[nodiscard]] std::string cut_short() const;
};

// The text of a recording; nullopt with one line in *error.
std::optional<Recording> parse(std::string_view text, std::string *error);
// The same from a file (a regular one).
std::optional<Recording> read_file(const std::string &path, std::string *error);

// Whether a call succeeded by its service's rule (the catalogue's; an
// unknown message: result 0 only).
bool succeeded(const Event &call);
// The command's name as the catalogue knows it, "unknown" otherwise.
std::string command_name(const Event &call);

} // namespace dispmw::recording
