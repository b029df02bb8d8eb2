// PreampStage::process per internal sample at 96 kHz (the "2x" rate at
// 48 kHz), and one solve of the stage's six-node circuit.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "preamp/preamp_stage.h"

namespace {

using namespace solka;

constexpr float INTERNAL_RATE = 96000.0f;

// A 1 kHz tone at -6 dBFS, one second long, looped.
const std::vector<float>& tone() {
    static const std::vector<float> t = [] {
        std::vector<float> v(96000);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / INTERNAL_RATE));
        return v;
    }();
    return t;
}

enum class Form { hand, bound, plain };

void process(benchmark::State& state, uint8_t capsule, uint8_t feed, Form form = Form::hand) {
    PreampSettings s;
    s.capsule = capsule;
    s.feed = feed;
    auto stage = std::make_unique<PreampStage>(48000.0f, s);
    stage->set_rate(INTERNAL_RATE);
    stage->plain_solver = form == Form::plain;
    stage->hand_elimination = stage->hand_elimination && form == Form::hand;
    const auto& in = tone();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stage->process(in[i]));
        if (++i == in.size()) i = 0;
    }
    state.counters["fail_total"] = stage->fail_total;
}

// Default pair: "4 FE 560 01" on "60 V / 40 mA".
// The stage's own hand elimination (what runs), the engine's generic bound
// elimination, and the plain form (list rebuilt, full 6x6 elimination).
void BM_process_default(benchmark::State& s) { process(s, 5, 4); }
void BM_process_default_bound(benchmark::State& s) { process(s, 5, 4, Form::bound); }
void BM_process_default_plain(benchmark::State& s) { process(s, 5, 4, Form::plain); }
void BM_process_push_pull(benchmark::State& s) { process(s, 2, 4); }
// The pair that needs the most Newton iterations per sample with this tone
// (3.06 against 2.35 for the default): "Inset No. 16" on "2.8 V / 56 mA".
void BM_process_slowest(benchmark::State& s) { process(s, 3, 5); }
// Every pair, to find the slowest: arg = capsule * 10 + feed.
void BM_process_pair(benchmark::State& s) {
    process(s, static_cast<uint8_t>(s.range(0) / 10), static_cast<uint8_t>(s.range(0) % 10));
}

// Two channels' stages (the default pair unless a capsule is given; the
// right one a little quieter and phase-shifted, as a stereo signal is), one internal sample of both per
// iteration: process_pair, or the two process calls it replaces. The
// "per_channel" counter (seconds per channel and sample) is the figure to compare with BM_process_default.
void two_channels(benchmark::State& state, bool paired, uint8_t capsule = 5) {
    PreampSettings s;
    s.capsule = capsule;
    std::unique_ptr<PreampStage> stage[2] = {std::make_unique<PreampStage>(48000.0f, s),
                                             std::make_unique<PreampStage>(48000.0f, s)};
    for (auto& st : stage) st->set_rate(INTERNAL_RATE);
    const auto& in = tone();
    size_t i = 0, j = in.size() / 7;
    for (auto _ : state) {
        const float u[2] = {in[i], 0.8f * in[j]};
        float y[2];
        if (paired) {
            PreampStage::process_pair(*stage[0], *stage[1], u, y);
        } else {
            y[0] = stage[0]->process(u[0]);
            y[1] = stage[1]->process(u[1]);
        }
        benchmark::DoNotOptimize(y);
        if (++i == in.size()) i = 0;
        if (++j == in.size()) j = 0;
    }
    state.counters["per_channel"] = benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["pair_exits"] = stage[0]->pair_exits + stage[1]->pair_exits;
}
void BM_process_two_paired(benchmark::State& s) { two_channels(s, true); }
void BM_process_two_alone(benchmark::State& s) { two_channels(s, false); }
// Two push-pull stages: four chambers a sample.
void BM_process_two_paired_push_pull(benchmark::State& s) { two_channels(s, true, CAPSULE_PUSH_PULL); }

void solve(benchmark::State& state, bool bound) {
    PreampSettings s;
    auto stage = std::make_unique<PreampStage>(48000.0f, s);
    stage->set_rate(INTERNAL_RATE);
    stage->step_circuit(PreampDrive::single(76.0), 1.0 / INTERNAL_RATE, 0);
    // Start 10 mV off the operating point so Newton does its usual few iterations.
    std::vector<double> start(stage->x.begin(), stage->x.end());
    for (double& v : start) v += 0.01;
    std::vector<double> out(6);
    const Circuit& c = stage->circuit_single;
    for (auto _ : state) {
        auto r = bound ? solve_circuit(c, stage->binding_single, start, 60, stage->workspace, out)
                       : solve_circuit(c, start, 60, stage->workspace, out);
        benchmark::DoNotOptimize(r.ok());
        benchmark::DoNotOptimize(out.data());
    }
}
void BM_solve_circuit_bound(benchmark::State& s) { solve(s, true); }
void BM_solve_circuit_plain(benchmark::State& s) { solve(s, false); }

}  // namespace

BENCHMARK(BM_process_default);
BENCHMARK(BM_process_default_bound);
BENCHMARK(BM_process_default_plain);
BENCHMARK(BM_process_push_pull);
BENCHMARK(BM_process_slowest);
BENCHMARK(BM_process_two_paired);
BENCHMARK(BM_process_two_alone);
BENCHMARK(BM_process_two_paired_push_pull);
BENCHMARK(BM_process_pair)->ArgName("capsule_feed")->Apply([](benchmark::internal::Benchmark* b) {
    for (int capsule = 0; capsule < 10; ++capsule)
        for (int feed = 0; feed < 7; ++feed) b->Arg(capsule * 10 + feed);
});
BENCHMARK(BM_solve_circuit_bound);
BENCHMARK(BM_solve_circuit_plain);
