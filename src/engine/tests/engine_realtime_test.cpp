// The engine on its real-time path: the right channel on the worker, models
// built in the background and handed over through the slots.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "engine/channel_worker.h"
#include "engine/engine.h"
#include "engine/params.h"
#include "engine/tests/realtime_probe.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace solka {
namespace {

using test::process_stereo;
using test::StereoSource;
using test::SyncPoster;

constexpr double FS = 48000.0;

// One random parameter change of every kind but the model keys, drawn the
// same for every engine it is applied to.
void automate(std::mt19937& rng, PluginParams& a, PluginParams& b) {
    const auto& infos = param_infos();
    std::uniform_int_distribution<size_t> which(0, PARAM_COUNT - 1);
    for (int k = 0; k < 3; ++k) {
        const size_t i = which(rng);
        if (i == param::caps || i == param::feed || i == param::os || i == param::power) {
            continue;
        }
        std::uniform_real_distribution<double> value(infos[i].min, infos[i].max);
        const double v = value(rng);
        a.set(i, v);
        b.set(i, v);
    }
}

void change_model(std::mt19937& rng, PluginParams& a, PluginParams& b) {
    std::uniform_int_distribution<int> caps(0, 9), feed(0, 6), os(0, 2), which(0, 2);
    const int w = which(rng);
    const size_t index = w == 0 ? param::caps : (w == 1 ? param::feed : param::os);
    const double v = w == 0 ? caps(rng) : (w == 1 ? feed(rng) : os(rng));
    a.set(index, v);
    b.set(index, v);
}

// The worker runs each channel's compressor on its own, so it must match one
// thread doing the same bit for bit. One thread stepping both compressors
// together (the default without a worker) solves them in the lanes of one
// register and may round differently: it must stay within 1e-5 of the peak.
TEST(EngineRealtime, WorkerIsBitIdenticalToOneThreadUnderRandomAutomation) {
    auto params_two = std::make_shared<PluginParams>();
    auto params_one = std::make_shared<PluginParams>();
    auto params_paired = std::make_shared<PluginParams>();
    // Synchronous builds: every engine receives its models at the same sample.
    SyncPoster poster_two, poster_one, poster_paired;
    Engine two(params_two, EngineOptions{&poster_two, true, true, ChannelPath::worker});
    Engine one(params_one, EngineOptions{&poster_one, false, false});
    Engine paired(params_paired, EngineOptions{&poster_paired, false, true});
    poster_two.slots = two.slots().get();
    poster_one.slots = one.slots().get();
    poster_paired.slots = paired.slots().get();
    constexpr uint32_t MAX_BLOCK = 256;
    ASSERT_EQ(two.activate(FS, MAX_BLOCK, false), one.activate(FS, MAX_BLOCK, false));
    paired.activate(FS, MAX_BLOCK, false);
    ASSERT_TRUE(two.has_worker());
    ASSERT_FALSE(one.has_worker());
    ASSERT_FALSE(paired.has_worker());

    std::mt19937 rng(2024);
    std::uniform_int_distribution<uint32_t> length(1, MAX_BLOCK);
    StereoSource source;
    std::vector<float> l2(MAX_BLOCK), r2(MAX_BLOCK), l1(MAX_BLOCK), r1(MAX_BLOCK), lp(MAX_BLOCK), rp(MAX_BLOCK);
    constexpr int BLOCKS = 3000;
    int first_difference = -1;
    float peak = 0.0f, paired_deviation = 0.0f, paired_meter_deviation = 0.0f;
#if defined(__SSE__) || defined(__x86_64__)
    // Flush-to-zero and denormals-are-zero, as the plug-in framework sets them
    // around process(): the worker must run the right channel with them too.
    const unsigned saved_csr = _mm_getcsr();
    _mm_setcsr(saved_csr | 0x8040);
#endif
    for (int b = 0; b < BLOCKS && first_difference < 0; ++b) {
        if (b % 4 == 0) {
            automate(rng, *params_two, *params_one);
        }
        if (b % 250 == 100) {
            change_model(rng, *params_two, *params_one);
        }
        for (size_t i = 0; i < PARAM_COUNT; ++i) params_paired->set(i, params_one->get(i));
        // Mostly short blocks, now and then a long one.
        const uint32_t n = b % 32 == 0 ? length(rng) : 1 + length(rng) % 16;
        source.fill(l2.data(), r2.data(), n);
        std::memcpy(l1.data(), l2.data(), n * sizeof(float));
        std::memcpy(r1.data(), r2.data(), n * sizeof(float));
        std::memcpy(lp.data(), l2.data(), n * sizeof(float));
        std::memcpy(rp.data(), r2.data(), n * sizeof(float));
        process_stereo(two, l2.data(), r2.data(), n);
        process_stereo(one, l1.data(), r1.data(), n);
        process_stereo(paired, lp.data(), rp.data(), n);
        if (std::memcmp(l1.data(), l2.data(), n * sizeof(float)) != 0 ||
            std::memcmp(r1.data(), r2.data(), n * sizeof(float)) != 0 || one.meter() != two.meter()) {
            first_difference = b;
        }
        for (uint32_t i = 0; i < n; ++i) {
            peak = std::max({peak, std::fabs(l1[i]), std::fabs(r1[i])});
            paired_deviation = std::max({paired_deviation, std::fabs(lp[i] - l1[i]), std::fabs(rp[i] - r1[i])});
        }
        paired_meter_deviation = std::max(paired_meter_deviation, std::fabs(paired.meter() - one.meter()));
    }
#if defined(__SSE__) || defined(__x86_64__)
    _mm_setcsr(saved_csr);
#endif
    EXPECT_EQ(first_difference, -1);
    ASSERT_GT(peak, 0.01f);
    EXPECT_LE(paired_deviation, 1e-5f * peak);
    EXPECT_LE(paired_meter_deviation, 1e-3f) << "dB";
    // The model changes went through the slots, not only inline.
    EXPECT_GT(poster_two.posts, 0u);
    EXPECT_EQ(poster_two.posts, poster_one.posts);
    EXPECT_EQ(poster_paired.posts, poster_one.posts);
}

// A host calling irregularly: bursts back to back, pauses long enough for the
// worker to give up on the next block and park, one-sample blocks, blocks
// longer than announced (split by the engine), blocks one period apart (the
// worker sleeps timed until shortly before them), and a deactivation right
// after a block (the worker spinning) and after a pause (parked). Each way of
// running the channels must match its one-thread form bit for bit: the
// worker's the channels in turn, the automatic choice whichever form it picked.
TEST(EngineRealtime, IrregularScheduleMatchesOneThreadBitForBit) {
    struct Case {
        ChannelPath path;
        uint32_t max_block;
    };
    const std::array<Case, 2> cases = {{{ChannelPath::worker, 256}, {ChannelPath::automatic, 1024}}};
    for (const Case& c : cases) {
        const bool worker_way = c.path == ChannelPath::worker || Engine::worker_pays(FS, 1, c.max_block);
        auto params_two = std::make_shared<PluginParams>();
        auto params_one = std::make_shared<PluginParams>();
        SyncPoster poster_two, poster_one;
        Engine two(params_two, EngineOptions{&poster_two, true, true, c.path});
        Engine one(params_one, EngineOptions{&poster_one, false, !worker_way});
        poster_two.slots = two.slots().get();
        poster_one.slots = one.slots().get();
        two.activate(FS, c.max_block, false);
        one.activate(FS, c.max_block, false);
        ASSERT_TRUE(two.has_worker());

        StereoSource source;
        std::mt19937 rng(99);
        std::vector<float> l2(2048), r2(2048), l1(2048), r1(2048);
        int first_difference = -1, block = 0;
        auto run = [&](uint32_t n) {
            source.fill(l2.data(), r2.data(), n);
            std::memcpy(l1.data(), l2.data(), n * sizeof(float));
            std::memcpy(r1.data(), r2.data(), n * sizeof(float));
            process_stereo(two, l2.data(), r2.data(), n);
            process_stereo(one, l1.data(), r1.data(), n);
            if (first_difference < 0 && (std::memcmp(l1.data(), l2.data(), n * sizeof(float)) != 0 ||
                                         std::memcmp(r1.data(), r2.data(), n * sizeof(float)) != 0 ||
                                         one.meter() != two.meter())) {
                first_difference = block;
            }
            ++block;
        };
        auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
        auto paced = [&](uint32_t n, int count) {
            for (int i = 0; i < count; ++i) {
                run(n);
                std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<int64_t>(1e9 * n / FS)));
            }
        };
        for (int b = 0; b < 40; ++b) run(c.max_block);   // a burst
        paced(c.max_block, 20);
        pause(c.path == ChannelPath::worker ? 1000 : 50);  // the worker parks
        for (int b = 0; b < 200; ++b) run(1);              // one sample at a time
        automate(rng, *params_two, *params_one);
        run(2000);                                         // longer than announced
        paced(c.max_block / 2, 10);
        params_two->set(param::caps, 3.0);
        params_one->set(param::caps, 3.0);
        for (int b = 0; b < 60; ++b) run(1 + static_cast<uint32_t>(rng() % c.max_block));
        two.deactivate();                                  // right after a block: the worker spins
        one.deactivate();
        two.activate(FS, c.max_block, false);
        one.activate(FS, c.max_block, false);
        paced(c.max_block, 10);
        pause(30);
        two.deactivate();                                  // after a pause: parked
        one.deactivate();
        two.activate(FS, c.max_block, false);
        one.activate(FS, c.max_block, false);
        for (int b = 0; b < 40; ++b) run(c.max_block);

