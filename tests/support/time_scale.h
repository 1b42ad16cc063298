// SPDX-License-Identifier: MIT
// Time bounds of tests that say "promptly", stretched where every
// instruction is emulated: DISPMW_TIME_SCALE=N (an integer from 1 to 100)
// multiplies them; the virtual TV's suite sets it (vtv/guest-suite.sh).
#pragma once

#include <chrono>
#include <cstdlib>

namespace dispmw::test {

inline long time_scale()
{
    const char *text = std::getenv("DISPMW_TIME_SCALE");
    const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
    return n >= 1 && n <= 100 ? n : 1;
}

template <typename Rep, typename Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> bound)
{
    return bound * time_scale();
}

} // namespace dispmw::test
