// Command records and the standard path every display command takes.
//
// A record is a plain structure: the 32-bit command code at offset 0, then
// the command's fields at their natural alignment, little-endian.  Every
// filler byte is spelled out as a member, so a record has no padding at all
// (the concept below insists on it) and value-initialising one, `R rec{...}`,
// zeroes every byte that no argument fills.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "channel/command_codes.h"
#include "channel/drvipc.h"
#include "channel/log.h"

namespace dispmw {

static_assert(std::endian::native == std::endian::little,
              "records travel in the processor's byte order, which the driver reads as little-endian");

template <typename R>
concept CommandRecord =
    std::is_aggregate_v<R> && std::is_standard_layout_v<R> && std::is_trivially_copyable_v<R> &&
    std::has_unique_object_representations_v<R> && std::is_same_v<decltype(R::code), Code> &&
    offsetof(R, code) == 0 && sizeof(R) >= 4 && sizeof(R) <= 44 && sizeof(R) % 4 == 0;

// Compile-time checks of a record's layout against the wire format.
#define DISPMW_RECORD_SIZE(R, size) static_assert(sizeof(R) == (size), #R " must be " #size " bytes")
#define DISPMW_RECORD_FIELD(R, field, offset) \
    static_assert(offsetof(R, field) == (offset), #R "::" #field " must sit at offset " #offset)

// The standard answer to a transport result: 0 is success; any other value,
// positive or negative, logs the error line and is a failure.
[[nodiscard]] inline bool standard_ok(int32_t transport_result) noexcept
{
    if (transport_result == 0)
        return true;
    DISPMW_ERROR("PQ IPC fails\n");
    return false;
}

struct NoReply {
    template <typename R>
    void operator()(const R &) const noexcept {}
};

// The standard path: send the record on the display service with its full
// length; on failure answer 1 and write nothing; on success hand the reply
// (the same record, as the driver left it) to `on_reply`, which copies the
// outputs and writes any reply trace, and answer 0.
template <CommandRecord R, typename OnReply = NoReply>
[[nodiscard]] int exchange(R &rec, OnReply &&on_reply = {}) noexcept
{
    if (!standard_ok(IPC_FunctionCall(IPC_SVC_DISP, &rec, sizeof rec)))
        return 1;
    std::forward<OnReply>(on_reply)(std::as_const(rec));
    return 0;
}

// For the few setters that report a failure by their result alone.
template <CommandRecord R>
[[nodiscard]] int exchange_silently(R &rec) noexcept
{
    return IPC_FunctionCall(IPC_SVC_DISP, &rec, sizeof rec) == 0 ? 0 : 1;
}

// The commonest record: the code and N 32-bit words from offset 4 on.  A
// query sends its keys in some of the words and zero in the others, and
// reads the driver's answer from those others.
template <std::size_t N>
struct WordsRecord {
    Code code;
    uint32_t word[N];
};
static_assert(sizeof(WordsRecord<1>) == 8 && offsetof(WordsRecord<1>, word) == 4 && sizeof(WordsRecord<10>) == 44,
              "a words record is the code and its words, back to back");

// A setter whose record is the code and its words, nothing read back.
template <typename... Words>
[[nodiscard]] int send_words(Code code, Words... words) noexcept
{
    static_assert((std::is_same_v<Words, uint32_t> && ...), "every field here is a 32-bit word");
    WordsRecord<sizeof...(Words)> rec{code, {words...}};
    return exchange(rec);
}

} // namespace dispmw
