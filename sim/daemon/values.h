// SPDX-License-Identifier: MIT
// A field's value as the simulator keeps it (its bytes on the wire, at most
// a window's 16), shown and read back the way the catalogue shows it.
//
// The model's dump, the fault rules and their listing share these, so that
// what `dispsim faults` prints reads back as the same rule.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/catalogue.h"
#include "dispmw.h"

namespace dispmw::sim {

inline constexpr std::size_t kMaxValueWidth = 16;

using ValueBytes = std::array<uint8_t, kMaxValueWidth>;

struct Value {
    catalogue::Show show = catalogue::Show::Hex;
    uint16_t width = 0; // bytes used, little-endian
    ValueBytes bytes{};

    [[nodiscard]] uint64_t as_unsigned() const noexcept;
    [[nodiscard]] int64_t as_signed() const noexcept;
    [[nodiscard]] double as_double() const noexcept;
    [[nodiscard]] DispWindow as_window() const noexcept;

    static Value of_unsigned(catalogue::Show show, uint16_t width, uint64_t v) noexcept;
    static Value of_double(double v) noexcept;
    static Value of_window(DispWindow w) noexcept;
};

// "0x3", "1080", "-1", "0.5", "(0,0,1920,1080)"; a window without its
// parentheses when `shell_safe` (a fault rule that a shell passes as is).
[[nodiscard]] std::string value_text(const Value &value, bool shell_safe = false);
[[nodiscard]] nlohmann::json value_json(const Value &value);
// The other way: what value_json made (a saved state read back).  A null
// for a double is a NaN, as value_json writes every non-finite one.
[[nodiscard]] bool value_from_json(const nlohmann::json &json, catalogue::Show show, uint16_t width, Value *out,
                                   std::string *error);

// Reads a value for a field of this show and width: integers in decimal or
// 0x hex (negative ones as two's complement, if they fit the width), a
// double, a window as x,y,w,h (parentheses optional), bytes as hex digits
// (fewer than the width are padded with zeros).  Says why not in *error.
[[nodiscard]] bool parse_value(std::string_view text, catalogue::Show show, uint16_t width, Value *out,
                               std::string *error);

} // namespace dispmw::sim
