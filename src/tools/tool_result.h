// The success rule of the tool and debug channels and of the chunk memory
// driver: a result of 0 or more is success, only a negative one is a
// failure.  (The display service and the PQ entry message are stricter:
// any non-zero result fails there, see standard_ok.)
#pragma once

#include <cstdint>

namespace dispmw {

[[nodiscard]] constexpr bool tool_ok(int32_t result) noexcept
{
    return result >= 0;
}

} // namespace dispmw
