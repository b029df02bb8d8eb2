// Stress of the real-time path, meant to run under ThreadSanitizer: the host
// changes capsule, supply and oversampling every few blocks for tens of
// thousands of blocks while an editor thread reads the meter and writes
// parameters (now and then a whole state, as a state load does), the background executor builds models and the worker runs the
// right channel. Nothing may race, allocate on the audio thread or the
// worker, or be left behind when the engine goes.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/channel_chain.h"
#include "engine/engine.h"
#include "engine/params.h"
#include "engine/tests/realtime_probe.h"

#if defined(__SANITIZE_THREAD__)
#define SOLKA_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SOLKA_UNDER_TSAN 1
#endif
#endif

namespace solka {
namespace {

#if defined(SOLKA_UNDER_TSAN)
constexpr bool UNDER_TSAN = true;
#else
constexpr bool UNDER_TSAN = false;
#endif

TEST(EngineStress, ModelChangesUnderConcurrentEditorAndBackground) {
    constexpr double FS = 48000.0;
    // Under ThreadSanitizer the circuits run some 25 times slower: blocks of
    // one sample keep the run short and still give every block its hand-overs
    // (worker job, post, try-locks).
    constexpr uint32_t MAX_BLOCK = UNDER_TSAN ? 1 : 16;
    constexpr int BLOCKS = 20000;

    auto params = std::make_shared<PluginParams>();
    auto engine = std::make_unique<Engine>(params);
    engine->activate(FS, MAX_BLOCK, false);
    ASSERT_TRUE(engine->has_worker());
    std::shared_ptr<ModelSlots> slots = engine->slots();

    std::atomic<bool> done{false};
    std::atomic<uint64_t> meter_reads{0};
    std::thread editor([&] {
        std::mt19937 rng(99);
        std::uniform_real_distribution<double> knob(0.0, 10.0), unit(0.0, 1.0);
        const size_t knobs[] = {param::thr, param::ratio, param::time, param::gain};
        while (!done.load(std::memory_order_relaxed)) {
            const float m = engine->meter();
            EXPECT_TRUE(std::isfinite(m) && m >= 0.0f);
            meter_reads.fetch_add(1, std::memory_order_relaxed);
            params->set(knobs[rng() % 4], knob(rng));
            params->set(param::mix, unit(rng));
            params->set(param::link, static_cast<double>(rng() % 2));
            if (rng() % 16 == 0) {
                // The model fields stay as the audio loop set them, so its cycles can complete.
                std::array<double, PARAM_COUNT> state = params->snapshot().values;
                state[param::thr] = knob(rng);
                state[param::ratio] = knob(rng);
                params->set_all(state);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });

    std::mt19937 rng(5);
    test::StereoSource source;
    std::vector<float> l(MAX_BLOCK), r(MAX_BLOCK);
    uint64_t non_finite = 0;
    test::count_allocations_here(true);
    const uint64_t audio_before = test::audio_allocations();
    const uint64_t worker_before = test::worker_allocations();
    int next_change = 0;
    int completed_cycles = 0;   // back to full wet level with the requested model
    bool was_steady = true;
    auto play = [&] {
        const uint32_t n = 1 + rng() % MAX_BLOCK;
        source.fill(l.data(), r.data(), n);
        test::process_stereo(*engine, l.data(), r.data(), n);
        for (uint32_t i = 0; i < n; ++i) {
            non_finite += !std::isfinite(l[i]) || !std::isfinite(r[i]);
        }
        const ChannelChain* ch = engine->channel(0);
        const bool steady = ch->cross_fade() == 1.0f && !ch->rebuild_pending();
        completed_cycles += steady && !was_steady;
        was_steady = steady;
    };
    for (int b = 0; b < BLOCKS; ++b) {
        if (b == next_change) {
            switch (rng() % 3) {
                case 0: params->set(param::caps, static_cast<double>(rng() % 10)); break;
                case 1: params->set(param::feed, static_cast<double>(rng() % 7)); break;
                default: params->set(param::os, static_cast<double>(rng() % 3)); break;
            }
            // Mostly a few blocks apart (changes that overtake each other),
            // now and then long enough for a model to arrive and fade in.
            next_change = b + (rng() % 8 == 0 ? 1500 + static_cast<int>(rng() % 1500) : 2 + static_cast<int>(rng() % 6));
        }
        play();
    }
    // A loaded machine (a sanitizer on two cores) may still be building the
    // last model when the blocks run out: play on without changes until it
    // has faded in, within a generous bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (completed_cycles == 0 && std::chrono::steady_clock::now() < deadline) play();
    const uint64_t audio_allocations = test::audio_allocations() - audio_before;
    const uint64_t worker_allocations = test::worker_allocations() - worker_before;
    test::count_allocations_here(false);
    done = true;
    editor.join();

    EXPECT_EQ(audio_allocations, 0u);
    EXPECT_EQ(worker_allocations, 0u);
    EXPECT_EQ(non_finite, 0u);
    EXPECT_GT(meter_reads.load(), 0u);
    EXPECT_GT(completed_cycles, 0);
    RecordProperty("completed_cycles", completed_cycles);
    // The slots were used (and the audio thread's failed try-locks are only
    // counted: it never waits for the lock).
    uint64_t contended = 0;
    for (auto& slot : *slots) {
        contended += slot.contended_tries.load();
        std::lock_guard<std::mutex> hold(slot.lock);
        EXPECT_NE(slot.box, nullptr);
    }
    RecordProperty("contended_try_locks", static_cast<int>(contended));

    // Dropped mid-cycle, with builds possibly in flight: the executor and the
    // worker stop and join (a job left posted would trip the worker's check).
    engine.reset();
}

}  // namespace
}  // namespace solka
