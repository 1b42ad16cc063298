// SPDX-License-Identifier: MIT
// Reply values that the geometry queries test before handing them out.
#pragma once

#include <cstdint>
#include <utility>

namespace dispmw {

// Stores a reply value of the known range 0..`highest` (compared unsigned)
// in `*out`.  Any other value is not the caller's business to see: `*out`
// keeps what it held and `report_unknown` writes the command's warning.
// Either way the exchange itself succeeded.
template <typename Report>
void store_if_known(uint32_t *out, uint32_t value, uint32_t highest, Report &&report_unknown) noexcept
{
    if (value <= highest)
        *out = value;
    else
        std::forward<Report>(report_unknown)();
}

} // namespace dispmw