        EXPECT_EQ(first_difference, -1) << "max block " << c.max_block;
        EXPECT_EQ(two.worker()->job_state(), ChannelWorker::idle);
        EXPECT_EQ(two.worker_blocks() > 0, worker_way) << "max block " << c.max_block;
        EXPECT_EQ(poster_two.posts, poster_one.posts);
    }
}

TEST(EngineRealtime, NoAllocationOnTheAudioThreadOrTheWorker) {
    auto params = std::make_shared<PluginParams>();
    Engine engine(params);   // its own background executor and worker
    constexpr uint32_t BLOCK = 16;
    engine.activate(FS, BLOCK, false);
    ASSERT_TRUE(engine.has_worker());
    StereoSource source;
    std::vector<float> l(BLOCK), r(BLOCK);
    std::mt19937 rng(7);
    PluginParams scratch;

    // The counter itself sees an allocation on a marked thread.
    {
        const uint64_t before = test::audio_allocations();
        test::count_allocations_here(true);
        auto probe = std::make_unique<int>(1);
        test::count_allocations_here(false);
        ASSERT_EQ(test::audio_allocations(), before + 1);
    }

    const uint64_t audio_before = test::audio_allocations();
    const uint64_t worker_before = test::worker_allocations();
    test::count_allocations_here(true);
    for (int b = 0; b < 2000; ++b) {
        if (b % 5 == 0) {
            automate(rng, *params, scratch);
        }
        if (b % 150 == 0) {
            change_model(rng, *params, scratch);
        }
        source.fill(l.data(), r.data(), BLOCK);
        process_stereo(engine, l.data(), r.data(), BLOCK);
        (void)engine.meter();
    }
    test::count_allocations_here(false);
    EXPECT_EQ(test::audio_allocations() - audio_before, 0u);
    EXPECT_EQ(test::worker_allocations() - worker_before, 0u);
}

TEST(EngineRealtime, DestroyedCleanlyWhileABuildIsInFlight) {
    for (int round = 0; round < 5; ++round) {
        auto params = std::make_shared<PluginParams>();
        auto engine = std::make_unique<Engine>(params);
        engine->activate(FS, 64, false);
        std::shared_ptr<ModelSlots> slots = engine->slots();
        StereoSource source;
        std::vector<float> l(64), r(64);
        for (int b = 0; b < 8; ++b) {
            source.fill(l.data(), r.data(), 64);
            process_stereo(*engine, l.data(), r.data(), 64);
        }
        // The change posts a request at the end of the next block; the build
        // takes milliseconds, so the engine goes while it runs (or just before
        // it starts, in some rounds).
        params->set(param::caps, (round + 1) % 10);
        source.fill(l.data(), r.data(), 64);
        process_stereo(*engine, l.data(), r.data(), 64);
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        engine.reset();
        // Whatever was delivered is complete and carries the requested key.
        for (auto& slot : *slots) {
            if (slot.box) {
                ASSERT_NE(slot.box->model, nullptr);
                EXPECT_EQ(slot.box->capsule, (round + 1) % 10);
            }
        }
    }
}

}  // namespace
}  // namespace solka
