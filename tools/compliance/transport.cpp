// SPDX-License-Identifier: MIT
// The library binds IPC_FunctionCall through its PLT and never to itself, and
// the executable's definition comes first in the lookup, so every call the
// library makes arrives here first (as in dispctl and the tracer).
#include "transport.h"

#include <algorithm>
#include <cstring>

#include "catalogue/catalogue.h"
#include "tools/common/next_transport.h"

namespace dispmw::compliance {
namespace {

thread_local Exchange t_last;
thread_local bool t_override = false;
thread_local int32_t t_override_result = 0;

} // namespace

const Exchange &last_exchange() noexcept
{
    return t_last;
}

void forget_exchange() noexcept
{
    t_last.made = false;
}

void answer_next(int32_t result) noexcept
{
    t_override = true;
    t_override_result = result;
}

std::string describe(const Exchange &e)
{
    if (!e.made)
        return "no exchange";
    const catalogue::Call call{-1, e.service, e.sent(), e.answered(), e.result};
    std::array<char, catalogue::kLineRoom> line{};
    const std::size_t n = catalogue::format_call_text(call, line);
    return {line.data(), n};
}

int32_t forward(uint32_t service, void *message, uint32_t length)
{
    const tools::Transport t = tools::next_transport();
    const uint32_t kept = std::min<uint32_t>(length, static_cast<uint32_t>(t_last.request.size()));
    t_last.made = true;
    t_last.service = service;
    t_last.length = kept;
    std::memcpy(t_last.request.data(), message, kept);
    int32_t result = t == nullptr ? -1 : t(service, message, length);
    t_last.result = result;
    std::memcpy(t_last.reply.data(), message, kept);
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
