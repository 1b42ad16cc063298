// SPDX-License-Identifier: MIT
// What the checks see of the driver beyond the library's 0 or 1: the tool's
// own IPC_FunctionCall sits in front of the platform's, keeps each thread's
// last exchange (what was sent, what came back, the driver's result), and
// can turn one successful answer into a failure to see what the library
// then does with the caller's storage.  It also notes when no driver
// answered at all, and which call of which thread is still waiting, so
// that the run can end instead of judging a driver that is not there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The calling thread's last exchange; forget() clears it and the last line
// the library logged on this thread.
const Exchange &last_exchange() noexcept;
void forget_exchange() noexcept;
// The calling thread's next exchange reaches the driver as usual, but the
// library is answered `result` instead of the driver's.
void answer_next(int32_t result) noexcept;

// The library's last log line on this thread since forget_exchange(), or "".
void note_log_line(std::string_view line);
const std::string &last_log_line() noexcept;

// Why a result is no driver's answer: the host stand-in's results when it
// reached no driver (-107), got no answer in time (-110) or lost the
// connection (-32); "" for any other result.
std::string_view no_answer_reason(int32_t result) noexcept;

// The last exchange as the trace shows it: "DISP GetHue disp=0x0 -> 0 hue=0x1",
// a result that is no driver's answer followed by why in brackets;
// "no exchange" when the library sent nothing.
std::string describe(const Exchange &exchange);
// The calling thread's last call of `export_name` as a failure line's
// subject: the exchange the driver answered, or, when the library failed
// before reaching the driver, that and the line it logged.
std::string blame(std::string_view export_name);

// The first exchange of the run that no driver answered, if any.
std::optional<std::string> driver_gone();
void clear_driver_gone();

// Marks the calling thread as waiting on a call (an exchange, a device
// request, a tool transfer) until the guard ends; the outermost guard's
// start counts, an inner one names what it waits on more precisely.
class Waiting {
public:
    explicit Waiting(std::string_view what);
    ~Waiting();
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;
};
// The call some thread has been waiting on for longer than `seconds`, if any.
std::optional<std::string> stuck_call(double seconds);

// The tool's IPC_FunctionCall: notes the exchange and hands it on.
int32_t forward(uint32_t service, void *message, uint32_t length);

} // namespace dispmw::compliance
