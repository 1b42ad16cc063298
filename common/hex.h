// SPDX-License-Identifier: MIT
// Bytes as pairs of hex digits ("0a1b"), as dispctl, the simulator's fault
// rules and the recordings write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dispmw::common {

inline int hex_digit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes `text` (an even number of digits, checked by the caller) into
// `out`, which has room for text.size() / 2 bytes.  Answers the offset of
// the first pair that is not hex, or npos when all were.
inline std::size_t decode_hex(std::string_view text, uint8_t *out) noexcept
{
    for (std::size_t i = 0; i < text.size() / 2; ++i) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return 2 * i;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return std::string_view::npos;
}

// `bytes` as lower-case pairs of digits.
inline std::string encode_hex(std::span<const uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

} // namespace dispmw::common
