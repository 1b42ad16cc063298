// SPDX-License-Identifier: MIT
// The IPC_FunctionCall behind a program's own.  A tool that defines the
// transport to see each exchange (dispctl, dispmw-compliance, the Python
// module) hands the call on to the next definition in the lookup order:
// the platform's driver library, or the simulator's stand-in.
#pragma once

#include <atomic>
#include <cstdint>

#include <dlfcn.h>

namespace dispmw::common {

using Transport = int32_t (*)(uint32_t, void *, uint32_t);

// Looked up at the first call and kept; nullptr when nothing stands behind.
inline Transport next_transport() noexcept
{
    static std::atomic<Transport> next{nullptr};
    Transport t = next.load(std::memory_order_acquire);
    if (t == nullptr) {
        // dlsym answers a data pointer; the ABI makes it the function's address.
        t = reinterpret_cast<Transport>(::dlsym(RTLD_NEXT, "IPC_FunctionCall"));
        next.store(t, std::memory_order_release);
    }
    return t;
}

} // namespace dispmw::common
