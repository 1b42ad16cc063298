// SPDX-License-Identifier: MIT
// What a tool chunk's header says, and how a trace shows it: one rule for
// the driver simulator and the call tracer, so that both write the same
// words for the same transfer.
//
//   word 0   the selector (which block)
//   word 1   PQ tool: the payload length
//   word 2   panel tool: the payload length
//   word 3   kToolRead asks for the block kept under the selector; any
//            other value hands one over
//
//   text: " [write sel=0x10 len=256]", " [read sel=0x11 len=64]",
//         " [read sel=0x11: nothing kept]"
//   json: ,"block":{"op":"write","selector":16,"length":256,"kept":true}
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "wire/tools.h"

namespace dispmw::wire {

inline constexpr uint32_t kToolSelectorWord = 0;
inline constexpr uint32_t kToolDirectionWord = 3;
inline constexpr uint32_t kToolRead = 1;

// One transfer as a trace line tells it.
struct ToolBlock {
    bool read = false;
    uint32_t selector = 0;
    uint32_t length = 0; // write: as sent; read: as answered
    bool found = true;   // read: whether a block was kept under the selector
};

// Whether a tool header asks for a block (a READ) rather than hands one over.
constexpr bool tool_read(const uint32_t (&header)[kToolHeaderWords]) noexcept
{
    return header[kToolDirectionWord] == kToolRead;
}

constexpr ToolBlock tool_block(const Tool &tool, const uint32_t (&header)[kToolHeaderWords]) noexcept
{
    return ToolBlock{tool_read(header), header[kToolSelectorWord], header[tool.length_word], true};
}

namespace detail {
// snprintf's count clamped to what the room holds, its terminator left out.
inline std::size_t clamp_printed(int n, std::size_t room) noexcept
{
    if (n < 0 || room == 0)
        return 0;
    return static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
}
} // namespace detail

// Appended to a call's text line; returns the characters written (out keeps
// a terminator after them).
inline std::size_t format_tool_block_text(const ToolBlock &b, std::span<char> out) noexcept
{
    const int n = b.read && !b.found
                      ? std::snprintf(out.data(), out.size(), " [read sel=0x%x: nothing kept]", b.selector)
                      : std::snprintf(out.data(), out.size(), " [%s sel=0x%x len=%u]", b.read ? "read" : "write",
                                      b.selector, b.length);
    return detail::clamp_printed(n, out.size());
}

// Put before the closing brace of a call's JSON object.
inline std::size_t format_tool_block_json(const ToolBlock &b, std::span<char> out) noexcept
{
    const int n =
        std::snprintf(out.data(), out.size(), ",\"block\":{\"op\":\"%s\",\"selector\":%u,\"length\":%u,\"kept\":%s}",
                      b.read ? "read" : "write", b.selector, b.length, b.read && !b.found ? "false" : "true");
    return detail::clamp_printed(n, out.size());
}

} // namespace dispmw::wire
