// SPDX-License-Identifier: MIT
// The command catalogue: every message the library sends, by name, with
// each of its fields, read from the wire declarations themselves.
//
// The tools, the tracer and the driver simulator decode and show messages
// through it, so they all agree with the library about the wire format.
// Decoding and formatting never allocate and never read outside the message
// they are given: a message that the catalogue does not know decodes to an
// "unknown" form that carries the problem and the raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "dispmw.h"

namespace dispmw::catalogue {

// What a field is to the driver.
enum class Kind : uint8_t {
    Key,    // selects what a command sets or reads (a display, a plane mask)
    Value,  // the command's argument
    Reply,  // the driver's answer, read back by the query
    Filler, // sent as zero, not read
};

// How a field's value is shown.
enum class Show : uint8_t {
    Hex,     // 0x3
    Decimal, // unsigned
    Signed,  // two's complement
    Double,  // an IEEE 754 binary64
    Window,  // a DispWindow: (x,y,w,h)
    Bytes,   // raw bytes in hex
};

struct Field {
    std::string_view name;
    uint16_t offset;
    uint16_t width; // in bytes
    Kind kind;
    Show show;
};

// No command code: the message is not a command record.
inline constexpr uint32_t kNoCode = UINT32_MAX;

struct Command {
    std::string_view name;  // "SetSrcWin"
    uint32_t service;       // IPC_SVC_*
    uint32_t code;          // the command code on the display service, else kNoCode
    uint32_t length;        // the message length in bytes
    std::string_view state; // the driver setting it sets or reads, shared by a set and its query; "" for none
    std::span<const std::string_view> exports; // the functions that send it
    std::span<const Field> fields;

    [[nodiscard]] bool query() const noexcept;
    [[nodiscard]] const Field *field(std::string_view field_name) const noexcept;
    // The service's rule: 0 only on the display service and for the PQ
    // entry message, 0 or more on the tool and debug channels.
    [[nodiscard]] bool succeeded(int32_t result) const noexcept;
};

// Every command, the display service's in code order, then the others.
[[nodiscard]] std::span<const Command> commands() noexcept;

// By command name ("SetSrcWin") or by the name of an export that sends it
// ("MID_DISP_SetSrcWin"); nullptr when there is none.
[[nodiscard]] const Command *find(std::string_view name) noexcept;
// The display service's command of a code; nullptr when there is none.
[[nodiscard]] const Command *find_code(uint32_t code) noexcept;

// "DISP", "PQ", "PANEL_TOOL", "SDEBUG"; "" for a service the driver does not have.
[[nodiscard]] std::string_view service_name(uint32_t service) noexcept;
// The number of a service name; 0 when there is none.
[[nodiscard]] uint32_t service_number(std::string_view name) noexcept;

// Why a message is not one the catalogue knows.
enum class Problem : uint8_t {
    None,
    UnknownService,
    NoCode, // shorter than a command code
    UnknownCode,
    WrongLength, // a known code or service, but not its length
};
[[nodiscard]] std::string_view describe(Problem problem) noexcept;

struct Decoded {
    uint32_t service = 0;
    std::span<const uint8_t> bytes;   // the message, not owned
    const Command *command = nullptr; // nullptr unless problem is None
    Problem problem = Problem::None;
    uint32_t code = kNoCode;           // the code the message carries, if it has one
    const Command *expected = nullptr; // for WrongLength: the command whose length it lacks
};
[[nodiscard]] Decoded decode(uint32_t service, const void *message, std::size_t length) noexcept;

// A field's value in a message (little-endian).  The field must lie within
// the message, which holds for every field of a decoded command.
[[nodiscard]] uint64_t unsigned_value(const Field &field, std::span<const uint8_t> bytes) noexcept;
[[nodiscard]] int64_t signed_value(const Field &field, std::span<const uint8_t> bytes) noexcept;
[[nodiscard]] double double_value(const Field &field, std::span<const uint8_t> bytes) noexcept;
[[nodiscard]] DispWindow window_value(const Field &field, std::span<const uint8_t> bytes) noexcept;

// Which fields to show: the request's keys and values, the reply's answers.
enum Parts : unsigned {
    kRequest = 1,
    kReply = 2,
    kAll = 3,
};

// Formatting into caller storage: always NUL-terminated, cut short (ending
// in "...") when it does not fit; returns the length written.
//   text: "SetSrcWin mask=0x3 win=(0,0,1920,1080)"
//         "unknown code=99 length=8 problem=\"unknown code\" bytes=63000000..."
//   json: {"command":"SetSrcWin","service":"DISP","fields":{"win":[0,0,1920,1080],"mask":3}}
std::size_t format_text(const Decoded &message, unsigned parts, std::span<char> out) noexcept;
std::size_t format_json(const Decoded &message, unsigned parts, std::span<char> out) noexcept;

[[nodiscard]] std::string to_text(const Decoded &message, unsigned parts = kRequest);
[[nodiscard]] nlohmann::json to_json(const Decoded &message, unsigned parts = kAll);

// One call as a trace shows it: the request as it was sent, the reply as the
// driver left it, and the transport's result.
struct Call {
    long pid = -1; // the calling process; -1 leaves it out
    uint32_t service = 0;
    std::span<const uint8_t> request;
    std::span<const uint8_t> reply;
    int32_t result = 0;
};
//   text: "[4711] DISP GetSrcWin mask=0x3 -> 0 win=(0,0,1920,1080)"
//   json: {"pid":4711,"service":"DISP","command":"GetSrcWin","request":{"mask":3},"result":0,
//          "reply":{"win":[0,0,1920,1080]}}
// Reply fields are shown only when the call succeeded by its service's rule.
std::size_t format_call_text(const Call &call, std::span<char> out) noexcept;
std::size_t format_call_json(const Call &call, std::span<char> out) noexcept;

// Room that every trace line fits in, raw PQ entry bytes included.
inline constexpr std::size_t kLineRoom = 8192;

} // namespace dispmw::catalogue
