// SPDX-License-Identifier: MIT
// What dispctl asks of the driver simulator itself, beside the calls: the
// TV it simulates (dispsimd --hardware), for dump's selectors and for a
// refused selector's line.  On a TV there is no simulator: nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace dispmw::dispctl {

struct SimulatedHardware {
    bool any = false; // every selector accepted
    std::vector<uint32_t> displays, planes, osds;
};

// The simulator's description, asked each time (a batch may outlive a
// daemon); nullopt when no simulator answers at $DISPSIM_SOCKET (or the
// default socket).
std::optional<SimulatedHardware> simulated_hardware();

} // namespace dispmw::dispctl
