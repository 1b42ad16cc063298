// SPDX-License-Identifier: MIT
// Reading a recording (format.h, docs/recording.md): the header, then the
// calls and the chunk device's grants and frees of every process that
// recorded into the file, in the order they were written.  dispsim replay
// and diff and dispsimd --answer-from read it here.
//
// The file is read a line at a time, never whole.  The reader takes any 1.x
// recording: fields and line kinds it does not know are skipped.  It
// refuses, in one line that names the line, a first line that is no header
// of this major version and a line longer than its bound.  A later line it
// cannot read (one a full disk cut, bad hex, no "pid") is skipped and
// named, and a gap line (lines the recorder could not write) is counted:
// losses() says both.  A recording without its closing line was cut short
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
    uint64_t n = 0;       // the recorder's number, from 1 in each process
    uint64_t t = 0;       // microseconds since the recording started
    long pid = 0;         // the calling process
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

// A process that recorded into the file: the header's, a forked child, or
// one that started recording itself; an exec in place adds an image.
struct Process {
    long pid = 0;
    long parent = 0; // 0: not known
    std::string program;
    std::size_t images = 0; // its header lines (0: a child that never exec'd)
    std::size_t calls = 0;
    std::size_t events = 0;
    bool ended = false;
};

// A line after the header that could not be read, skipped.
struct Unread {
    std::size_t line = 0;
    std::string why;
};

// Lines the recorder could not write (a full disk), as its gap line says.
struct Gap {
    std::size_t line = 0;
    long pid = 0;
    uint64_t lines = 0;
    uint64_t first = 0; // the first and last lost event's number; 0: not known
    uint64_t last = 0;
};

struct Recording {
    Header header;
    std::vector<Event> events;      // every process's, in file order
    std::vector<Process> processes; // in the order of their first line; the header's first
    bool ended = false;             // the header's process's closing line is there
    std::string how;                // "exit", "signal"
    int signal = 0;
    std::vector<Unread> unread;   // the first kMaxNamed of them
    std::size_t unread_count = 0; // all of them
    std::vector<Gap> gaps;
    std::size_t unknown_lines = 0; // line kinds of a later minor version, skipped

    static constexpr std::size_t kMaxNamed = 8;

    // "cut short: ..." when the closing line is missing; empty otherwise.
    [[nodiscard]] std::string cut_short() const;
    // What was lost, in one line ("2 lines could not be read: line 167 (not
    // JSON at byte 40), ...; 9660 lines not written: a gap at line 168
    // (events 167 to 9826)"); empty when nothing was.
    [[nodiscard]] std::string losses() const;
    // "3 lines of a kind this reader does not know (a later 1.x) skipped"; empty when none.
    [[nodiscard]] std::string unknown() const;
    // Calls recorded by each process, in one line when there are several
    // ("2 processes: 4711 /usr/bin/app 400 calls, 4712 (child of 4711) 200 calls").
    [[nodiscard]] std::string process_counts() const;
};

// The text of a recording; nullopt with one line in *error.
std::optional<Recording> parse(std::string_view text, std::string *error);
// The same from a file (a regular one), read a line at a time.
std::optional<Recording> read_file(const std::string &path, std::string *error);

// Whether a call succeeded by its service's rule (the catalogue's; an
// unknown message: result 0 only).
bool succeeded(const Event &call);
// The command's name as the catalogue knows it, "unknown" otherwise.
std::string command_name(const Event &call);

} // namespace dispmw::recording
