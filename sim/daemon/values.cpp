// SPDX-License-Identifier: MIT
#include "sim/daemon/values.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/hex.h"

namespace dispmw::sim {
namespace {

using catalogue::Show;

// Converts field values between their wire bytes, text and JSON. A Value holds the bytes with a
// width and a Show, and the Show picks the form in value_text and value_json. On the way back
// value_from_json turns JSON into text and hands it to parse_value, which checks it against the
// width, with parse_int_field for integers and parse_window for windows. The numeric accessors
// copy raw bytes to and from host integers, which matches the little-endian fields only on a
// little-endian host.
std::string hex_bytes(const Value &v)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < v.width; ++i) {
        s += kDigits[v.bytes[i] >> 4];
        s += kDigits[v.bytes[i] & 15];
    }
    return s;
}

// An integer in decimal or 0x hex, with an optional sign.
bool parse_integer(std::string_view text, bool *negative, uint64_t *magnitude)
{
    *negative = !text.empty() && text.front() == '-';
    // from_chars takes no sign for an unsigned type, so one is removed here; a second one, as in
    // "--5", then fails to parse.
    if (*negative || (!text.empty() && text.front() == '+'))
        text.remove_prefix(1);
    int base = 10;
    // A bare "0x" is too short for this branch: it is read as decimal, stops at the x and is
    // refused below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), *magnitude, base);
    // The whole text must be used up, so "12a" is refused, and so is a magnitude beyond 64 bits.
    return r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

// Takes a number by its bit pattern. For width 1 the range is -128 to 255: "-1" becomes 0xff,
// while "-129" and "256" are refused. The width must not be 0, or the shift for the negative bound
// would be out of range; parse_value rules that out.
bool parse_int_field(std::string_view text, uint16_t width, uint64_t *out, std::string *error)
{
    bool negative = false;
    uint64_t magnitude = 0;
    if (!parse_integer(text, &negative, &magnitude)) {
        // '\'' as a char: GCC 12 warns falsely (-Wrestrict, bug 105329) on "'" + a temporary string.
        *error = '\'' + std::string(text) + "' is not a number";
        return false;
    }
    const unsigned bits = 8u * width;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for full width.
    const uint64_t unsigned_max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    const uint64_t negative_max = bits >= 64 ? uint64_t{1} << 63 : uint64_t{1} << (bits - 1);
    // Either sign fits as a bit pattern of the width: -1 is all bits set.
    const bool fits = negative ? magnitude <= negative_max : magnitude <= unsigned_max;
    if (!fits) {
        *error =
            '\'' + std::string(text) + "' does not fit " + std::to_string(width) + " byte" + (width == 1 ? "" : "s");
        return false;
    }
    *out = (negative ? 0 - magnitude : magnitude) & unsigned_max;
    return true;
}

bool parse_window(std::string_view text, DispWindow *out, std::string *error)
{
    // Parentheses come off only as a pair; a single one stays in its part and fails there as a
    // number.
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')')
        text = text.substr(1, text.size() - 2);
    int32_t parts[4];
    for (int i = 0; i < 4; ++i) {
        const std::size_t comma = text.find(',');
        // The last part is all the remaining text, so a fifth number shows up as a comma in it and
        // is refused.
        const std::string_view part = i < 3 ? text.substr(0, comma) : text;
        if ((i < 3 && comma == std::string_view::npos) || (i == 3 && part.find(',') != std::string_view::npos)) {
            *error = "a window is x,y,w,h";
            return false;
        }
        uint64_t v = 0;
        if (!parse_int_field(part, 4, &v, error))
            return false;
        // Each part may use the full 32-bit pattern, so 4294967295 reads as -1.
        parts[i] = static_cast<int32_t>(static_cast<uint32_t>(v));
        if (i < 3)
            text.remove_prefix(comma + 1);
    }
    *out = DispWindow{parts[0], parts[1], parts[2], parts[3]};
    return true;
}

} // namespace

