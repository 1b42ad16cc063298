// SPDX-License-Identifier: MIT
// The live view's gate: where httplib's accepted connections wait, without
// a thread, until their request's head has all come, and where the bounds
// of sim/daemon/http.h are kept (see http_gate.cpp).
#pragma once

#include <cstdint>

namespace httplib {
class TaskQueue;
}

namespace dispmw::sim::live_view {

// httplib's task queue for a server listening on `port`; httplib owns it.
[[nodiscard]] httplib::TaskQueue *new_gate(uint16_t port);

// On a thread that runs a connection the gate has refused and shut:
// whatever request httplib still finds there is not served.
[[nodiscard]] bool refused_by_gate() noexcept;

} // namespace dispmw::sim::live_view
