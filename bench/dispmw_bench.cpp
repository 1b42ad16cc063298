// SPDX-License-Identifier: MIT
// The cost of one call, for one export of each command family and three
// more queries (a window copied out, two range tests, five reply lines),
// against a floor: the same work written out by hand (floors.cpp: the same
// record built in local storage, the same log calls, the same result test,
// the same copy out) sent straight to the null transport.  The floors live
// in a shared library of their own with the exports' signatures, so both
// are called through the PLT with the same arguments and both reach the
// transport and liblog through the PLT.  The difference is what the
// library's own shape adds: its helpers and the code around them, beyond
// the hand-written code.
//
// Every case runs in two log modes, with liblog's own logger replaced by one
// that discards, so that no output is timed:
//   quiet  minimum priority ANDROID_LOG_INFO: the debug lines stop at
//          liblog's priority check, as on a product;
//   lines  minimum priority ANDROID_LOG_VERBOSE: every line is formatted and
//          handed to the logger.
//
// Usage:
//   dispmw_bench [Google Benchmark options]         time every case
//   dispmw_bench --list                             the case names
//   dispmw_bench --count CASE VARIANT MODE N        run one case N times in
//       dispmw_bench_measure() and nothing else, for an instruction count
//       under callgrind (bench/callgrind.sh); VARIANT is library, floor or
//       empty (the bare loop), MODE quiet or lines.
#include <android/log.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dispmw.h"
#include "floors.h"
#include "null_transport.h"

// Inputs and outputs live in globals of external linkage, so the compiler
// can neither fold the inputs into the floors as constants nor drop a
// store of a result.
namespace bench {
struct Inputs {
    uint32_t word = 0x2;
    uint8_t mask = 0x3;
    DispWindow window{-16, 8, 720, 480};
    uint16_t start_x = 16, start_y = 32, res_w = 640, res_h = 480;
    double saturation = 1.0;
};
Inputs in;
uint32_t out_word, out_word2;
DispWindow out_window;
VideoFca out_fca;
int sink;
alignas(8) uint8_t debug_record[16];
alignas(8) uint8_t pq_record[832]; // byte 11 zero: the read case, copied back
} // namespace bench

