// Block processing times of the engine on its real-time path at 48 kHz: the
// distribution of single-block times (median, 99th and 99.9th percentile,
// maximum) for 64- and 256-sample blocks, with the right channel on the worker
// and with both channels on one thread, steady and while the capsule changes
// every half second (fade-out, background build, hand-over, fade-in); and the
// real-time factor (audio time / processing time) of each.
//
// Counters are in microseconds; "budget_p999" is the 99.9th percentile as a
// share of the block's real-time budget (64 samples: 1.333 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/params.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

using solka::Engine;
using solka::EngineOptions;
using solka::PluginParams;

constexpr double FS = 48000.0;
constexpr double AUDIO_SECONDS = 8.0;
constexpr double PACED_SECONDS = 4.0;   // these take real time

// A music-like stereo test signal, generated once.
std::vector<float> make_signal(std::size_t n, float freq, uint32_t seed) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(static_cast<int32_t>(seed)) * (1.0f / 2147483648.0f);
        const float t = static_cast<float>(i) / static_cast<float>(FS);
        const float envelope = 0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 0.7f * t);
        v[i] = envelope * (0.5f * std::sin(2.0f * 3.14159265f * freq * t) + 0.05f * noise);
    }
    return v;
}

double percentile(std::vector<double> sorted, double q) {
    const std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(i, sorted.size() - 1)];
}

// Args: block size, worker (0/1), capsule change every half second (0/1),
// paced (0/1: blocks back to back, or one block per block period as a host
// calls them, so that the worker parks between blocks when it is idle long
// enough and has to be woken by the operating system).
void BM_EngineBlocks(benchmark::State& state) {
    const auto block = static_cast<uint32_t>(state.range(0));
    const bool worker = state.range(1) != 0;
    const bool changes = state.range(2) != 0;
    const bool paced = state.range(3) != 0;

#if defined(__SSE__) || defined(__x86_64__)
    // The framework runs process() with flush-to-zero and denormals-are-zero.
    const unsigned saved_csr = _mm_getcsr();
    _mm_setcsr(saved_csr | 0x8040);
#endif

    auto params = std::make_shared<PluginParams>();
    Engine engine(params, EngineOptions{nullptr, worker, true, solka::ChannelPath::worker});
    engine.activate(FS, block, false);
    if (worker && !engine.has_worker()) {
        state.SkipWithError("the worker thread could not be started");
        return;
    }

    const auto blocks = static_cast<std::size_t>((paced ? PACED_SECONDS : AUDIO_SECONDS) * FS / block);
    const std::size_t total = blocks * block;
    const std::vector<float> src_l = make_signal(total, 220.0f, 1), src_r = make_signal(total, 331.0f, 2);
    std::vector<float> l(block), r(block);
    float* main[2] = {l.data(), r.data()};

    // Settle the circuits for a quarter second before measuring.
    for (std::size_t b = 0; b < static_cast<std::size_t>(0.25 * FS / block); ++b) {
        std::copy_n(src_l.begin() + static_cast<std::ptrdiff_t>(b * block), block, l.begin());
        std::copy_n(src_r.begin() + static_cast<std::ptrdiff_t>(b * block), block, r.begin());
        engine.process(main, 2, nullptr, 0, block);
    }

    const auto change_every = static_cast<std::size_t>(0.5 * FS / block);
    std::vector<double> times_us;
    times_us.reserve(blocks);
    double total_s = 0.0;
    int capsule = static_cast<int>(params->get(solka::param::caps));
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * block / FS));
    for (auto _ : state) {
        times_us.clear();
        total_s = 0.0;
        auto deadline = std::chrono::steady_clock::now();
        for (std::size_t b = 0; b < blocks; ++b) {
            if (paced) {
                deadline += period;
                std::this_thread::sleep_until(deadline);
            }
            if (changes && b % change_every == change_every / 2) {
                capsule = (capsule + 3) % 10;
                params->set(solka::param::caps, capsule);
            }
            std::copy_n(src_l.begin() + static_cast<std::ptrdiff_t>(b * block), block, l.begin());
            std::copy_n(src_r.begin() + static_cast<std::ptrdiff_t>(b * block), block, r.begin());
            const auto t0 = std::chrono::steady_clock::now();
            engine.process(main, 2, nullptr, 0, block);
            const auto t1 = std::chrono::steady_clock::now();
            const double s = std::chrono::duration<double>(t1 - t0).count();
            total_s += s;
            times_us.push_back(s * 1e6);
            benchmark::DoNotOptimize(l.data());
        }
    }

#if defined(__SSE__) || defined(__x86_64__)
    _mm_setcsr(saved_csr);
#endif

    std::sort(times_us.begin(), times_us.end());
    const double budget_us = 1e6 * block / FS;
    state.counters["p50_us"] = percentile(times_us, 0.5);
    state.counters["p99_us"] = percentile(times_us, 0.99);
    state.counters["p999_us"] = percentile(times_us, 0.999);
    state.counters["max_us"] = times_us.back();
    state.counters["budget_us"] = budget_us;
    state.counters["budget_p999"] = percentile(times_us, 0.999) / budget_us;
    state.counters["rtf"] = (static_cast<double>(blocks * block) / FS) / total_s;
    state.SetLabel(std::string(worker ? "worker" : "one thread") + (changes ? ", capsule changes" : ", steady") +
                   (paced ? ", paced" : ""));
}

BENCHMARK(BM_EngineBlocks)
    ->ArgNames({"block", "worker", "changes", "paced"})
    ->ArgsProduct({{64, 256}, {1, 0}, {0, 1}, {0}})
    ->Args({64, 1, 0, 1})
    ->Args({64, 0, 0, 1})
    ->Args({256, 1, 0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
