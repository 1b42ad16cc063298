// SPDX-License-Identifier: MIT
// The recording format: its name, version and bounds, and the line writer
// that the recorder (a preload: no allocation, no exceptions) formats its
// lines with.  The reader (recording.h) takes the same names from here.
//
// One JSON object a line (docs/recording.md):
//   {"format":"dispmw-recording","version":"1.0","library":..,"arch":..,"program":..,"args":[..],"pid":..,"start":..}
//   {"n":1,"t":12,"pid":..,"tid":..,"service":9,"request":"06000000..","reply":"..","result":0,"decoded":{..}}
//     ("reply" only when the message came back changed)
//   {"n":2,"t":30,"pid":..,"tid":..,"chunk_alloc":{"size":4096,"result":0,"ref":1}}
//   {"n":3,..,"service":12,..,"chunk":{"ref":1,"size":4096,"before":"<header+payload>","after":".."}}
//   {"n":4,..,"chunk_free":{"ref":1,"result":0}}
//   {"end":{"t":99,"events":4,"how":"exit"}}
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace dispmw::recording {

inline constexpr std::string_view kFormatName = "dispmw-recording";
// A reader takes every minor version of its major one (unknown fields and
// line kinds are skipped) and refuses a newer major one.
inline constexpr unsigned kMajor = 1;
inline constexpr unsigned kMinor = 0;
inline constexpr std::string_view kVersion = "1.0";

// No line is longer: the longest chunk a tool transfer carries in hex, twice.
inline constexpr std::size_t kMaxLine = std::size_t{16} << 20;
// The chunk bytes a line carries (header and payload, before and after).
inline constexpr std::size_t kMaxChunkBytes = (kMaxLine - 64 * 1024) / 4;

// Every byte's two hex digits, one table lookup a byte on the recorder's path.
inline constexpr auto kHexPairs = [] {
    std::array<char, 512> pairs{};
    constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t b = 0; b < 256; ++b) {
        pairs[2 * b] = kDigits[b >> 4];
        pairs[2 * b + 1] = kDigits[b & 15];
    }
    return pairs;
}();

// Appends to caller storage; what does not fit is dropped and remembered
// (full()), so a line is either whole or not written at all.
class LineWriter {
public:
    explicit LineWriter(std::span<char> room) noexcept : room_(room) {}

    void put(std::string_view s) noexcept
    {
        if (s.size() > room_.size() - used_) {
            full_ = true;
            return;
        }
        std::memcpy(room_.data() + used_, s.data(), s.size());
        used_ += s.size();
    }
    void put(char c) noexcept { put(std::string_view(&c, 1)); }

    void number(uint64_t v) noexcept
    {
        char digits[20];
        std::size_t n = 0;
        do {
            digits[sizeof digits - ++n] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        put(std::string_view(digits + sizeof digits - n, n));
    }
    void signed_number(int64_t v) noexcept
    {
        if (v < 0) {
            put('-');
            number(~static_cast<uint64_t>(v) + 1);
        } else {
            number(static_cast<uint64_t>(v));
        }
    }

    // Lower-case hex, two digits a byte, in quotes.
    void hex(std::span<const uint8_t> bytes) noexcept
    {
        if (bytes.size() * 2 + 2 > room_.size() - used_) {
            full_ = true;
            return;
        }
        char *out = room_.data() + used_;
        *out++ = '"';
        for (const uint8_t b : bytes) {
            std::memcpy(out, &kHexPairs[2 * b], 2);
            out += 2;
        }
        *out++ = '"';
        used_ += bytes.size() * 2 + 2;
    }

    // A JSON string: quotes, backslashes and every byte outside printable
    // ASCII escaped (\u00NN), so a line stays one line of ASCII.
    void string(std::string_view s) noexcept
    {
        static constexpr char kDigits[] = "0123456789abcdef";
        put('"');
        for (const char c : s) {
            const auto b = static_cast<unsigned char>(c);
            if (b == '"' || b == '\\') {
                put('\\');
                put(c);
            } else if (b >= 0x20 && b < 0x7f) {
                put(c);
            } else {
                const char esc[6] = {'\\', 'u', '0', '0', kDigits[b >> 4], kDigits[b & 15]};
                put(std::string_view(esc, sizeof esc));
            }
        }
        put('"');
    }

    // A key and its colon: "name":
    void key(std::string_view name) noexcept
    {
        put('"');
        put(name);
        put("\":");
    }

    // Room for a formatter that writes in place, then what it wrote.
    [[nodiscard]] std::span<char> rest() const noexcept { return room_.subspan(used_); }
    void advance(std::size_t n) noexcept { used_ += n < room_.size() - used_ ? n : room_.size() - used_; }

    [[nodiscard]] std::size_t size() const noexcept { return used_; }
    [[nodiscard]] bool full() const noexcept { return full_; }
    [[nodiscard]] std::string_view text() const noexcept { return {room_.data(), used_}; }

private:
    std::span<char> room_;
    std::size_t used_ = 0;
    bool full_ = false;
};

} // namespace dispmw::recording
