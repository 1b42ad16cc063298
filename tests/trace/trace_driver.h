// SPDX-License-Identifier: MIT
// What the test driver tells the program about the calls it was handed.
#pragma once

#include <cstdint>

extern "C" {
uint32_t trace_driver_calls(void);
uint64_t trace_driver_digest(void);
}
