// SPDX-License-Identifier: MIT
// The library binds IPC_FunctionCall through its PLT and never to itself, and
// the executable's definition comes first in the lookup, so every call the
// library makes arrives here first (as in dispctl and the tracer).
#include "transport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "catalogue/catalogue.h"
#include "common/next_transport.h"

namespace dispmw::compliance {
namespace {

thread_local Exchange t_last;
thread_local bool t_override = false;
thread_local int32_t t_override_result = 0;
thread_local std::string t_log_line;

std::mutex g_gone_lock;
std::optional<std::string> g_gone;

// One slot per thread that makes calls; the watchdog reads them.
struct Slot {
    std::atomic<bool> owned{false};
    std::atomic<int64_t> since{0}; // steady clock, ns; 0 while not waiting
    std::mutex lock;
    std::string what;      // a call that is no exchange
    bool exchange = false; // else the request below
    uint32_t service = 0, length = 0;
    std::array<uint8_t, 832> request{};
};
constexpr std::size_t kSlots = 64;
std::array<Slot, kSlots> g_slots;

// A thread's slot, given back when the thread ends (each test runs on a
// thread of its own).
struct SlotHold {
    int index = -1; // -1 not yet taken, -2 none free
    ~SlotHold()
    {
        if (index >= 0) {
            g_slots[static_cast<std::size_t>(index)].since.store(0);
            g_slots[static_cast<std::size_t>(index)].owned.store(false, std::memory_order_release);
        }
    }
};
thread_local SlotHold t_slot;
thread_local int t_depth = 0;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Slot *my_slot()
{
    if (t_slot.index == -1) {
        t_slot.index = -2;
        for (std::size_t i = 0; i < kSlots; ++i) {
            bool free = false;
            if (g_slots[i].owned.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
                t_slot.index = static_cast<int>(i);
                break;
            }
        }
    }
    return t_slot.index >= 0 ? &g_slots[static_cast<std::size_t>(t_slot.index)] : nullptr;
}

void enter(Slot *s)
{
    if (t_depth++ == 0 && s != nullptr)
        s->since.store(now_ns(), std::memory_order_release);
}

void leave(Slot *s)
{
    if (--t_depth == 0 && s != nullptr)
        s->since.store(0, std::memory_order_release);
}

// An exchange's request as the trace shows it, without result and reply.
std::string request_text(uint32_t service, std::span<const uint8_t> request)
{
    const catalogue::Call call{-1, service, request, {}, 0};
    std::array<char, catalogue::kLineRoom> line{};
    std::string text(line.data(), catalogue::format_call_text(call, line));
    const std::size_t arrow = text.find(" -> ");
    return arrow == std::string::npos ? text : text.substr(0, arrow);
}

} // namespace

const Exchange &last_exchange() noexcept
{
    return t_last;
}

void forget_exchange() noexcept
{
    t_last.made = false;
    t_log_line.clear();
}

void answer_next(int32_t result) noexcept
{
    t_override = true;
    t_override_result = result;
}

void note_log_line(std::string_view line)
{
    t_log_line.assign(line);
}

const std::string &last_log_line() noexcept
{
    return t_log_line;
}

std::string_view no_answer_reason(int32_t result) noexcept
{
    switch (result) {
    case -ENOTCONN:
        return "the host stand-in reached no driver";
    case -ETIMEDOUT:
        return "the host stand-in got no answer in time";
    case -EPIPE:
        return "the host stand-in lost its connection to the driver";
    default:
        return "";
    }
}

std::string describe(const Exchange &e)
{
    if (!e.made)
        return "no exchange";
    const catalogue::Call call{-1, e.service, e.sent(), e.answered(), e.result};
    std::array<char, catalogue::kLineRoom> line{};
    const std::size_t n = catalogue::format_call_text(call, line);
    std::string text(line.data(), n);
    if (const std::string_view why = no_answer_reason(e.result); !why.empty()) {
        text += " [";
        text += why;
        text += ", not a driver's answer]";
    }
    return text;
}

std::string blame(std::string_view export_name)
{
    if (t_last.made)
        return describe(t_last);
    std::string text = std::string(export_name) + " failed before reaching the driver";
    if (t_log_line.empty())
        return text + " (the library logged nothing)";
    return text + " (the library logged '" + t_log_line + "')";
}

std::optional<std::string> driver_gone()
{
    const std::lock_guard<std::mutex> hold(g_gone_lock);
    return g_gone;
}

void clear_driver_gone()
{
    const std::lock_guard<std::mutex> hold(g_gone_lock);
    g_gone.reset();
}

Waiting::Waiting(std::string_view what)
{
    Slot *s = my_slot();
    if (s != nullptr) {
        const std::lock_guard<std::mutex> hold(s->lock);
        s->what.assign(what);
        s->exchange = false;
    }
    enter(s);
}

Waiting::~Waiting()
{
    leave(t_slot.index >= 0 ? &g_slots[static_cast<std::size_t>(t_slot.index)] : nullptr);
}

std::optional<std::string> stuck_call(double seconds)
{
    const int64_t now = now_ns();
    const auto limit = static_cast<int64_t>(seconds * 1e9);
    for (Slot &s : g_slots) {
        const int64_t since = s.since.load(std::memory_order_acquire);
        if (since == 0 || now - since < limit)
            continue;
        const std::lock_guard<std::mutex> hold(s.lock);
        return s.exchange ? request_text(s.service, {s.request.data(), s.length}) : s.what;
    }
    return std::nullopt;
}

int32_t forward(uint32_t service, void *message, uint32_t length)
{
    const common::Transport t = common::next_transport();
    const uint32_t kept = std::min<uint32_t>(length, static_cast<uint32_t>(t_last.request.size()));
    t_last.made = true;
    t_last.service = service;
    t_last.length = kept;
    std::memcpy(t_last.request.data(), message, kept);
    Slot *s = my_slot();
    if (s != nullptr) {
        const std::lock_guard<std::mutex> hold(s->lock);
        s->exchange = true;
        s->service = service;
        s->length = kept;
        std::memcpy(s->request.data(), message, kept);
    }
    enter(s);
    int32_t result = t == nullptr ? -ENOTCONN : t(service, message, length);
    leave(s);
    t_last.result = result;
    std::memcpy(t_last.reply.data(), message, kept);
    if (!no_answer_reason(result).empty()) {
        const std::lock_guard<std::mutex> hold(g_gone_lock);
        if (!g_gone)
            g_gone = describe(t_last);
    }
    if (t_override) {
        t_override = false;
        result = t_override_result;
    }
    return result;
}

} // namespace dispmw::compliance

extern "C" __attribute__((visibility("default"))) int32_t IPC_FunctionCall(uint32_t dService, void *pMsg,
                                                                           uint32_t dLength)
{
    return dispmw::compliance::forward(dService, pMsg, dLength);
}
