// OptoCompressor::process per host sample at 48 kHz, the cost of a knob move
// and of the GAIN pot gliding, and the photocell update alone.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "compressor/opto_compressor.h"
#include "compressor/fast/steps.h"
#include "instruction_counter.h"
#include "test_signals.h"

namespace {

using namespace solka;

constexpr double FS = 48000.0;

// A 1 kHz burst that engages the compressor, 0.25 s on, 0.25 s off.
std::vector<double> tone_burst() {
    std::vector<double> s(48000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = test::burst(FS, i, 1000.0, 5.0, 0.0, 0.25);
    return s;
}

// The circuit steps of one feature level (1, 3 or 4), or the best the processor
// runs for 0; nullptr (and the benchmark skipped) when they are not there.
const TubeSteps* steps_of(benchmark::State& state, int level) {
    const TubeSteps* steps = level == 0 ? &tube_steps() : tube_steps_at_level(level);
    if (steps == nullptr) state.SkipWithError("no steps of that level on this build or processor");
    else state.SetLabel("steps v" + std::to_string(steps->level));
    return steps;
}

void run_signal(benchmark::State& state, const std::vector<double>& signal, SideDriveMode mode, int level = 0) {
    OptoCompressor comp(FS, compressor_settings_from_knobs(2, 6.5, 6, 3, 0, true));
    if (const TubeSteps* steps = steps_of(state, level)) comp.steps = steps;
    else return;
    for (double u : signal) comp.process(u, comp.side_drive(u, mode));  // settle into the signal
    const uint64_t a0 = comp.audio.iterations, s0 = comp.side.iterations;
    const uint64_t af0 = comp.audio.factorisations, sf0 = comp.side.factorisations;
    const uint64_t f0 = comp.audio.pivot_fallbacks + comp.side.pivot_fallbacks;
    size_t i = 0;
    double sink = 0.0;
    for (auto _ : state) {
        const double u = signal[i];
        sink += comp.process(u, comp.side_drive(u, mode));
        if (++i == signal.size()) i = 0;
    }
    benchmark::DoNotOptimize(sink);
    const double n = static_cast<double>(state.iterations());
    state.counters["audio_newton"] = (comp.audio.iterations - a0) / n;
    state.counters["side_newton"] = (comp.side.iterations - s0) / n;
    state.counters["audio_lu"] = (comp.audio.factorisations - af0) / n;
    state.counters["side_lu"] = (comp.side.factorisations - sf0) / n;
    state.counters["forced"] = static_cast<double>(comp.audio.forced + comp.side.forced);
    state.counters["pivot_fallbacks"] = (comp.audio.pivot_fallbacks + comp.side.pivot_fallbacks - f0) / n;
}

void BM_ProcessToneBurst(benchmark::State& state) {
    static const auto signal = tone_burst();
    run_signal(state, signal, SideDriveMode::feedback);
}
BENCHMARK(BM_ProcessToneBurst);

void BM_ProcessMusic(benchmark::State& state) {
    static const auto signal = test::music_like(FS, 2.0, 8.0);
    run_signal(state, signal, SideDriveMode::feedback);
}
BENCHMARK(BM_ProcessMusic);

// The same with the steps of each feature level: what a processor without
// x86-64-v3 gets, and what one with it gets.
void BM_ProcessMusicAtLevel(benchmark::State& state) {
    static const auto signal = test::music_like(FS, 2.0, 8.0);
    run_signal(state, signal, SideDriveMode::feedback, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ProcessMusicAtLevel)->ArgName("level")->Arg(1)->Arg(3)->Arg(4);

// Two channels together (OptoCompressor::process_pair); the time is per
// sample of one channel, half the pair's.
void run_pair(benchmark::State& state, int level) {
    static const auto signal = test::music_like(FS, 2.0, 8.0);
    const CompressorSettings s = compressor_settings_from_knobs(2, 6.5, 6, 3, 0, true);
    OptoCompressor left(FS, s), right(FS, s);
    if (const TubeSteps* steps = steps_of(state, level)) left.steps = steps;
    else return;
    const size_t half = signal.size() / 2;
    auto one = [&](size_t i) {
        const double u[2] = {signal[i], 0.8 * signal[(i + half) % signal.size()]};
        const double d[2] = {left.side_drive(u[0], SideDriveMode::feedback),
                             right.side_drive(u[1], SideDriveMode::feedback)};
        double y[2];
        OptoCompressor::process_pair(left, right, u, d, y);
        return y[0] + y[1];
    };
    for (size_t i = 0; i < signal.size(); ++i) one(i);  // settle into the signal
    const uint64_t a0 = left.audio.iterations, s0 = left.side.iterations;
    const uint64_t af0 = left.audio.factorisations, sf0 = left.side.factorisations;
    const solka::bench::InstructionCounter instructions, cycles(true);
    const int64_t i0 = instructions.read(), c0 = cycles.read();
    size_t i = 0;
    double sink = 0.0;
    for (auto _ : state) {
        sink += one(i);
        if (++i == signal.size()) i = 0;
    }
    const int64_t i1 = instructions.read(), c1 = cycles.read();
    benchmark::DoNotOptimize(sink);
    const double n = static_cast<double>(state.iterations());
    state.counters["audio_newton"] = (left.audio.iterations - a0) / n;
    state.counters["side_newton"] = (left.side.iterations - s0) / n;
    state.counters["audio_lu"] = (left.audio.factorisations - af0) / n;
    state.counters["side_lu"] = (left.side.factorisations - sf0) / n;
    state.counters["per_channel_ns"] =
        benchmark::Counter(n * 2.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Per sample of the pair (both channels).
    if (i0 >= 0 && i1 >= 0) state.counters["instr_per_pair"] = static_cast<double>(i1 - i0) / n;
    if (c0 >= 0 && c1 >= 0) state.counters["cycles_per_pair"] = static_cast<double>(c1 - c0) / n;
}

void BM_ProcessMusicPair(benchmark::State& state) { run_pair(state, 0); }
BENCHMARK(BM_ProcessMusicPair);
void BM_ProcessMusicPairAtLevel(benchmark::State& state) { run_pair(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_ProcessMusicPairAtLevel)->ArgName("level")->Arg(1)->Arg(3)->Arg(4);

void BM_ProcessSilence(benchmark::State& state) {
    static const std::vector<double> signal(4800, 0.0);
    run_signal(state, signal, SideDriveMode::feed_forward);
}
BENCHMARK(BM_ProcessSilence);

// A knob move on both circuits (THRESHOLD and GAIN) followed by the sample
// that refactorises their linear parts.
void BM_KnobChange(benchmark::State& state) {
    const CompressorSettings a = compressor_settings_from_knobs(2, 6.5, 5, 3, 0, true);
    const CompressorSettings b = compressor_settings_from_knobs(2.1, 6.5, 5.1, 3, 0, true);
    OptoCompressor comp(FS, a);
    bool flip = false;
    double sink = 0.0;
    for (auto _ : state) {
        comp.set_settings(flip ? a : b);
        flip = !flip;
        sink += comp.process(0.5, 0.5);
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_KnobChange);

// The photocells alone, as the circuits drive them: each sample's LED voltage
// waits for the previous sample's resistance (a dependency the value does not
// feel), so the figure is the update's latency, which is what the circuits
// wait for. Both channels: side by side (Pair) and one after the other (the
// plain update). LED voltages of a light that swells and ripples.
template <bool PAIR>
void run_photocells(benchmark::State& state) {
    std::vector<double> v[2];
    for (int c = 0; c < 2; ++c) {
        v[c].resize(48000);
        for (size_t i = 0; i < v[c].size(); ++i) {
            const double t = static_cast<double>(i) / FS;
            const double light = 0.3 + (4.0 + c) * (0.5 + 0.5 * std::sin(6.0 * t)) * (1.0 + 0.1 * std::sin(1400.0 * t));
            v[c][i] = Photocell::LED_KNEE + Photocell::LED_SLOPE * std::log(light);
        }
    }
    Photocell a(FS), b(FS);
    a.set_memory(true);
    b.set_memory(true);
    size_t i = 0;
    for (auto _ : state) {
        const double va = v[0][i] + 1e-300 * a.resistance, vb = v[1][i] + 1e-300 * b.resistance;
        if constexpr (PAIR) {
            Photocell::update_pair(a, b, va, vb);
        } else {
            a.update(va, false);
            b.update(vb, false);
        }
        if (++i == v[0].size()) i = 0;
    }
    benchmark::DoNotOptimize(a.resistance + b.resistance);
}
void BM_PhotocellPair(benchmark::State& state) { run_photocells<true>(state); }
BENCHMARK(BM_PhotocellPair);
void BM_PhotocellPlain(benchmark::State& state) { run_photocells<false>(state); }
BENCHMARK(BM_PhotocellPlain);
// The GAIN pot gliding (the chain moves it every sample for a while after each
// move of the knob, and all the time under automation) against the pot held,
// with music, for one channel (channels 1) and a pair (channels 2); times and
// instructions per sample of one channel. The glide sweeps the pot between
// the positions of GAIN 2 and 4 over a tenth of a second.
void BM_GainGlide(benchmark::State& state) {
    static const auto signal = test::music_like(FS, 2.0, 8.0);
    const bool pair = state.range(0) == 2;
    const bool glide = state.range(1) != 0;
    const CompressorSettings s = compressor_settings_from_knobs(2, 6.5, 6, 3, 0, true);
    OptoCompressor left(FS, s), right(FS, s);
    const double low = s.gain_r, high = compressor_settings_from_knobs(4, 6.5, 6, 3, 0, true).gain_r;
    // Both cases set the pot every sample from a table; held, it never moves.
    std::vector<double> pot(9600, low);
    if (glide)
        for (size_t i = 0; i < pot.size(); ++i)
            pot[i] = low + (high - low) * (0.5 - 0.5 * std::cos(2.0 * 3.141592653589793 * i / pot.size()));
    const size_t half = signal.size() / 2;
    auto one = [&](size_t i) {
        const double u[2] = {signal[i], 0.8 * signal[(i + half) % signal.size()]};
        const double d[2] = {left.side_drive(u[0], SideDriveMode::feedback),
                             right.side_drive(u[1], SideDriveMode::feedback)};
        left.set_gain_pot(pot[i % pot.size()]);
        right.set_gain_pot(pot[(i + pot.size() / 2) % pot.size()]);
        if (!pair) return left.process(u[0], d[0]);
        double y[2];
        OptoCompressor::process_pair(left, right, u, d, y);
        return y[0] + y[1];
    };
    for (size_t i = 0; i < signal.size(); ++i) one(i);  // settle into the signal
    const uint64_t r0 = left.audio.refactorisations, a0 = left.audio.iterations, af0 = left.audio.factorisations;
    const solka::bench::InstructionCounter counter;
    const int64_t i0 = counter.read();
    size_t i = 0;
    double sink = 0.0;
    for (auto _ : state) {
        sink += one(i);
        if (++i == signal.size()) i = 0;
    }
    const int64_t i1 = counter.read();
    benchmark::DoNotOptimize(sink);
    const double n = static_cast<double>(state.iterations());
    const double channels = pair ? 2.0 : 1.0;
    state.counters["audio_refactor"] = (left.audio.refactorisations - r0) / n;
    state.counters["audio_newton"] = (left.audio.iterations - a0) / n;
    state.counters["audio_lu"] = (left.audio.factorisations - af0) / n;
    state.counters["per_channel_ns"] =
        benchmark::Counter(n * channels, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (i0 >= 0 && i1 >= 0) state.counters["instr_per_channel"] = static_cast<double>(i1 - i0) / (n * channels);
}
BENCHMARK(BM_GainGlide)->ArgNames({"channels", "glide"})->ArgsProduct({{1, 2}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
