// SPDX-License-Identifier: MIT
// A program with no driver IPC library: it looks IPC_FunctionCall up at run
// time, so only a preloaded tracer can provide it, and that tracer has no
// real transport to hand the call to.
//
//   trace_orphan [LIBRARY]   after the first call, load LIBRARY (a driver)
//                            with RTLD_GLOBAL and call again
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "wire/services.h"
#include "wire/single_value.h"

namespace {

using Transport = int32_t (*)(uint32_t, void *, uint32_t);

void set_sys_mode(Transport call)
{
    dispmw::wire::WordRecord record{.code = dispmw::wire::Code::SetSysMode, .value = 2};
    const int32_t result = call(IPC_SVC_DISP, &record, sizeof record);
    uint8_t bytes[sizeof record];
    std::memcpy(bytes, &record, sizeof bytes);
    std::printf("result=%d record=", static_cast<int>(result));
    for (uint8_t b : bytes)
        std::printf("%02x", b);
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    const auto call = reinterpret_cast<Transport>(dlsym(RTLD_DEFAULT, "IPC_FunctionCall"));
    if (call == nullptr) {
        std::printf("no IPC_FunctionCall in the process\n");
        return 1;
    }
    set_sys_mode(call);
    if (argc > 1) {
        if (dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL) == nullptr) {
            std::printf("cannot load %s: %s\n", argv[1], dlerror());
            return 1;
        }
        set_sys_mode(call);
    }
    return 0;
}
