// SPDX-License-Identifier: MIT
// The cost of one call, for one export of each command family, against a
// floor: the same work written out by hand in this program (the same record
// built in local storage, the same log calls, the same result test, the
// same copy out) sent straight to the null transport.  The difference is
// what the library itself adds: the call across the shared-library
// boundary, the export's prologue and epilogue, and anything its helpers
// cost beyond the hand-written code.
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
uint32_t out_word;
int sink;
alignas(8) uint8_t debug_record[16];
alignas(8) uint8_t pq_record[832]; // byte 11 zero: the read case, copied back
} // namespace bench

namespace {

using namespace bench;

constexpr char kTag[] = "DispMiddleware";
constexpr uint32_t kSvcPq = 7;
constexpr uint32_t kSvcDisp = 9;
constexpr uint32_t kSvcSdebug = 14;

void discard(const struct __android_logger_data *, const char *) {}

// The standard failure path of a hand-built floor (never taken here).
int failed()
{
    __android_log_print(ANDROID_LOG_ERROR, kTag, "PQ IPC fails\n");
    return 1;
}

// ---- single value: MID_DISP_SetOverscanMode, 8 bytes, no line ----------
__attribute__((noinline)) void overscan_library()
{
    sink = MID_DISP_SetOverscanMode(in.word);
}
__attribute__((noinline)) void overscan_floor()
{
    struct {
        uint32_t code, mode;
    } rec{59, in.word};
    sink = IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) == 0 ? 0 : failed();
}

// ---- windows: MID_DISP_SetSrcWin, 24 bytes, two lines -------------------
__attribute__((noinline)) void srcwin_library()
{
    sink = MID_DISP_SetSrcWin(in.mask, in.window);
}
__attribute__((noinline)) void srcwin_floor()
{
    const uint8_t mask = in.mask;
    const DispWindow w = in.window;
    struct {
        uint32_t code;
        int32_t x, y, width, height;
        uint8_t mask;
        uint8_t pad[3];
    } rec{6, w.dStartX, w.dStartY, w.dResW, w.dResH, mask, {}};
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "bSrcPlaneMask:=0x%x\n", mask);
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "Start (%d, %d), Res (%d, %d)\n", w.dStartX, w.dStartY, w.dResW,
                        w.dResH);
    sink = IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) == 0 ? 0 : failed();
}

// ---- aspect: MID_DISP_GetDispSpanMode, 12 bytes, range-checked reply ----
__attribute__((noinline)) void spanmode_library()
{
    sink = MID_DISP_GetDispSpanMode(in.word, &out_word);
}
__attribute__((noinline)) void spanmode_floor()
{
    struct {
        uint32_t code, disp_id, mode;
    } rec{54, in.word, 0};
    if (IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) != 0) {
        sink = failed();
        return;
    }
    if (rec.mode <= 3)
        out_word = rec.mode;
    else
        __android_log_print(ANDROID_LOG_WARN, kTag, "unknown span mode\n");
    sink = 0;
}

// ---- scaling: MID_DISP_EnableOsdScaling, 20 bytes, two lines ------------
__attribute__((noinline)) void osdscaling_library()
{
    sink = MID_DISP_EnableOsdScaling(in.word, 0, in.start_x, in.start_y, in.res_w, in.res_h);
}
__attribute__((noinline)) void osdscaling_floor()
{
    struct {
        uint32_t code, window, zero;
        uint16_t x, y, width, height;
    } rec{20, in.word, 0, in.start_x, in.start_y, in.res_w, in.res_h};
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "Start=(%d, %d), Res=(%d, %d)\n", static_cast<int>(rec.x),
                        static_cast<int>(rec.y), static_cast<int>(rec.width), static_cast<int>(rec.height));
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "Enable window=0x%x\n", rec.window);
    sink = IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) == 0 ? 0 : failed();
}

// ---- picture: MID_DISP_SetSaturation (a double, one line) ---------------
__attribute__((noinline)) void saturation_library()
{
    sink = MID_DISP_SetSaturation(in.saturation, in.word);
}
__attribute__((noinline)) void saturation_floor()
{
    struct {
        uint32_t code, zero;
        double saturation;
        uint32_t id, zero2;
    } rec{26, 0, in.saturation, in.word, 0};
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "Saturation:%f\n", rec.saturation);
    sink = IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) == 0 ? 0 : failed();
}

// ---- picture: MID_DISP_GetHue (a query with a reply line) ---------------
__attribute__((noinline)) void gethue_library()
{
    sink = MID_DISP_GetHue(&out_word, in.word);
}
__attribute__((noinline)) void gethue_floor()
{
    struct {
        uint32_t code, hue, id;
    } rec{64, 0, in.word};
    if (IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) != 0) {
        sink = failed();
        return;
    }
    out_word = rec.hue;
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "Get hue=0x%x\n", rec.hue);
    sink = 0;
}

// ---- tools: MID_DISP_SDBG_CMD_READ (the caller's 16 bytes, in place) ----
__attribute__((noinline)) void sdbg_library()
{
    sink = MID_DISP_SDBG_CMD_READ(debug_record);
}
__attribute__((noinline)) void sdbg_floor()
{
    if (IPC_FunctionCall(kSvcSdebug, debug_record, sizeof debug_record) < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "SDEBUG IPC fail\n");
        sink = 1;
        return;
    }
    sink = 0;
}

// ---- tools: MID_PQ_Entry, read case (copy in, send, line, copy back) ----
__attribute__((noinline)) void pqentry_library()
{
    sink = MID_PQ_Entry(pq_record);
}
__attribute__((noinline)) void pqentry_floor()
{
    uint8_t copy[sizeof pq_record];
    std::memcpy(copy, pq_record, sizeof copy);
    if (IPC_FunctionCall(kSvcPq, copy, sizeof copy) != 0) {
        sink = failed();
        return;
    }
    if (copy[11] == 0) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "Enter read function switch\n");
        std::memcpy(pq_record, copy, sizeof copy);
    }
    sink = 0;
}

__attribute__((noinline)) void empty() {}

struct Case {
    const char *name;
    void (*library)();
    void (*floor)();
};

constexpr Case kCases[] = {
    {"SetOverscanMode", overscan_library, overscan_floor},
    {"SetSrcWin", srcwin_library, srcwin_floor},
    {"GetDispSpanMode", spanmode_library, spanmode_floor},
    {"EnableOsdScaling", osdscaling_library, osdscaling_floor},
    {"SetSaturation", saturation_library, saturation_floor},
    {"GetHue", gethue_library, gethue_floor},
    {"SDBG_CMD_READ", sdbg_library, sdbg_floor},
    {"PQ_Entry", pqentry_library, pqentry_floor},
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

// The library must reach this program's transport, not the host stand-in.
bool transport_is_ours()
{
    null_transport_result = 5;
    const int failed_result = MID_DISP_SetOverscanMode(0);
    null_transport_result = 0;
    return failed_result == 1 && MID_DISP_SetOverscanMode(0) == 0;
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
        std::fprintf(stderr, "%s: the library does not reach this program's IPC_FunctionCall\n", argv[0]);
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
