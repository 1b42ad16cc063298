// SPDX-License-Identifier: MIT
// The tracer's test program: it drives the library against its own driver
// (libtrace_driver) and prints every result, every output and every log line
// on stdout, then what the driver was handed.  Run with and without the
// tracer preloaded, the two outputs must be the same.
//
//   trace_probe calls     one call of each kind, in order
//   trace_probe threads   many setters from several threads at once
//   trace_probe idle      no call at all
//   trace_probe tools     tool transfers through the driver's chunk device,
//                         and a PQ entry that the driver answers with 3
//   trace_probe errno-pty traces to a terminal (DISPMW_TRACE is set here to
//                         a pseudo-terminal), then closes its other end so
//                         that the tracer's write fails, and shows errno
#include <android/log.h>
#include <fcntl.h>
#include <unistd.h>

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

void print_header(const char *name, int result, const uint32_t (&h)[4])
{
    std::printf("%s result=%d header=0x%x,0x%x,0x%x,0x%x\n", name, result, h[0], h[1], h[2], h[3]);
}

void run_tools()
{
    static uint8_t payload[256];
    for (std::size_t i = 0; i < sizeof payload; ++i)
        payload[i] = static_cast<uint8_t>(i);
    static uint8_t answer[816];

    const uint32_t panel_write[4] = {0x10, 0, 256, 0};
    std::printf("Panel_Tool_WRITE result=%d\n",
                counted([&] { return MID_DISP_Panel_Tool_WRITE(panel_write, payload, 16 + 256); }));
    uint32_t panel_read[4] = {0x11, 0, 0, 1};
    const int panel_got = counted([&] { return MID_DISP_Panel_Tool_READ(panel_read, answer, 16 + 256); });
    print_header("Panel_Tool_READ", panel_got, panel_read);
    print_bytes("Panel_Tool_READ payload", panel_got, answer, 64);
    uint32_t panel_fail[4] = {0xbad, 0, 0, 1};
    print_header("Panel_Tool_READ 0xbad",
                 counted([&] { return MID_DISP_Panel_Tool_READ(panel_fail, answer, 16 + 256); }), panel_fail);
    const uint32_t panel_fail_write[4] = {0xbad, 0, 8, 0};
    std::printf("Panel_Tool_WRITE 0xbad result=%d\n",
                counted([&] { return MID_DISP_Panel_Tool_WRITE(panel_fail_write, payload, 16 + 8); }));

    const uint32_t pq_write[4] = {0x20, 100, 0, 0};
    std::printf("PQ_Tool_WRITE result=%d\n", counted([&] { return MID_DISP_PQ_Tool_WRITE(pq_write, payload); }));
    uint32_t pq_read[4] = {0x21, 0, 0, 1};
    const int pq_got = counted([&] { return MID_DISP_PQ_Tool_READ(pq_read, answer); });
    print_header("PQ_Tool_READ", pq_got, pq_read);

    // The driver answers 3: a failure for the PQ entry, which leaves the
    // caller's record as it was.
    uint8_t entry[dispmw::wire::kPqEntryLength];
    for (std::size_t i = 0; i < sizeof entry; ++i)
        entry[i] = static_cast<uint8_t>(i);
    entry[0] = 0xee;
    const int pq = counted([&] { return MID_PQ_Entry(entry); });
    print_bytes("PQ_Entry positive", pq, entry, 16);
}

void run_errno_pty()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
        std::printf("no pseudo-terminal\n");
        return;
    }
    setenv("DISPMW_TRACE", ptsname(master), 1);
    uint8_t other[4] = {1, 2, 3, 4};
    errno = 0;
    int32_t result = IPC_FunctionCall(99, other, sizeof other); // the tracer opens the terminal here
    std::printf("before result=%d errno=%s\n", result, std::strerror(errno));
    // The terminal's other end gone, a write to it fails with EIO.
    const int slave = open(ptsname(master), O_WRONLY | O_NOCTTY);
    close(master);
    errno = 0;
    const bool failing = slave >= 0 && write(slave, "x\n", 2) < 0 && errno == EIO;
    std::printf("a write to the terminal fails with EIO: %s\n", failing ? "yes" : "no");
    errno = 0;
    result = IPC_FunctionCall(99, other, sizeof other);
    std::printf("after result=%d errno=%s\n", result, std::strerror(errno));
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
    } else if (mode == "tools") {
        __android_log_set_logger(log_to_stdout);
        run_tools();
    } else if (mode == "errno-pty") {
        run_errno_pty();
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
