// SPDX-License-Identifier: MIT
// What the checks see of the driver beyond the library's 0 or 1: the tool's
// own IPC_FunctionCall sits in front of the platform's, keeps each thread's
// last exchange (what was sent, what came back, the driver's result), and
// can turn one successful answer into a failure to see what the library
// then does with the caller's storage.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace dispmw::compliance {

struct Exchange {
    bool made = false;
    uint32_t service = 0;
    uint32_t length = 0; // bytes kept of request and reply
    int32_t result = 0;
    std::array<uint8_t, 832> request{};
    std::array<uint8_t, 832> reply{};

    [[nodiscard]] std::span<const uint8_t> sent() const noexcept { return {request.data(), length}; }
    [[nodiscard]] std::span<const uint8_t> answered() const noexcept { return {reply.data(), length}; }
};

// The calling thread's last exchange; forget() clears it.
const Exchange &last_exchange() noexcept;
void forget_exchange() noexcept;
// The calling thread's next exchange reaches the driver as usual, but the
// library is answered `result` instead of the driver's.
void answer_next(int32_t result) noexcept;

// The last exchange as the trace shows it: "DISP GetHue disp=0x0 -> 0 hue=0x1";
// "no exchange" when the library sent nothing.
std::string describe(const Exchange &exchange);

// The tool's IPC_FunctionCall: notes the exchange and hands it on.
int32_t forward(uint32_t service, void *message, uint32_t length);

} // namespace dispmw::compliance
