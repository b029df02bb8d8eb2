// Real-time factor of the whole chain (seconds of stereo audio per second of
// CPU), one thread, default settings, music-like input, 512-sample blocks, at
// 44.1, 48, 96 and 192 kHz for each `os` setting. The "rtf" counter is the figure.
// `chain` steps both channels' preamps and compressors together (the
// one-thread default); `chain_unpaired` runs left then right, each channel's
// stages on their own, to show what the pairing gains. `chain_gain_automation`
// (48 kHz, 2x) moves the GAIN knob every block, so the pot glides all the
// time, against the knob held; its counter is instructions per stereo sample.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "engine/engine.h"
#include "instruction_counter.h"
#include "music.h"

namespace {

constexpr uint32_t BLOCK = 512;

using solka::bench::music;
using solka::bench::NoBuilds;

void run_chain(benchmark::State& state, bool pair_compressors, bool automate_gain = false) {
    const double fs = static_cast<double>(state.range(0));
    const int os = static_cast<int>(state.range(1));
    auto params = std::make_shared<solka::PluginParams>();
    params->set(solka::param::os, os);
    NoBuilds poster;
    solka::Engine engine(params, solka::EngineOptions{&poster, false, pair_compressors});
    engine.activate(fs, BLOCK, false);

    const size_t frames = static_cast<size_t>(fs) * 2;
    const std::vector<float> src[2] = {music(fs, frames, 0), music(fs, frames, 1)};
    std::vector<float> l(BLOCK), r(BLOCK);
    size_t at = 0;
    uint64_t blocks = 0;
    const solka::bench::InstructionCounter counter, cycles(true);
    const int64_t i0 = counter.read(), c0 = cycles.read();
    for (auto _ : state) {
        // GAIN 4 ... 6 and back over two seconds.
        if (automate_gain)
            params->set(solka::param::gain, 5.0 - std::cos(2.0 * std::numbers::pi * (blocks++ % 188) / 188.0));
        if (at + BLOCK > frames) at = 0;
        std::copy_n(src[0].begin() + static_cast<std::ptrdiff_t>(at), BLOCK, l.begin());
        std::copy_n(src[1].begin() + static_cast<std::ptrdiff_t>(at), BLOCK, r.begin());
        float* io[2] = {l.data(), r.data()};
        engine.process(io, 2, nullptr, 0, BLOCK);
        benchmark::DoNotOptimize(l.data());
        at += BLOCK;
    }
    const int64_t i1 = counter.read(), c1 = cycles.read();
    const double frames_run = static_cast<double>(state.iterations()) * BLOCK;
    if (i0 >= 0 && i1 >= 0) state.counters["instr_per_frame"] = static_cast<double>(i1 - i0) / frames_run;
    if (c0 >= 0 && c1 >= 0) state.counters["cycles_per_frame"] = static_cast<double>(c1 - c0) / frames_run;
    // Audio seconds per CPU second.
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * BLOCK / fs,
                                               benchmark::Counter::kIsRate);
    state.SetLabel(os == 0 ? "OFF" : (os == 1 ? "2x" : "4x"));
}

void chain(benchmark::State& state) { run_chain(state, true); }
void chain_unpaired(benchmark::State& state) { run_chain(state, false); }

BENCHMARK(chain)
    ->ArgNames({"fs", "os"})
    ->ArgsProduct({{44100, 48000, 96000, 192000}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);
void chain_gain_automation(benchmark::State& state) { run_chain(state, true, state.range(2) != 0); }

BENCHMARK(chain_gain_automation)
    ->ArgNames({"fs", "os", "moving"})
    ->ArgsProduct({{48000}, {1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);
BENCHMARK(chain_unpaired)
    ->ArgNames({"fs", "os"})
    ->ArgsProduct({{44100, 48000, 96000, 192000}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
