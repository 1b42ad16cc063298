// SPDX-License-Identifier: MIT
// What a call costs with the tracer in front of the driver, and with a
// recording on: one export per kind of message against a driver that
// answers at once (record_driver.cpp).  bench/record.sh runs it bare,
// with the tracer tracing nowhere and with DISPMW_RECORD, and prints the
// difference per call and the file size per 10,000 calls.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "dispmw.h"

namespace {

void BM_SetSrcWin(benchmark::State &state)
{
    const DispWindow win{16, 9, 1888, 1062};
    for (auto _ : state)
        benchmark::DoNotOptimize(MID_DISP_SetSrcWin(0x1, win));
}
BENCHMARK(BM_SetSrcWin);

void BM_GetDispWin(benchmark::State &state)
{
    DispWindow win{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(MID_DISP_GetDispWin(0x1, 0, &win));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GetDispWin);

void BM_SetHue(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(MID_DISP_SetHue(0x33, 0));
}
BENCHMARK(BM_SetHue);

void BM_PqEntry(benchmark::State &state)
{
    static uint8_t entry[832];
    std::memset(entry, 0x5a, sizeof entry);
    for (auto _ : state) {
        benchmark::DoNotOptimize(MID_PQ_Entry(entry));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PqEntry);

} // namespace

BENCHMARK_MAIN();
