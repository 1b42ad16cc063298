// SPDX-License-Identifier: MIT
// dispsimd --misbehave: a driver that breaks on purpose what no fault rule
// can, so that a compliance run can be seen to catch it.  A testing aid, off
// unless asked for; a `reply` rule already gives an answer out of range.
//
//   no-readback   a display setter answers 0 and keeps nothing
//   cross-thread  a query gets the answer that another connection's query
//                 of the same command got last (two threads see each
//                 other's answers)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "catalogue/catalogue.h"

namespace dispmw::sim {

class Misbehave {
public:
    // The modes' names, for usage lines.
    static constexpr std::array<std::string_view, 2> kModes = {"no-readback", "cross-thread"};

    // Turns a mode on; false for a word that names none.
    bool enable(std::string_view mode) noexcept;

    // Whether a display setter is to be answered 0 without being kept.
    [[nodiscard]] bool drops(const catalogue::Command &command) const noexcept;
    // A display query's answer in `message`: swapped for the one another
    // connection got last for the same command.
    void answer(uint64_t connection, const catalogue::Command &command, std::span<uint8_t> message);

private:
    bool no_readback_ = false;
    bool cross_thread_ = false;
    std::mutex mutex_;
    struct Last {
        uint64_t connection = 0;
        const catalogue::Command *command = nullptr;
        std::array<uint8_t, 64> bytes{};
    } last_;
};

} // namespace dispmw::sim
