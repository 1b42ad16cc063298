// SPDX-License-Identifier: MIT
// The tracer's test program: it drives the library against its own driver
// (libtrace_driver) and prints every result, every output and every log line
// on stdout, then what the driver was handed.  Run with and without the
// tracer preloaded, the two outputs must be the same.
//
//   trace_probe calls     one call of each kind, in order
//   trace_probe threads   many setters from several threads at once
//   trace_probe idle      no call at all
#include <android/log.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "channel/drvipc.h"
#include "counting_allocator.h"
#include "dispmw.h"
#include "trace_driver.h"
#include "wire/tools.h"

namespace {

using dispmw::test::CountAllocations;

void log_to_stdout(const struct __android_logger_data *data, const char *message)
{
    std::printf("log %d %s: %s", data->priority, data->tag != nullptr ? data->tag : "", message);
}

std::atomic<unsigned> g_log_lines{0};

void count_log_line(const struct __android_logger_data *, const char *)
{
    g_log_lines.fetch_add(1, std::memory_order_relaxed);
}

void print_window(const char *name, int result, const DispWindow &w)
{
    std::printf("%s result=%d win=%d,%d,%d,%d\n", name, result, w.dStartX, w.dStartY, w.dResW, w.dResH);
}

void print_bytes(const char *name, int result, const uint8_t *bytes, std::size_t n)
{
    std::printf("%s result=%d bytes=", name, result);
    for (std::size_t i = 0; i < n; ++i)
        std::printf("%02x", bytes[i]);
    std::printf("\n");
}

// Counts the allocations made inside one call, the tracer's included.
template <typename F>
auto counted(F &&call)
{
    const CountAllocations counting;
    return call();
}

void run_calls()
{
    const int set_src = counted([] { return MID_DISP_SetSrcWin(0x3, DispWindow{0, 0, 1920, 1080}); });
    std::printf("SetSrcWin result=%d\n", set_src);

    DispWindow win{};
    const int get_src = counted([&] { return MID_DISP_GetSrcWin(0x3, &win); });
    print_window("GetSrcWin", get_src, win);

    const int set_disp = counted([] { return MID_DISP_SetDispWin(0x2, 1, DispWindow{-16, -9, 3840, 2160}); });
    std::printf("SetDispWin result=%d\n", set_disp);

    // The driver fails this one and scribbles over the reply: the caller's
    // window must stay as it was.
    win = DispWindow{1, 2, 3, 4};
    const int get_disp = counted([&] { return MID_DISP_GetDispWin(0x1, 0, &win); });
    print_window("GetDispWin", get_disp, win);

    const int set_sat = counted([] { return MID_DISP_SetSaturation(0.5, 1); });
    std::printf("SetSaturation result=%d\n", set_sat);

    double saturation = -1;
    const int get_sat = counted([&] { return MID_DISP_GetSaturation(&saturation, 1); });
    std::printf("GetSaturation result=%d saturation=%.17g\n", get_sat, saturation);

    const int set_mode = counted([] { return MID_DISP_SetSysMode(99); });
    std::printf("SetSysMode result=%d\n", set_mode);

    uint32_t mode = 7;
    const int get_mode = counted([&] { return MID_DISP_GetSysMode(&mode); });
    std::printf("GetSysMode result=%d mode=%" PRIu32 "\n", get_mode, mode);

    uint32_t brightness = 0, contrast = 0;
    const int luma = counted([&] { return MID_DISP_Get_Video_Luma(1, &brightness, &contrast); });
    std::printf("Get_Video_Luma result=%d brightness=%" PRIu32 " contrast=%" PRIu32 "\n", luma, brightness, contrast);

    uint8_t entry[dispmw::wire::kPqEntryLength];
    for (std::size_t i = 0; i < sizeof entry; ++i)
        entry[i] = static_cast<uint8_t>(i);
    const int pq = counted([&] { return MID_PQ_Entry(entry); });
    print_bytes("PQ_Entry", pq, entry, sizeof entry);

    uint8_t record[dispmw::wire::kSdbgCmdLength];
    for (std::size_t i = 0; i < sizeof record; ++i)
        record[i] = static_cast<uint8_t>(0xa0 + i);
    const int sdbg = counted([&] { return MID_DISP_SDBG_CMD_READ(record); });
    print_bytes("SDBG_CMD_READ", sdbg, record, sizeof record);

    // Straight to the transport, as another component would: messages that
    // are no command of this library.
    uint8_t unknown_code[8] = {0xe7, 0x03, 0, 0, 0x11, 0x22, 0x33, 0x44};
    errno = 0;
    const int32_t direct_code = counted([&] { return IPC_FunctionCall(IPC_SVC_DISP, unknown_code, 8); });
    const int code_errno = errno;
    print_bytes("direct code 999", direct_code, unknown_code, sizeof unknown_code);
    std::printf("direct code 999 errno=%s\n", std::strerror(code_errno));

    uint8_t other[4] = {1, 2, 3, 4};
    const int32_t direct_service = counted([&] { return IPC_FunctionCall(99, other, sizeof other); });
    print_bytes("direct service 99", direct_service, other, sizeof other);
}

constexpr int kThreads = 4;
constexpr int kCallsPerThread = 200;

void run_threads()
{
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            const CountAllocations counting;
            for (int i = 0; i < kCallsPerThread; ++i)
                failures[t] += MID_DISP_SetSrcWin(0x1, DispWindow{t, i, 1920, 1080});
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        std::printf("thread %d failures=%d\n", t, failures[t]);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "calls";
    // stdout's buffer is made here, before any counted call.
    std::printf("trace_probe %.*s\n", static_cast<int>(mode.size()), mode.data());
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);

    if (mode == "calls") {
        __android_log_set_logger(log_to_stdout);
        run_calls();
    } else if (mode == "threads") {
        __android_log_set_logger(count_log_line); // lines from several threads come in no fixed order
        run_threads();
        std::printf("log lines=%u\n", g_log_lines.load());
    } else if (mode != "idle") {
        std::fprintf(stderr, "trace_probe: unknown mode %s\n", argv[1]);
        return 2;
    }

    std::printf("driver calls=%" PRIu32 " digest=0x%016" PRIx64 "\n", trace_driver_calls(), trace_driver_digest());
    if (dispmw::test::allocations_counted())
        std::printf("allocations in calls=%" PRIu32 "\n", dispmw::test::allocations());
    else
        std::printf("allocations in calls=not counted\n");
    return 0;
}