namespace {

using namespace bench;

void discard(const struct __android_logger_data *, const char *) {}

// Each case calls its export or its floor (floors.cpp) the same way: with
// the same arguments, through the PLT, the result kept in `sink`.
#define DISPMW_BENCH_CASE(name, ...)                \
    __attribute__((noinline)) void name##_library() \
    {                                               \
        sink = MID_DISP_##name(__VA_ARGS__);        \
    }                                               \
    __attribute__((noinline)) void name##_floor()   \
    {                                               \
        sink = floor_##name(__VA_ARGS__);           \
    }

// single value: 8-byte record, no line
DISPMW_BENCH_CASE(SetOverscanMode, in.word)
// windows: 24-byte record from a DispWindow by value, two lines
DISPMW_BENCH_CASE(SetSrcWin, in.mask, in.window)
// aspect: 12-byte query, range test of the reply
DISPMW_BENCH_CASE(GetDispSpanMode, in.word, &out_word)
// scaling: 20-byte record from six arguments, two lines
DISPMW_BENCH_CASE(EnableOsdScaling, in.word, 0, in.start_x, in.start_y, in.res_w, in.res_h)
// picture: 24-byte record with a double, one line with %f
DISPMW_BENCH_CASE(SetSaturation, in.saturation, in.word)
// picture: 12-byte query, one reply line
DISPMW_BENCH_CASE(GetHue, &out_word, in.word)
// tools: the caller's 16 bytes sent in place
DISPMW_BENCH_CASE(SDBG_CMD_READ, debug_record)
// windows: 28-byte query, a DispWindow copied out
DISPMW_BENCH_CASE(GetDispWin, in.mask, in.word, &out_window)
// aspect: 12-byte query, two range tests
DISPMW_BENCH_CASE(GetDTGFormat, &out_word, &out_word2)
// picture: 20-byte query, ten bytes copied out, five reply lines
DISPMW_BENCH_CASE(Get_Video_FCA, in.word, &out_fca)

// tools: 832 bytes copied in, sent, the read case's INFO line and the copy
// back (the only export without the MID_DISP_ prefix)
__attribute__((noinline)) void PQ_Entry_library()
{
    sink = MID_PQ_Entry(pq_record);
}
__attribute__((noinline)) void PQ_Entry_floor()
{
    sink = floor_PQ_Entry(pq_record);
}

__attribute__((noinline)) void empty() {}

struct Case {
    const char *name;
    void (*library)();
    void (*floor)();
};

constexpr Case kCases[] = {
    {"SetOverscanMode", SetOverscanMode_library, SetOverscanMode_floor},
    {"SetSrcWin", SetSrcWin_library, SetSrcWin_floor},
    {"GetDispSpanMode", GetDispSpanMode_library, GetDispSpanMode_floor},
    {"EnableOsdScaling", EnableOsdScaling_library, EnableOsdScaling_floor},
    {"SetSaturation", SetSaturation_library, SetSaturation_floor},
    {"GetHue", GetHue_library, GetHue_floor},
    {"SDBG_CMD_READ", SDBG_CMD_READ_library, SDBG_CMD_READ_floor},
    {"PQ_Entry", PQ_Entry_library, PQ_Entry_floor},
    {"GetDispWin", GetDispWin_library, GetDispWin_floor},
    {"GetDTGFormat", GetDTGFormat_library, GetDTGFormat_floor},
    {"Get_Video_FCA", Get_Video_FCA_library, Get_Video_FCA_floor},
};

struct Mode {
    const char *name;
    int minimum_priority;
};
constexpr Mode kModes[] = {{"quiet", ANDROID_LOG_INFO}, {"lines", ANDROID_LOG_VERBOSE}};

void use_mode(const Mode &mode)
{
    __android_log_set_logger(discard);
    __android_log_set_minimum_priority(mode.minimum_priority);
}

// The library and the floors must reach this program's transport, not the
// host stand-in.
bool transport_is_ours()
{
    null_transport_result = 5;
    const int library_failed = MID_DISP_SetOverscanMode(0);
    const int floor_failed = floor_SetOverscanMode(0);
    null_transport_result = 0;
    return library_failed == 1 && floor_failed == 1 && MID_DISP_SetOverscanMode(0) == 0 &&
           floor_SetOverscanMode(0) == 0;
}

} // namespace

// The measured loop, under a plain name for callgrind's --toggle-collect.
extern "C" __attribute__((noinline)) void dispmw_bench_measure(void (*call)(), long n)
{
    for (long i = 0; i < n; ++i)
        call();
}

namespace {

int count(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s --count CASE library|floor|empty quiet|lines N\n", argv[0]);
        return 2;
    }
    const Case *which = nullptr;
    for (const Case &c : kCases)
        if (std::strcmp(c.name, argv[2]) == 0)
            which = &c;
    const Mode *mode = nullptr;
    for (const Mode &m : kModes)
        if (std::strcmp(m.name, argv[4]) == 0)
            mode = &m;
    const std::string variant = argv[3];
    const long n = std::strtol(argv[5], nullptr, 10);
    if (which == nullptr || mode == nullptr || n <= 0 ||
        (variant != "library" && variant != "floor" && variant != "empty")) {
        std::fprintf(stderr, "unknown case, variant, mode or count\n");
        return 2;
    }
    void (*call)() = variant == "library" ? which->library : variant == "floor" ? which->floor : empty;
    use_mode(*mode);
    call(); // binds the symbols lazily, outside the count
    dispmw_bench_measure(call, n);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    use_mode(kModes[0]);
    if (!transport_is_ours()) {
        std::fprintf(stderr, "%s: the library or the floors do not reach this program's IPC_FunctionCall\n", argv[0]);
        return 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Case &c : kCases)
            std::printf("%s\n", c.name);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--count") == 0)
        return count(argc, argv);

    for (const Case &c : kCases) {
        for (const Mode &m : kModes) {
            for (const bool library : {true, false}) {
                const std::string name = std::string(c.name) + "/" + m.name + (library ? "/library" : "/floor");
                void (*call)() = library ? c.library : c.floor;
                benchmark::RegisterBenchmark(name.c_str(), [call, m](benchmark::State &state) {
                    use_mode(m);
                    for (auto _ : state)
                        call();
                });
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
