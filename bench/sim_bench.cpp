// SPDX-License-Identifier: MIT
// The driver simulator's cost, each against its floor in the same run:
//
//   RoundTrip/library  MID_DISP_SetSysMode through the library, libdrvipc and
//                      dispsimd (8-byte record, a 24-byte frame each way);
//   RoundTrip/raw      the same frames ping-ponged over a SOCK_SEQPACKET
//                      socket pair with a process that sends each back;
//   PanelWrite/N, PanelRead/N  MID_DISP_Panel_Tool_WRITE and _READ of N
//                      payload bytes (chunk N + 16) through the chunk memory
//                      stand-in and the daemon's panel tool;
//   Memcpy/N           memcpy of N bytes between two warm buffers.
//
// The program starts its own daemon (with no trace) on a private socket,
// and at the end prints each ratio to its floor.  Not a test: nothing here
// fails on a figure; docs/performance.md records them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dispmw.h"
#include "sim/launcher/launcher.h"
#include "sim/protocol.h"
#include "wire/tool_block.h"

namespace {

constexpr uint32_t kSysModeCode = 50; // the record MID_DISP_SetSysMode sends
constexpr std::size_t kRecord = 8;

// ---- the daemon ---------------------------------------------------------------

dispmw::sim::PrivateSimulator g_daemon;

bool start_daemon()
{
    dispmw::sim::LaunchOptions launch;
    launch.daemon = DISPSIM_DAEMON;
    launch.name = "dispsim-bench";
    launch.args = {"--no-trace", "--carveout-size", "16M"};
    std::string error;
    if (!g_daemon.start(launch, &error)) {
        std::fprintf(stderr, "sim_bench: %s: %s\n", DISPSIM_DAEMON, error.c_str());
        return false;
    }
    setenv("DISPSIM_SOCKET", g_daemon.socket().c_str(), 1);
    return true;
}

void stop_daemon()
{
    g_daemon.stop();
}

// ---- the raw ping-pong partner ---------------------------------------------------

int g_raw = -1;
pid_t g_echo = -1;

// Forked before any thread or connection exists: a process that sends every
// packet back as it came, with a blocking recv() as the daemon's
// connection threads have.
bool start_echo()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(pair[0]);
        uint8_t packet[sizeof(dispmw::sim::FrameHeader) + dispmw::sim::kMaxCallPayload];
        for (ssize_t n; (n = recv(pair[1], packet, sizeof packet, 0)) > 0;)
            if (send(pair[1], packet, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                break;
        _exit(0);
    }
    close(pair[1]);
    g_raw = pair[0];
    g_echo = pid;
    return true;
}

void stop_echo()
{
    if (g_raw >= 0)
        close(g_raw);
    if (g_echo > 0)
        waitpid(g_echo, nullptr, 0);
}

// ---- the cases ---------------------------------------------------------------------

uint32_t g_mode = 1;

void RoundTrip_library(benchmark::State &state)
{
    for (auto _ : state) {
        if (MID_DISP_SetSysMode(g_mode) != 0) {
            state.SkipWithError("MID_DISP_SetSysMode failed: is dispsimd there?");
            break;
        }
    }
}

void RoundTrip_raw(benchmark::State &state)
{
    // The frames of the library's call: a header and the 8-byte record.
    struct {
        dispmw::sim::FrameHeader header;
        uint32_t record[2];
    } request{}, answer{};
    request.header.type = dispmw::sim::FrameType::Call;
    request.header.arg = 9;
    request.header.length = kRecord;
    request.record[0] = kSysModeCode;
    for (auto _ : state) {
        request.record[1] = g_mode;
        if (send(g_raw, &request, sizeof request, MSG_NOSIGNAL) != sizeof request ||
            recv(g_raw, &answer, sizeof answer, 0) != sizeof answer) {
            state.SkipWithError("the echo process is gone");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
}

std::vector<uint8_t> g_payload(1u << 20, 0x5a);
std::vector<uint8_t> g_target(1u << 20, 0);

void PanelWrite(benchmark::State &state)
{
    const auto length = static_cast<uint32_t>(state.range(0));
    const uint32_t header[4] = {1, 0, length, 0};
    for (auto _ : state) {
        if (MID_DISP_Panel_Tool_WRITE(header, g_payload.data(), length + 16) != 0) {
            state.SkipWithError("MID_DISP_Panel_Tool_WRITE failed: is dispsimd there?");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void PanelRead(benchmark::State &state)
{
    const auto length = static_cast<uint32_t>(state.range(0));
    const uint32_t written[4] = {2, 0, length, 0};
    if (MID_DISP_Panel_Tool_WRITE(written, g_payload.data(), length + 16) != 0) {
        state.SkipWithError("MID_DISP_Panel_Tool_WRITE failed: is dispsimd there?");
        return;
    }
    for (auto _ : state) {
        uint32_t header[4] = {2, 0, 0, dispmw::wire::kToolRead};
        if (MID_DISP_Panel_Tool_READ(header, g_target.data(), length + 16) != 0 || header[2] != length) {
            state.SkipWithError("MID_DISP_Panel_Tool_READ failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void Memcpy(benchmark::State &state)
{
    const auto length = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::memcpy(g_target.data(), g_payload.data(), length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}

BENCHMARK(RoundTrip_library)->Name("RoundTrip/library");
BENCHMARK(RoundTrip_raw)->Name("RoundTrip/raw");
// 1 byte, not 0: the cost of a transfer itself (the simulator refuses an empty write).
BENCHMARK(PanelWrite)->Arg(1)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(PanelRead)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(Memcpy)->Arg(4096)->Arg(65536)->Arg(1 << 20);

// The console report, and each case's time kept for the ratios.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // One time per case: the run itself, or with repetitions their mean.
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            if (r.run_type == Run::RT_Iteration && !means_.count(r.run_name.str()))
                times_[r.run_name.str()] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean") {
                times_[r.run_name.str()] = r.GetAdjustedRealTime();
                means_.insert(r.run_name.str());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void ratios() const
    {
        const auto ratio = [&](const std::string &a, const std::string &b) {
            const auto x = times_.find(a), y = times_.find(b);
            return x != times_.end() && y != times_.end() && x->second > 0 ? y->second / x->second : -1.0;
        };
        const auto time = [&](const std::string &name) {
            const auto it = times_.find(name);
            return it != times_.end() ? it->second : -1.0;
        };
        std::printf("\nround trip: library %.0f ns, raw ping-pong %.0f ns: %.2fx the raw time\n",
                    time("RoundTrip/library"), time("RoundTrip/raw"),
                    time("RoundTrip/raw") > 0 ? time("RoundTrip/library") / time("RoundTrip/raw") : -1.0);
        for (const char *size : {"4096", "65536", "1048576"})
            std::printf("panel %7s bytes: write %.2fx, read %.2fx of memcpy bandwidth\n", size,
                        ratio(std::string("PanelWrite/") + size, std::string("Memcpy/") + size),
                        ratio(std::string("PanelRead/") + size, std::string("Memcpy/") + size));
    }

private:
    std::map<std::string, double> times_;
    std::set<std::string> means_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    if (!start_echo() || !start_daemon()) {
        std::fprintf(stderr, "sim_bench: cannot start the daemon or the echo process\n");
        stop_echo();
        stop_daemon();
        return 1;
    }
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratios();
    benchmark::Shutdown();
    stop_echo();
    stop_daemon();
    return 0;
}
