// SPDX-License-Identifier: MIT
// dispctl's reading and writing of values.
#include "values.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/bounded_json.h"
#include "common/hex.h"

namespace dispmw::dispctl {
namespace {

// At most common::kQuotedBytes of it: a word of a batch line may be 64 KiB.
std::string quoted(std::string_view text)
{
    // '\'' as a char: GCC 12 warns falsely (-Wrestrict, bug 105329) on "'" + a temporary string.
    return '\'' + common::quoted_excerpt(text) + '\'';
}

// Digits of a base, all of the text, into 64 bits.
bool digits(std::string_view text, int base, uint64_t &value)
{
    // magnitude()'s all_of tests are true for an empty range, so "" is refused here.
    if (text.empty())
        return false;
    // from_chars stops at the first character it can't use and still reports success, hence the
    // check that it reached the end.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

bool is_hex(std::string_view text)
{
    // A bare "0x" is not hex here; magnitude() then refuses it for its leading zero.
    return text.size() > 2 && text[0] == '0' && text[1] == 'x';
}

// Decimal without leading zeros ("0" itself aside), or "0x" and hex digits;
// no sign, no "0X", nothing after the digits.  False for anything else or
// beyond 64 bits.  A leading zero is refused rather than read as octal or
// silently as decimal.
bool magnitude(std::string_view text, uint64_t &value)
{
    if (is_hex(text)) {
        const std::string_view body = text.substr(2);
        return std::all_of(body.begin(), body.end(),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
               digits(body, 16, value);
    }
    if (text.size() > 1 && text[0] == '0')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           digits(text, 10, value);
}

// Empty parts are kept: "1,,2" gives three parts and "" gives one, so the callers' counts stay
// exact and the number parser refuses the empty part.
std::vector<std::string_view> split_commas(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos)
            return parts;
        start = comma + 1;
    }
}

} // namespace

// `bits` must be at most 32: the result is cut to uint32_t, and a shift by 64 would be undefined.
uint32_t parse_unsigned(std::string_view text, unsigned bits, std::string_view what)
{
    uint64_t v = 0;
    if (!magnitude(text, v))
        throw UsageError(std::string(what) + ": " + quoted(text) +
                         " is not a number (decimal without leading zeros, or 0x-hex)");
    // For 8 bits this is 255, so "255" passes and "256" or "0x100" is refused.
    const uint64_t highest = (uint64_t{1} << bits) - 1;
    if (v > highest)
        throw UsageError(std::string(what) + ": " + std::string(text) + " does not fit in " + std::to_string(bits) +
                         " bits (at most " + std::to_string(highest) + ")");
    return static_cast<uint32_t>(v);
}

int32_t parse_signed(std::string_view text, std::string_view what)
{
    const bool negative = text.starts_with('-');
    const std::string_view body = negative ? text.substr(1) : text;
    uint64_t v = 0;
    const bool hex = is_hex(body);
    // Hex already spells out the sign bit, so "-0x1" is refused; "--1" fails too, as magnitude()
    // takes no sign.
    if ((negative && hex) || !magnitude(body, v))
        throw UsageError(std::string(what) + ": " + quoted(text) +
                         " is not a number (decimal without leading zeros, or 0x-hex)");
    if (hex) {
        if (v > UINT32_MAX)
            throw UsageError(std::string(what) + ": " + std::string(text) + " does not fit in 32 bits");
        // The bit pattern is kept: "0xffffffff" becomes -1, while decimal "4294967295" fails the
        // limit below.
        return static_cast<int32_t>(static_cast<uint32_t>(v));
    }
    // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
    const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
    if (v > limit)
        throw UsageError(std::string(what) + ": " + std::string(text) + " does not fit in a signed 32-bit value");
    // Negated in 64 bits, because 2147483648 has no positive int32_t to negate.
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
}

double parse_double(std::string_view text, std::string_view what)
{
    // A decimal fraction only: from_chars would also take "nan", "inf" and
    // "infinity", and the driver's saturation is a finite value.
    const std::string_view body = text.starts_with('-') ? text.substr(1) : text;
    // The first character after an optional '-' must be a digit or a dot, which rules out "--1"
    // and "-+1".
    const bool plain = !body.empty() && (body[0] == '.' || (body[0] >= '0' && body[0] <= '9')) &&
                       std::all_of(body.begin(), body.end(), [](char c) {
                           return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
                       });
    // Refuses "00.5" and "01" as the integer parsers do; "0.5" and "0" pass.
    const bool leading_zero = body.size() > 1 && body[0] == '0' && body[1] >= '0' && body[1] <= '9';
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // The character filter alone would let "1-2" or "1e999" through: the first stops short of the
    // end, the second is reported as out of range.
    if (!plain || leading_zero || r.ec != std::errc{} || r.ptr != text.data() + text.size() || !std::isfinite(v))
        throw UsageError(std::string(what) + ": " + quoted(text) + " is not a number (a finite decimal fraction)");
    return v;
}

DispWindow parse_window(std::string_view text, std::string_view what)
{
    const std::vector<std::string_view> parts = split_commas(text);
    if (parts.size() != 4)
        throw UsageError(std::string(what) + ": " + quoted(text) + " is not a window x,y,w,h");
    // Braces evaluate left to right, so with several bad parts the message names the first one.
    // Negative widths and heights are not refused here.
    return {parse_signed(parts[0], std::string(what) + " x"), parse_signed(parts[1], std::string(what) + " y"),
            parse_signed(parts[2], std::string(what) + " w"), parse_signed(parts[3], std::string(what) + " h")};
}

template <std::size_t N>
std::array<uint32_t, N> parse_list(std::string_view text, unsigned bits, std::string_view what)
{
    const std::vector<std::string_view> parts = split_commas(text);
    if (parts.size() != N)
        throw UsageError(std::string(what) + ": " + quoted(text) + " is not " + std::to_string(N) +
                         " comma-separated values");
    std::array<uint32_t, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = parse_unsigned(parts[i], bits, std::string(what) + " value " + std::to_string(i));
    return out;
}
// The template's body is in this source file, so other sources can link only the sizes
// instantiated here; a new N needs its own line.
template std::array<uint32_t, 4> parse_list<4>(std::string_view, unsigned, std::string_view);

std::vector<uint8_t> parse_hex(std::string_view text, std::string_view what)
{
    if (text.size() % 2 != 0)
        throw UsageError(std::string(what) + ": odd number of hex digits");
    std::vector<uint8_t> bytes(text.size() / 2);
    if (const std::size_t bad = common::decode_hex(text, bytes.data()); bad != std::string_view::npos)
        throw UsageError(std::string(what) + ": " + quoted(text.substr(bad, 2)) + " is not a hex byte");
    return bytes;
}

std::string to_hex(std::span<const uint8_t> bytes)
{
    return common::encode_hex(bytes);
}

std::string format_double(double value)
{
    char text[64];
    // The shortest form of a double takes at most 24 characters, so the buffer can't run out. No
    // NUL is written; r.ptr marks the end.
    const auto r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

std::vector<std::string> split_words(std::string_view line)
{
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty(), so that '' or "" yields an empty word instead of vanishing.
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word)
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word.
            word.clear();
            in_word = false;
        } else if (c == '#' && !in_word) {
            break;
        } else if (c == '\'') {
            const std::size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos)
                throw UsageError("unterminated ' quote");
            word.append(line.substr(i + 1, end - i - 1));
            // Continues after the closing quote within the same word: a'b c'd gives "ab cd".
            i = end;
            in_word = true;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                // Before any other character the backslash stays: "a\n" in quotes keeps both the
                // backslash and the n.
                if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\'))
                    ++j;
                word += line[j];
            }
            if (j >= line.size())
                throw UsageError("unterminated \" quote");
            i = j;
            in_word = true;
        } else if (c == '\\') {
            if (i + 1 >= line.size())
                throw UsageError("a backslash ends the line");
            word += line[++i];
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no blank after it to push it.
    if (in_word)
        words.push_back(std::move(word));
    return words;
}

} // namespace dispmw::dispctl
