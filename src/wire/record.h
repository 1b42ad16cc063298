// SPDX-License-Identifier: MIT
// What every command record on the display service is.
//
// A record is a plain structure: the 32-bit command code at offset 0, then
// the command's fields at their natural alignment, little-endian.  Every
// filler byte is spelled out as a member and every member but the code
// defaults to zero, so a record has no padding at all (the concept below
// insists on it) and `R rec{.code = ..., .field = ...}` zeroes every byte
// that no argument fills.
#pragma once

#include <bit>
#include <cstddef>
#include <type_traits>

#include "wire/codes.h"

namespace dispmw::wire {

static_assert(std::endian::native == std::endian::little,
              "records travel in the processor's byte order, which the driver reads as little-endian");

inline constexpr std::size_t kLongestRecord = 44;

// clang-format off
template <typename R>
concept CommandRecord =
    std::is_aggregate_v<R> && std::is_standard_layout_v<R> && std::is_trivially_copyable_v<R> &&
    std::has_unique_object_representations_v<R> && std::is_same_v<decltype(R::code), Code> &&
    offsetof(R, code) == 0 && sizeof(R) >= 4 && sizeof(R) <= kLongestRecord && sizeof(R) % 4 == 0;
// clang-format on

} // namespace dispmw::wire

// Compile-time checks of a record's layout against the wire format.
#define DISPMW_RECORD_SIZE(R, size)                                                  \
    static_assert(::dispmw::wire::CommandRecord<R>, #R " must be a command record"); \
    static_assert(sizeof(R) == (size), #R " must be " #size " bytes")
#define DISPMW_RECORD_FIELD(R, field, offset) \
    static_assert(offsetof(R, field) == (offset), #R "::" #field " must sit at offset " #offset)
