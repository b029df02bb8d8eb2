// The worst block after a state is loaded while the engine runs, at 48 kHz
// with 64- and 512-sample blocks, paced one block per block period as a host
// calls them (so background builds take the time they take in a session).
// Each run loads eight states in turn, half a second apart, each switching
// between two states that differ in what the case names; the counters are in
// microseconds, and "budget_max" is the worst block as a share of the block's
// real-time budget. Wall-clock maxima on a shared machine include the times the
// system took the thread away; the "cpu" counters time the audio thread's own
// work (thread CPU time; with the worker it also counts the audio thread's
// spinning while the worker finishes the right channel, so "one thread" shows
// best what a state load itself costs).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "engine/engine.h"
#include "engine/params.h"
#include "engine/saved_state.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

using solka::Engine;
using solka::PluginParams;
namespace param = solka::param;

constexpr double FS = 48000.0;
constexpr int LOADS = 8;
constexpr double SECONDS_PER_LOAD = 0.5;

enum Case : int64_t { capsule_and_os, capsule_and_supply, knobs_only };

// The two states a case switches between, as saved blobs.
std::vector<uint8_t> state_blob(Case c, bool second) {
    PluginParams p;
    if (second) {
        p.set(param::thr, 7.5);
        p.set(param::ratio, 3.0);
        p.set(param::mix, 0.5);
        p.set(param::trim, 0.3);
        if (c == capsule_and_os) {
            p.set(param::caps, 2.0);
            p.set(param::os, 2.0);
        } else if (c == capsule_and_supply) {
            p.set(param::caps, 8.0);
            p.set(param::feed, 0.0);
        }
    }
    return solka::save_state(p);
}

// What the plug-in's state load does on the main thread.
void load_while_active(const std::vector<uint8_t>& blob, PluginParams& live) {
    PluginParams loaded;
    loaded.set_all(live.snapshot().values);
    if (!solka::load_state(blob, loaded)) return;
    live.set_all(loaded.snapshot().values);
}

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
}

std::vector<float> make_signal(std::size_t n, float freq) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(FS);
        v[i] = 0.4f * std::sin(2.0f * 3.14159265f * freq * t) * (0.6f + 0.4f * std::sin(2.0f * 3.14159265f * t));
    }
    return v;
}

void BM_StateLoadBlocks(benchmark::State& state) {
    const auto block = static_cast<uint32_t>(state.range(0));
    const Case which = static_cast<Case>(state.range(1));
    const bool worker = state.range(2) != 0;
#if defined(__SSE__) || defined(__x86_64__)
    const unsigned saved_csr = _mm_getcsr();
    _mm_setcsr(saved_csr | 0x8040);  // as the plug-in runs process()
#endif
    auto params = std::make_shared<PluginParams>();
    Engine engine(params, solka::EngineOptions{nullptr, worker});
    engine.activate(FS, block, false);
    const std::vector<uint8_t> blobs[2] = {state_blob(which, false), state_blob(which, true)};

    const auto per_load = static_cast<std::size_t>(SECONDS_PER_LOAD * FS / block);
    const std::size_t blocks = per_load * LOADS;
    const std::vector<float> src_l = make_signal(blocks * block, 220.0f), src_r = make_signal(blocks * block, 331.0f);
    std::vector<float> l(block), r(block);
    float* main[2] = {l.data(), r.data()};
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * block / FS));

    double worst_after_load = 0.0, worst_steady = 0.0, sum_after = 0.0;
    double worst_cpu_after_load = 0.0, worst_cpu_steady = 0.0;
    std::size_t after_count = 0;
    for (auto _ : state) {
        auto deadline = std::chrono::steady_clock::now();
        for (std::size_t b = 0; b < blocks; ++b) {
            deadline += period;
            std::this_thread::sleep_until(deadline);
            const bool load_now = b % per_load == per_load / 2;
            if (load_now) load_while_active(blobs[(b / per_load) % 2 == 0 ? 1 : 0], *params);
            std::copy_n(src_l.begin() + static_cast<std::ptrdiff_t>(b * block), block, l.begin());
            std::copy_n(src_r.begin() + static_cast<std::ptrdiff_t>(b * block), block, r.begin());
            const double c0 = thread_cpu_us();
            const auto t0 = std::chrono::steady_clock::now();
            engine.process(main, 2, nullptr, 0, block);
            const auto t1 = std::chrono::steady_clock::now();
            const double cpu = thread_cpu_us() - c0;
            benchmark::DoNotOptimize(l.data());
            const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
            // "After a load": the load's block and the quarter second that follows
            // (fade-out, background build, hand-over, fade-in).
            const std::size_t since = (b % per_load + per_load - per_load / 2) % per_load;
            if (since < per_load / 2) {
                worst_after_load = std::max(worst_after_load, us);
                worst_cpu_after_load = std::max(worst_cpu_after_load, cpu);
                sum_after += us;
                ++after_count;
            } else {
                worst_steady = std::max(worst_steady, us);
                worst_cpu_steady = std::max(worst_cpu_steady, cpu);
            }
        }
    }
#if defined(__SSE__) || defined(__x86_64__)
    _mm_setcsr(saved_csr);
#endif
    const double budget_us = 1e6 * block / FS;
    state.counters["max_after_load_us"] = worst_after_load;
    state.counters["mean_after_load_us"] = after_count ? sum_after / static_cast<double>(after_count) : 0.0;
    state.counters["max_steady_us"] = worst_steady;
    state.counters["cpu_max_after_load_us"] = worst_cpu_after_load;
    state.counters["cpu_max_steady_us"] = worst_cpu_steady;
    state.counters["cpu_budget_max"] = worst_cpu_after_load / (1e6 * block / FS);
    state.counters["budget_us"] = budget_us;
    state.counters["budget_max"] = worst_after_load / budget_us;
    state.SetLabel(std::string(which == capsule_and_os       ? "capsule and os"
                               : which == capsule_and_supply ? "capsule and supply"
                                                             : "knobs only") +
                   (worker ? ", worker" : ", one thread"));
}

BENCHMARK(BM_StateLoadBlocks)
    ->ArgNames({"block", "case", "worker"})
    ->ArgsProduct({{64, 512}, {capsule_and_os, capsule_and_supply, knobs_only}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
