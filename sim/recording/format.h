// SPDX-License-Identifier: MIT
// The recording format: its name, version and bounds, and the line writer
// that the recorder (a preload: no allocation, no exceptions) formats its
// lines with.  The reader (recording.h) takes the same names from here.
//
// One JSON object a line (docs/recording.md):
//   {"format":"dispmw-recording","version":"1.1","run":..,"library":..,"arch":..,"program":..,"args":[..],"pid":..,"start":..}
//   {"n":1,"t":12,"pid":..,"tid":..,"service":9,"request":"06000000..","reply":"..","result":0,"decoded":{..}}
//     ("reply" only when the message came back changed)
//   {"n":2,"t":30,"pid":..,"tid":..,"chunk_alloc":{"size":4096,"result":0,"ref":1}}
//   {"n":3,..,"service":12,..,"chunk":{"ref":1,"size":4096,"before":"<header+payload>","after":".."}}
//   {"n":4,..,"chunk_free":{"ref":1,"result":0}}
//   {"pid":..,"fork":{"parent":..}}            (a child's first line)
//   {"pid":..,"gap":{"lines":K,"first":N,"last":M}}  (lines that could not be written)
//   {"pid":..,"end":{"t":99,"events":4,"how":"exit"}}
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
inline constexpr unsigned kMinor = 1;
inline constexpr std::string_view kVersion = "1.1";

// No line is longer: the longest chunk a tool transfer carries in hex, twice.
// A header holds the whole command line, so it may be longer: up to kMaxHeader.
inline constexpr std::size_t kMaxLine = std::size_t{16} << 20;
inline constexpr std::size_t kMaxHeader = std::size_t{32} << 20;
// A run's name (DISPMW_RECORD_RUN): the processes of one run share the file.
inline constexpr std::size_t kMaxRunName = 64;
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

    // A JSON string, kept as UTF-8: quotes, backslashes and the control
    // characters (C0, DEL, C1) escaped as \u00NN, so a line stays one line
    // and a terminal shows it safely; a byte that is not part of valid UTF-8
    // becomes \ufffd (the replacement character).
    void string(std::string_view s) noexcept
    {
        put('"');
        std::size_t i = 0;
        while (i < s.size()) {
            const auto b = static_cast<unsigned char>(s[i]);
            if (b == '"' || b == '\\') {
                put('\\');
                put(s[i]);
                ++i;
            } else if (b >= 0x20 && b < 0x7f) {
                put(s[i]);
                ++i;
            } else if (b < 0x80) {
                escape(b);
                ++i;
            } else if (const std::size_t n = utf8_length(s.substr(i)); n == 0) {
                put("\\ufffd");
                ++i;
            } else if (n == 2 && b == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
                escape(static_cast<unsigned char>(s[i + 1])); // a C1 control character
                i += 2;
            } else {
                put(s.substr(i, n));
                i += n;
            }
        }
        put('"');
    }

    // The length of the well-formed UTF-8 sequence that `s` starts with
    // (no overlong form, no surrogate, nothing past U+10FFFF); 0 for none.
    static std::size_t utf8_length(std::string_view s) noexcept
    {
        const auto at = [s](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
        const unsigned b = at(0);
        const auto tail = [&at](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
            return at(i) >= lo && at(i) <= hi;
        };
        if (b >= 0xc2 && b <= 0xdf)
            return tail(1) ? 2 : 0;
        if (b >= 0xe0 && b <= 0xef) {
            const unsigned lo = b == 0xe0 ? 0xa0 : 0x80;
            const unsigned hi = b == 0xed ? 0x9f : 0xbf;
            return tail(1, lo, hi) && tail(2) ? 3 : 0;
        }
        if (b >= 0xf0 && b <= 0xf4) {
            const unsigned lo = b == 0xf0 ? 0x90 : 0x80;
            const unsigned hi = b == 0xf4 ? 0x8f : 0xbf;
            return tail(1, lo, hi) && tail(2) && tail(3) ? 4 : 0;
        }
        return 0;
    }

    // A key and its colon: "name":
    void key(std::string_view name) noexcept
    {
        put('"');
        put(name);
        put("\":");
    }

    // \u00NN
    void escape(unsigned char b) noexcept
    {
        static constexpr char kDigits[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kDigits[b >> 4], kDigits[b & 15]};
        put(std::string_view(esc, sizeof esc));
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
