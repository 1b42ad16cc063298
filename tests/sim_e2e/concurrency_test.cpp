// SPDX-License-Identifier: MIT
// Eight processes of eight threads each talk to one daemon at once.  Each
// thread owns a key (a display, a plane, a tool selector) and sets and reads
// only its own, round after round: any answer carrying another thread's
// value is cross-talk, in the stand-ins' connections or the daemon's model.
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispmw.h"
#include "sim_daemon.h"

namespace dispmw::test {
namespace {

constexpr unsigned kProcesses = 8;
constexpr unsigned kThreads = 8;
constexpr unsigned kRounds = 40;
constexpr uint32_t kToolRead = 1;

// Values a thread sets in a round: unique to (key, round).
uint32_t value(unsigned key, unsigned round, unsigned field)
{
    return (key << 20) | (round << 4) | field;
}

DispWindow window(unsigned key, unsigned round)
{
    return {static_cast<int32_t>(key), static_cast<int32_t>(round), static_cast<int32_t>(value(key, round, 1)),
            static_cast<int32_t>(value(key, round, 2))};
}

// One thread's rounds; the number of wrong answers, each reported on stderr.
unsigned run_thread(unsigned key)
{
    unsigned wrong = 0;
    const auto check = [&](bool ok, const char *what, unsigned round) {
        if (!ok) {
            ++wrong;
            std::fprintf(stderr, "key %u round %u: %s\n", key, round, what);
        }
    };
    for (unsigned round = 0; round < kRounds; ++round) {
        const DispWindow w = window(key, round);
        check(MID_DISP_SetDispWin(0x1, key, w) == 0, "SetDispWin failed", round);
        check(MID_DISP_SetHue(value(key, round, 3), key) == 0, "SetHue failed", round);
        check(MID_DISP_Set_Video_Luma(key, value(key, round, 4), value(key, round, 5)) == 0, "Set_Video_Luma failed",
              round);

        DispWindow got{};
        check(MID_DISP_GetDispWin(0x1, key, &got) == 0, "GetDispWin failed", round);
        check(std::memcmp(&got, &w, sizeof w) == 0, "GetDispWin answered another window", round);
        uint32_t hue = 0, brightness = 0, contrast = 0;
        check(MID_DISP_GetHue(&hue, key) == 0 && hue == value(key, round, 3), "GetHue answered another hue", round);
        check(MID_DISP_Get_Video_Luma(key, &brightness, &contrast) == 0 && brightness == value(key, round, 4) &&
                  contrast == value(key, round, 5),
              "Get_Video_Luma answered another luma", round);

        // A tool block under the thread's own selector, sized by the round.
        const uint32_t length = 64 + (key * 37 + round * 101) % 900;
        std::vector<uint8_t> block(length);
        for (uint32_t i = 0; i < length; ++i)
            block[i] = static_cast<uint8_t>(key * 7 + round + i);
        const uint32_t header[4] = {0x1000 + key, round, length, 0};
        check(MID_DISP_Panel_Tool_WRITE(header, block.data(), 1024) == 0, "Panel_Tool_WRITE failed", round);
        uint32_t back[4] = {0x1000 + key, 0, 0, kToolRead};
        std::vector<uint8_t> buffer(1024, 0);
        check(MID_DISP_Panel_Tool_READ(back, buffer.data(), 1024) == 0, "Panel_Tool_READ failed", round);
        check(back[1] == round && back[2] == length && std::memcmp(buffer.data(), block.data(), length) == 0,
              "Panel_Tool_READ gave another block", round);
    }
    return wrong;
}

// One process: its threads start together and run their rounds.
int run_process(unsigned process, int start_gate)
{
    char go;
    if (read(start_gate, &go, 1) < 0)
        return 2;
    std::atomic<unsigned> wrong{0};
    std::barrier together(kThreads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            together.arrive_and_wait();
            wrong += run_thread(process * kThreads + t + 1);
        });
    for (std::thread &t : threads)
        t.join();
    return wrong == 0 ? 0 : 1;
}

class Concurrency : public SimTest {
protected:
    // Each thread keys its values under a display of its own: a TV of 64
    // displays and more, which takes every selector.
    std::vector<std::string> daemon_options() const override { return {"--hardware", "any"}; }
};

TEST_F(Concurrency, EightProcessesOfEightThreadsKeepTheirOwnState)
{
    // The children wait at the gate until all of them are forked: closing
    // its last write end lets them go at once.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (unsigned p = 0; p < kProcesses; ++p)
        children.push_back(spawn([&, p] {
            close(gate[1]);
            return run_process(p, gate[0]);
        }));
    close(gate[1]);
    close(gate[0]);
    std::vector<int> statuses;
    for (pid_t child : children)
        statuses.push_back(wait_child(child));
    for (unsigned p = 0; p < kProcesses; ++p)
        EXPECT_EQ(statuses[p], 0) << "process " << p << " saw wrong answers (their lines are on stderr)";
    // The daemon still serves one more.
    uint32_t hue = 0;
    EXPECT_EQ(MID_DISP_SetHue(5, 999), 0);
    EXPECT_EQ(MID_DISP_GetHue(&hue, 999), 0);
    EXPECT_EQ(hue, 5u);
}

} // namespace
} // namespace dispmw::test