// Bytes above the width stay zero; of a field wider than 8 bytes only the first 8 are read.
uint64_t Value::as_unsigned() const noexcept
{
    uint64_t v = 0;
    std::memcpy(&v, bytes.data(), width < sizeof v ? width : sizeof v);
    return v;
}

int64_t Value::as_signed() const noexcept
{
    const uint64_t v = as_unsigned();
    if (width == 0 || width >= 8)
        return static_cast<int64_t>(v);
    // Moves the field's sign bit to bit 63, and the arithmetic shift back copies it down. For
    // width 2 and 0xffff the shift is 48 and the result -1. Width 0 has returned above, since a
    // shift by 64 is undefined.
    const unsigned shift = 64u - 8u * width;
    return static_cast<int64_t>(v << shift) >> shift;
}

double Value::as_double() const noexcept
{
    return std::bit_cast<double>(as_unsigned());
}

DispWindow Value::as_window() const noexcept
{
    // A value of another width gives an all-zero window.
    DispWindow w{};
    if (width == sizeof w)
        std::memcpy(&w, bytes.data(), sizeof w);
    return w;
}

// Bits of v beyond the width are dropped without notice, so callers check the range first, as
// parse_value does.
Value Value::of_unsigned(Show show, uint16_t width, uint64_t v) noexcept
{
    Value out{show, width, {}};
    std::memcpy(out.bytes.data(), &v, width < sizeof v ? width : sizeof v);
    return out;
}

Value Value::of_double(double v) noexcept
{
    return of_unsigned(Show::Double, sizeof v, std::bit_cast<uint64_t>(v));
}

Value Value::of_window(DispWindow w) noexcept
{
    Value out{Show::Window, sizeof w, {}};
    std::memcpy(out.bytes.data(), &w, sizeof w);
    return out;
}

std::string value_text(const Value &v, bool shell_safe)
{
    switch (v.show) {
    case Show::Hex: {
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, v.as_unsigned(), 16);
        return "0x" + std::string(digits, r.ptr);
    }
    case Show::Decimal:
        return std::to_string(v.as_unsigned());
    case Show::Signed:
        return std::to_string(v.as_signed());
    case Show::Double: {
        char digits[40];
        // Without a precision, to_chars writes the shortest text that from_chars reads back to the
        // same double.
        const auto r = std::to_chars(digits, digits + sizeof digits, v.as_double());
        return std::string(digits, r.ptr);
    }
    case Show::Window: {
        const DispWindow w = v.as_window();
        const std::string inner = std::to_string(w.dStartX) + "," + std::to_string(w.dStartY) + "," +
                                  std::to_string(w.dResW) + "," + std::to_string(w.dResH);
        // Parentheses are special to a shell; parse_window reads both forms.
        return shell_safe ? inner : "(" + inner + ")";
    }
    case Show::Bytes:
        return hex_bytes(v);
    }
    return {};
}

nlohmann::json value_json(const Value &v)
{
    switch (v.show) {
    case Show::Hex:
    case Show::Decimal:
        return v.as_unsigned();
    case Show::Signed:
        return v.as_signed();
    case Show::Double: {
        const double d = v.as_double();
        // JSON has no NaN or infinity. Since value_from_json reads null as NaN, an infinity does
        // not survive the round trip.
        return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
    }
    case Show::Window: {
        const DispWindow w = v.as_window();
        return nlohmann::json::array({w.dStartX, w.dStartY, w.dResW, w.dResH});
    }
    case Show::Bytes:
        return hex_bytes(v);
    }
    return nullptr;
}

