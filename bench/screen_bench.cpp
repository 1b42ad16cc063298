// SPDX-License-Identifier: MIT
// The simulator's compositor: what one 1920x1080 frame costs, so that a live
// view keeps up at 30 frames a second (33 ms a frame; the aim is 10 ms for
// two planes).  Each case draws a new frame counter every iteration, so the
// moving element moves as in a live view.
//
// Usage: screen_bench [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/screen/compose.h"
#include "sim/screen/png.h"
#include "sim/screen/scene.h"

namespace {

using namespace dispmw::sim::screen;

// The main plane full screen with a crop, the sub plane as a picture in
// picture, non-neutral adjustments on both.
Scene two_planes()
{
    Scene s;
    s.background = {41, 240, 110};
    s.video[kMainPlane].source = Window{120, 60, 1680, 960};
    s.video[kSubPlane].state = PlaneState::Open;
    s.video[kSubPlane].display = Window{960, 540, 960, 540};
    s.video[kSubPlane].luma = Luma{10, 20};
    s.picture.brightness = 0x90;
    s.picture.saturation = 1.2;
    s.picture.hue = 10;
    return s;
}

void compose_loop(benchmark::State &state, const Scene &scene)
{
    uint64_t frame_counter = 0;
    for (auto _ : state) {
        Frame f = compose(scene, frame_counter++);
        benchmark::DoNotOptimize(f.rgba.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ComposeTwoPlanes(benchmark::State &state)
{
    compose_loop(state, two_planes());
}
BENCHMARK(BM_ComposeTwoPlanes)->Unit(benchmark::kMillisecond);

// Both planes cover the whole panel: every pixel drawn twice.
void BM_ComposeTwoFullScreenPlanes(benchmark::State &state)
{
    Scene s = two_planes();
    s.video[kSubPlane].display = Window{};
    compose_loop(state, s);
}
BENCHMARK(BM_ComposeTwoFullScreenPlanes)->Unit(benchmark::kMillisecond);

void BM_ComposeTwoPlanesAndOsd(benchmark::State &state)
{
    Scene s = two_planes();
    s.osd.shown = true;
    compose_loop(state, s);
}
BENCHMARK(BM_ComposeTwoPlanesAndOsd)->Unit(benchmark::kMillisecond);

// A setting that changes every frame, as while a slider is dragged.
void BM_ComposeChangingBrightness(benchmark::State &state)
{
    Scene s = two_planes();
    uint64_t frame_counter = 0;
    for (auto _ : state) {
        s.picture.brightness = static_cast<uint8_t>(frame_counter);
        Frame f = compose(s, frame_counter++);
        benchmark::DoNotOptimize(f.rgba.data());
    }
}
BENCHMARK(BM_ComposeChangingBrightness)->Unit(benchmark::kMillisecond);

// What a snapshot or a live view's frame adds: the frame as PNG, in memory.
void BM_EncodePng(benchmark::State &state, PngCompression compression)
{
    const Frame f = compose(two_planes(), 0);
    std::vector<uint8_t> png;
    std::string error;
    for (auto _ : state) {
        if (!encode_png(f, &png, &error, compression)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["bytes"] = static_cast<double>(png.size());
}
BENCHMARK_CAPTURE(BM_EncodePng, small, PngCompression::Small)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodePng, fast, PngCompression::Fast)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