bool parse_value(std::string_view text, Show show, uint16_t width, Value *out, std::string *error)
{
    if (width == 0 || width > kMaxValueWidth) {
        *error = "a field of " + std::to_string(width) + " bytes cannot take a value";
        return false;
    }
    *out = Value{show, width, {}};
    switch (show) {
    case Show::Hex:
    case Show::Decimal:
    case Show::Signed: {
        uint64_t v = 0;
        if (width > sizeof v) {
            *error = "a field of " + std::to_string(width) + " bytes is no number";
            return false;
        }
        if (!parse_int_field(text, width, &v, error))
            return false;
        *out = Value::of_unsigned(show, width, v);
        return true;
    }
    case Show::Double: {
        double d = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
        if (width != sizeof d || r.ec != std::errc{} || r.ptr != text.data() + text.size()) {
            *error = '\'' + std::string(text) + "' is not a number";
            return false;
        }
        *out = Value::of_double(d);
        return true;
    }
    case Show::Window: {
        DispWindow w{};
        if (width != sizeof w || !parse_window(text, &w, error))
            return false;
        *out = Value::of_window(w);
        return true;
    }
    case Show::Bytes: {
        if (text.size() % 2 != 0 || text.size() / 2 > width || text.empty()) {
            *error = "expected up to " + std::to_string(width) + " bytes as pairs of hex digits";
            return false;
        }
        if (common::decode_hex(text, out->bytes.data()) != std::string_view::npos) {
            *error = '\'' + std::string(text) + "' is not hex";
            return false;
        }
        return true;
    }
    }
    return false;
}

namespace {

// Whether a JSON integer lies in [low, high]; says so in *error if not.
bool in_range(const nlohmann::json &json, int64_t low, uint64_t high, std::string *error)
{
    bool fits = false;
    if (json.is_number_unsigned()) {
        fits = json.get<uint64_t>() <= high;
    } else {
        const int64_t v = json.get<int64_t>();
        fits = v >= low && (v < 0 || static_cast<uint64_t>(v) <= high);
    }
    if (!fits)
        *error = json.dump() + " is out of range " + std::to_string(low) + " to " + std::to_string(high);
    return fits;
}

} // namespace

bool value_from_json(const nlohmann::json &json, Show show, uint16_t width, Value *out, std::string *error)
{
    // Through the text form: one parser decides what fits a field.  Each
    // number must be what value_json writes for the field: no two's
    // complement of a negative one for an unsigned field.
    std::string text;
    switch (show) {
    case Show::Hex:
    case Show::Decimal:
    case Show::Signed: {
        if (!json.is_number_integer()) {
            *error = "expected an integer, not " + common::json_excerpt(json);
            return false;
        }
        if (width == 0 || width > 8)
            return parse_value(json.dump(), show, width, out, error); // refused there
        const unsigned bits = 8u * width;
        const uint64_t high = show == Show::Signed ? (uint64_t{1} << (bits - 1)) - 1
                              : bits >= 64         ? UINT64_MAX
                                                   : (uint64_t{1} << bits) - 1;
        const int64_t low = show != Show::Signed ? 0
                            : bits >= 64         ? INT64_MIN
                                                 : -static_cast<int64_t>(uint64_t{1} << (bits - 1));
        if (!in_range(json, low, high, error))
            return false;
        text = json.is_number_unsigned() ? std::to_string(json.get<uint64_t>()) : std::to_string(json.get<int64_t>());
        break;
    }
    case Show::Double:
        if (json.is_null() && width == sizeof(double)) {
            *out = Value::of_double(std::numeric_limits<double>::quiet_NaN());
            return true;
        }
        if (!json.is_number()) {
            *error = "expected a number, not " + common::json_excerpt(json);
            return false;
        }
        text = json.dump();
        break;
    case Show::Window:
        if (!json.is_array() || json.size() != 4 ||
            !std::all_of(json.begin(), json.end(), [](const nlohmann::json &j) { return j.is_number_integer(); })) {
            *error = "expected a window [x,y,w,h], not " + common::json_excerpt(json);
            return false;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            if (!in_range(json[i], INT32_MIN, INT32_MAX, error))
                return false;
            if (i != 0)
                text += ',';
            text += std::to_string(json[i].get<int64_t>());
        }
        break;
    case Show::Bytes:
        if (!json.is_string()) {
            *error = "expected hex digits, not " + common::json_excerpt(json);
            return false;
        }
        text = json.get<std::string>();
        break;
    }
    return parse_value(text, show, width, out, error);
}

} // namespace dispmw::sim
