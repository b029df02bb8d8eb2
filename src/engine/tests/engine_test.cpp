/*
 * Feeds synthetic stereo signals through an engine and compares the result with the input shifted
 * by the latency, with a second engine, or with readings from the channels. One helper makes the
 * signal and another cuts it into blocks and hands back the processed copy, so the same input can
 * serve several engines. Parameters reach an engine through the object it shares with the test and
 * are picked up by later process calls. The last argument of activate picks the mode: with true a
 * model change is adopted inside process and nothing is posted, with false it goes through the
 * poster and the test has to poll for the model.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <numbers>
#include <random>
#include <vector>

#include "core/testing/alloc_counter.h"
#include "engine/channel_chain.h"

namespace solka {
namespace {

using Stereo = std::array<std::vector<float>, 2>;

// Music-like: a few partials with a slow envelope, plus a little noise; the right
// channel a little different from the left.
Stereo music(size_t frames, float level = 0.3f, double fs = 48000.0) {
    Stereo s;
    // The fixed seed makes equal calls return equal samples, so separate engines can be compared
    // exactly. One generator runs through both channels, which gives each its own noise.
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (int c = 0; c < 2; ++c) {
        s[c].resize(frames);
        for (size_t i = 0; i < frames; ++i) {
            double t = static_cast<double>(i) / fs;
            // The envelope swings between 0.2 and 1.0 three times a second, so the compressor sees
            // a level that keeps moving.
            double env = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
            double v = 0.5 * std::sin(2.0 * std::numbers::pi * (220.0 + 3 * c) * t) +
                       0.3 * std::sin(2.0 * std::numbers::pi * 660.0 * t + c) +
                       0.2 * std::sin(2.0 * std::numbers::pi * 1875.0 * t);
            // The level scales the partials but not the noise: at level 0.02 the noise deviation
            // is as large as the level itself.
            s[c][i] = level * static_cast<float>(env * v) + noise(rng);
        }
    }
    return s;
}

// Runs `in` through the engine in blocks of `block` (the last one shorter).
Stereo run(Engine& e, Stereo in, uint32_t block, const Stereo* side = nullptr) {
    // The signal arrives by value and is processed in place, so the caller's copy stays as it was
    // and can be compared with the result.
    const size_t frames = in[0].size();
    for (size_t at = 0; at < frames; at += block) {
        // For 9600 frames in blocks of 512 this gives 18 full blocks and a last one of 384.
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, frames - at));
        float* io[2] = {in[0].data() + at, in[1].data() + at};
        const float* sc[2] = {nullptr, nullptr};
        // The side chain is read at the same offset as the main signal, so it must be at least as
        // long.
        if (side) {
            sc[0] = (*side)[0].data() + at;
            sc[1] = (*side)[1].data() + at;
        }
        e.process(io, 2, side ? sc : nullptr, side ? 2 : 0, n);
    }
    return in;
}

std::shared_ptr<PluginParams> params_with(std::initializer_list<std::pair<size_t, double>> values) {
    auto p = std::make_shared<PluginParams>();
    for (auto [i, v] : values) p->set(i, v);
    return p;
}

// Lag (0..max_lag) of the largest cross-correlation between out and in over [from, to).
int wet_lag(const std::vector<float>& out, const std::vector<float>& in, size_t from, size_t to, int max_lag) {
    // The absolute value lets a wet path of inverted polarity match too, and the strict comparison
    // keeps the smallest lag on a tie. The start of the window must not be below max_lag, or the
    // index into the input would wrap around.
    int best = 0;
    double best_value = -1.0;
    for (int lag = 0; lag <= max_lag; ++lag) {
        double acc = 0.0;
        for (size_t i = from; i < to; ++i) acc += static_cast<double>(out[i]) * in[i - static_cast<size_t>(lag)];
        if (std::fabs(acc) > best_value) {
            best_value = std::fabs(acc);
            best = lag;
        }
    }
    return best;
}

// Refuses each request after counting it, so no model is ever built from one and the engine's own
// side of a change can be observed alone.
struct DroppingPoster final : RebuildPoster {
    bool post(const RebuildRequest&) noexcept override {
        ++posts;
        return false;
    }
    int posts = 0;
};

TEST(Engine, PowerOffSettlesWithinTenMillisecondsToTheDelayedInput) {
    auto p = std::make_shared<PluginParams>();
    Engine e(p);
    ASSERT_EQ(e.activate(48000.0, 64, true), 50u);
    Stereo in = music(9600);
    Stereo head{std::vector<float>(in[0].begin(), in[0].begin() + 4800),
                std::vector<float>(in[1].begin(), in[1].begin() + 4800)};
    Stereo tail{std::vector<float>(in[0].begin() + 4800, in[0].end()),
                std::vector<float>(in[1].begin() + 4800, in[1].end())};
    // The first 100 ms run with the power on and their output is dropped; they put the engine in
    // mid-signal before the switch.
    run(e, head, 64);
    p->set(param::power, 0.0);
    Stereo out = run(e, tail, 64);
    for (int c = 0; c < 2; ++c)
        for (size_t i = 480 + 64; i < out[c].size(); ++i)
            ASSERT_EQ(out[c][i], in[c][4800 + i - 50]) << "channel " << c << " sample " << i;
}

TEST(Engine, MixZeroIsTheDelayedInputExactly) {
    for (double fs : {48000.0, 96000.0}) {
        Engine e(params_with({{param::mix, 0.0}}));
        const uint32_t latency = e.activate(fs, 256, true);
        EXPECT_EQ(e.channel(0)->dry_delay(), latency);
        // The signal is made for 48 kHz at both rates, which does no harm here: only the delay is
        // checked, not the pitch.
        Stereo in = music(4000);
        Stereo out = run(e, in, 256);
        // The delay line starts empty, so the first samples, as many as the latency, must be exact
        // zeros before the input appears.
        for (int c = 0; c < 2; ++c)
            for (size_t i = 0; i < out[c].size(); ++i)
                ASSERT_EQ(out[c][i], i < latency ? 0.0f : in[c][i - latency]) << "fs " << fs << " sample " << i;
    }
}

TEST(Engine, LatencyIsFixedPerRateAndEveryOsKeepsTheWetPathAligned) {
    struct Rate { double fs; uint32_t latency; };
    // The expected latency belongs to the rate alone: each of the three os values must report the
    // same number, even where its own filters would need less or more delay.
    for (Rate r : {Rate{44100.0, 50}, Rate{96000.0, 89}, Rate{192000.0, 201}}) {
        for (int os = 0; os < 3; ++os) {
            Engine e(params_with({{param::os, static_cast<double>(os)}}));
            EXPECT_EQ(e.activate(r.fs, 512, true), r.latency) << r.fs << " os " << os;
            EXPECT_EQ(e.channel(0)->dry_delay(), r.latency);
        }
    }

    // The dry path is delayed by the latency; the wet path must line up with it.
    // White noise: a periodic signal would blur the correlation peak.
    const size_t frames = 9600;
    Stereo in;
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (auto& ch : in) {
        ch.resize(frames);
        for (float& v : ch) v = noise(rng);
    }
    int lags[3];
    for (int os = 0; os < 3; ++os) {
        Engine e(params_with({{param::os, static_cast<double>(os)}, {param::mix, 1.0}}));
        EXPECT_EQ(e.activate(48000.0, 512, true), 50u);
        Stereo out = run(e, in, 512);
        // The window starts after 100 ms to leave out the start-up, and searching up to 120 covers
        // more than twice the expected 50. The wet path may be up to three samples off the
        // latency, but the os settings must agree with each other exactly.
        lags[os] = wet_lag(out[0], in[0], 4800, frames, 120);
        EXPECT_NEAR(lags[os], 50, 3) << "os " << os;
    }
    EXPECT_EQ(lags[0], lags[1]);
    EXPECT_EQ(lags[2], lags[1]);

    // Switching os on a running engine keeps the same alignment.
    auto p = params_with({{param::os, 1.0}, {param::mix, 1.0}});
    Engine e(p);
    e.activate(48000.0, 512, true);
    Stereo first{std::vector<float>(in[0].begin(), in[0].begin() + 2400),
                 std::vector<float>(in[1].begin(), in[1].begin() + 2400)};
    run(e, first, 512);
    // The change comes at frame 2400 and the correlation starts at 4800, which leaves 50 ms for
    // the mute and the fade-in to finish.
    p->set(param::os, 0.0);
    Stereo rest{std::vector<float>(in[0].begin() + 2400, in[0].end()),
                std::vector<float>(in[1].begin() + 2400, in[1].end())};
    Stereo out = run(e, rest, 512);
    // Putting the output back at its original position lets the same window and lags be used as
    // before. The zeros in front are never read, because the window starts later.
    std::vector<float> joined(frames, 0.0f);
    std::copy(out[0].begin(), out[0].end(), joined.begin() + 2400);
    EXPECT_EQ(wet_lag(joined, in[0], 4800, frames, 120), lags[0]);
}

TEST(Engine, LinkPutsTheDeeperGainReductionOnBothChannels) {
    Stereo in = music(9600, 0.6f);
    for (float& v : in[1]) v *= 0.03f;  // right channel 30 dB quieter
    Stereo out[2];
    float gain_left = 0.0f, gain_right = 0.0f;
    for (int link = 0; link < 2; ++link) {
        Engine e(params_with({{param::link, static_cast<double>(link)}, {param::mix, 1.0}}));
        e.activate(48000.0, 512, true);
        out[link] = run(e, in, 512);
        if (link == 0) {
            gain_left = e.channel(0)->gain_buffer()[511];
            gain_right = e.channel(1)->gain_buffer()[511];
            EXPECT_GT(e.meter(), 1.0f);
        }
    }
    // Gains are linear factors, so the smaller one is the deeper reduction. Without a clear gap
    // between them the linked and unlinked runs would sound alike and the checks below would prove
    // nothing.
    ASSERT_LT(gain_left, gain_right * 0.8f) << "the loud channel is reduced more";
    auto rms = [](const std::vector<float>& v) {
        double acc = 0.0;
        for (size_t i = v.size() - 512; i < v.size(); ++i) acc += static_cast<double>(v[i]) * v[i];
        return std::sqrt(acc / 512.0);
    };
    EXPECT_NEAR(rms(out[1][0]), rms(out[0][0]), rms(out[0][0]) * 1e-4) << "the loud channel keeps its own";
    // Linking replaces the quiet channel's own gain by the loud one's, so its level should change
    // by the ratio of the two. With gains of 0.5 and 1.0, for example, it would drop to half its
    // unlinked level.
    EXPECT_NEAR(rms(out[1][1]) / rms(out[0][1]), gain_left / gain_right, 0.03 * gain_left / gain_right);
}

TEST(Engine, TrimMovesAtMostFourUnitsPerSecond) {
    auto p = params_with({{param::trim, 0.0}});
    Engine e(p);
    e.activate(48000.0, 480, true);
    p->set(param::trim, 0.6);
    Stereo in = music(480);
    // The target 0.6 is reached in block 15 (15 x 0.04); block 16 shows that the position then
    // stays there instead of overshooting.
    for (int block = 1; block <= 16; ++block) {
        run(e, in, 480);  // 10 ms a block: 0.04 units
        EXPECT_NEAR(e.trim_position(), std::min(0.04f * static_cast<float>(block), 0.6f), 1e-5f) << block;
    }
    // Compared exactly: the ramp has to land on the target itself, not merely close to it.
    EXPECT_EQ(e.trim_position(), 0.6f) << "there after 0.15 s";
}

TEST(Engine, ExternalSideChainDrivesTheCompressor) {
    // Loud main input with a silent side chain, and a quiet one with a loud side chain.
    Stereo loud = music(9600, 0.6f), quiet = music(9600, 0.02f), silent{std::vector<float>(9600, 0.0f),
                                                                         std::vector<float>(9600, 0.0f)};
    struct Case { const Stereo* main; const Stereo* side; bool ext; bool compresses; };
    // The second and third cases differ only in ext, so the step from less than 1 to more than 3
    // on the meter must come from that switch and not from the signals.
    const Case cases[] = {{&loud, &silent, true, false}, {&quiet, &loud, true, true}, {&quiet, &loud, false, false},
                          {&loud, nullptr, true, false} /* ext on, nothing connected: silence */};
    for (const auto& c : cases) {
        Engine e(params_with({{param::ext, c.ext ? 1.0 : 0.0}}));
        e.activate(48000.0, 512, true);
        run(e, *c.main, 512, c.side);
        if (c.compresses) EXPECT_GT(e.meter(), 3.0f);
        else EXPECT_LT(e.meter(), 1.0f);
    }
}

TEST(Engine, BlockSizeInvariance) {
    const size_t frames = 12288;
    Stereo in = music(frames);
    Stereo reference;
    {
        Engine e(std::make_shared<PluginParams>());
        e.activate(48000.0, 4096, true);
        reference = run(e, in, 512);
    }
    // None of these sizes may change a single bit. 13 does not divide 12288, so that run also ends
    // on an odd block of 3 frames.
    for (uint32_t block : {1u, 13u, 64u, 4096u}) {
        Engine e(std::make_shared<PluginParams>());
        e.activate(48000.0, 4096, true);
        Stereo out = run(e, in, block);
        for (int c = 0; c < 2; ++c)
            for (size_t i = 0; i < frames; ++i) ASSERT_EQ(out[c][i], reference[c][i]) << "block " << block << " sample " << i;
    }
    // A host block longer than announced is split into pieces the buffers were sized for.
    Engine e(std::make_shared<PluginParams>());
    e.activate(48000.0, 512, true);
    // The blocks here are 10000 and 2288 frames, neither a multiple of 512. The reference came
    // from an engine announced with 4096, so the announced size must not affect the samples
    // either.
    Stereo out = run(e, in, 10000);
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < frames; ++i) ASSERT_EQ(out[c][i], reference[c][i]) << "split, sample " << i;
}

TEST(Engine, NoAllocationInsideProcess) {
    // With the worker, and on one thread (both compressors stepped together).
    for (int run = 0; run < 4; ++run) {
        // The four passes cover each pairing: 0 and 1 use the worker, 2 and 3 do not, and the even
        // ones are offline.
        const bool offline = run % 2 == 0;
        const bool use_worker = run < 2;
        auto p = std::make_shared<PluginParams>();
        DroppingPoster poster;
        Engine e(p, EngineOptions{&poster, use_worker, true, ChannelPath::worker});
        e.activate(48000.0, 256, offline);
        ASSERT_EQ(e.has_worker(), use_worker);
        Stereo in = music(256 * 40);
        Stereo side = music(256 * 40, 0.5f);
        // Signals, engine and models exist by now, so the difference taken after the loop belongs
        // to the parameter changes and the process calls.
        const uint64_t allocations_before = test::allocation_count();
        for (int b = 0; b < 40; ++b) {
            switch (b) {
                case 4: p->set(param::thr, 7.0); break;
                case 6: p->set(param::mix, 0.3); break;
                case 8: p->set(param::caps, 8.0); break;  // offline: adopted inline after the fade
                case 12: p->set(param::ext, 1.0); break;
                case 14: p->set(param::trim, 0.2); break;
                case 18: p->set(param::link, 0.0); break;
                case 20: p->set(param::power, 0.0); break;
                case 24: p->set(param::os, 2.0); break;
                default: break;
            }
            // The blocks are passed to process directly, because the helper used elsewhere copies
            // its signal and that copy would be counted.
            float* io[2] = {in[0].data() + b * 256, in[1].data() + b * 256};
            const float* sc[2] = {side[0].data() + b * 256, side[1].data() + b * 256};
            e.process(io, 2, sc, 2, 256);
        }
        EXPECT_EQ(test::allocation_count() - allocations_before, 0u)
            << (offline ? "offline" : "real time") << (use_worker ? ", worker" : ", one thread");
        // The caps and os changes need new models: in real time they must have reached the poster,
        // while offline they are handled without it.
        if (!offline) EXPECT_GT(poster.posts, 0);
        else EXPECT_EQ(poster.posts, 0);
    }
}

TEST(Engine, NonFiniteInputCountsAsSilence) {
    const float inf = std::numeric_limits<float>::infinity();
    Stereo in = music(4800);
    Stereo clean = in;
    for (size_t at : {1000u, 1001u, 2500u, 3333u}) {
        // The reference holds plain zeros exactly where the other input holds a NaN or an
        // infinity. The positions include two neighbouring samples, and at 1001 both channels are
        // NaN.
        for (int c = 0; c < 2; ++c) clean[c][at] = 0.0f;
        in[0][at] = at == 2500 ? -inf : std::numeric_limits<float>::quiet_NaN();
        in[1][at] = at == 1001 ? std::numeric_limits<float>::quiet_NaN() : inf;
    }
    Stereo out[2];
    for (int k = 0; k < 2; ++k) {
        // At half mix both the dry and the wet path are audible, so a bad value surviving in
        // either would show.
        Engine e(params_with({{param::mix, 0.5}}));
        e.activate(48000.0, 256, true);
        out[k] = run(e, k == 0 ? in : clean, 256);
    }
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < in[c].size(); ++i) {
            ASSERT_TRUE(std::isfinite(out[0][c][i])) << i;
            ASSERT_EQ(out[0][c][i], out[1][c][i]) << "recovers at once: sample " << i;
        }
}

TEST(Engine, BlocksTheChainCannotProcess) {
    Engine e(std::make_shared<PluginParams>());
    std::vector<float> l(64, 0.25f), r(64, 0.5f);
    float* io[2] = {l.data(), r.data()};
    e.process(io, 2, nullptr, 0, 64);  // before activation: unchanged
    EXPECT_EQ(l[10], 0.25f);
    // A rate that is zero, negative, NaN or far too high makes activation return 0 and leaves the
    // engine inactive, and process then passes the buffers through untouched.
    for (double bad : {0.0, -48000.0, std::nan(""), 1e9}) {
        EXPECT_EQ(e.activate(bad, 64, true), 0u);
        EXPECT_FALSE(e.is_active());
        e.process(io, 2, nullptr, 0, 64);
        EXPECT_EQ(r[10], 0.5f);
    }
    e.activate(48000.0, 64, true);
    Stereo loud = music(4096, 0.8f);
    // The meter must first stand above zero, or the zero after the empty block would say nothing.
    // The same is done again before the mono block.
    run(e, loud, 64);
    EXPECT_GT(e.meter(), 0.0f);
    e.process(io, 2, nullptr, 0, 0);
    EXPECT_EQ(e.meter(), 0.0f) << "an empty block reads 0 dB";
    run(e, loud, 64);
    e.process(io, 1, nullptr, 0, 64);  // mono main buffer: left alone
    EXPECT_EQ(l[10], 0.25f);
    EXPECT_EQ(e.meter(), 0.0f);
}

TEST(Engine, RequestedResetAppliesTheParametersAtOnce) {
    auto p = std::make_shared<PluginParams>();
    Engine e(p);
    e.activate(48000.0, 64, false);
    p->set(param::caps, 8.0);
    p->set(param::os, 0.0);
    // The reset is requested after the parameters are set and takes effect in the next process
    // call. That block has only 64 samples, too few for the usual mute and fade, so the new model
    // can only have been put in directly, even in real-time mode.
    e.request_reset();
    Stereo in = music(64);
    run(e, in, 64);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(e.channel(c)->active.capsule, 8);
        EXPECT_EQ(e.channel(c)->active_os, 0);
        EXPECT_EQ(e.channel(c)->cross_fade(), 1.0f) << "no fade: the state was loaded before this block";
        EXPECT_FALSE(e.channel(c)->rebuild_pending());
    }
}

TEST(Engine, CapsuleChangeMutesThenFadesInTheBackgroundModel) {
    auto p = params_with({{param::mix, 0.5}});
    Engine e(p);  // its own background executor and worker
    e.activate(48000.0, 512, false);
    Stereo in = music(48000);
    size_t at = 0;
    auto step = [&](uint32_t n) {
        float* io[2] = {in[0].data() + at, in[1].data() + at};
        e.process(io, 2, nullptr, 0, n);
        at += n;
    };
    step(512);
    // Kept only to compare addresses later; they must not be dereferenced once a new model has
    // been adopted.
    const PreampStage* own[2] = {e.channel(0)->preamp.get(), e.channel(1)->preamp.get()};
    p->set(param::caps, 8.0);
    int muted_at = -1;
    // One-sample blocks make the loop counter a count of samples: 5 ms are 240 of them, plus one
    // of tolerance.
    for (int i = 1; i <= 300 && muted_at < 0; ++i) {
        step(1);
        if (e.channel(0)->cross_fade() == 0.0f) muted_at = i;
    }
    EXPECT_GT(muted_at, 0);
    EXPECT_LE(muted_at, 241) << "muted within 5 ms";
    // Let the background deliver; the audio side never waits for it.
    for (int k = 0; k < 400 && e.channel(0)->active.capsule != 8; ++k) {
        // The waiting is in wall time, up to about two seconds, while at most 400 samples of audio
        // pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        step(1);
    }
    for (int c = 0; c < 2; ++c) {
        ChannelChain& ch = *e.channel(c);
        EXPECT_EQ(ch.active.capsule, 8);
        EXPECT_NE(ch.preamp.get(), own[c]) << "the model came from the slot, not an inline re-settle";
        // The slot is shared with the background builder, so its box may be looked at only under
        // the lock. After the adoption a box is still there, marked as consumed.
        std::lock_guard<std::mutex> g((*e.slots())[static_cast<size_t>(c)].lock);
        ASSERT_TRUE((*e.slots())[static_cast<size_t>(c)].box);
        EXPECT_TRUE((*e.slots())[static_cast<size_t>(c)].box->consumed);
    }
    int fade_in = 0;
    while (e.channel(0)->cross_fade() < 1.0f && fade_in < 2000) {
        step(1);
        ++fade_in;
    }
    // 20 ms at 48 kHz are 960 samples. The tolerance of two covers the step that adopted the
    // model, which may already have moved the fade.
    EXPECT_NEAR(fade_in, 960, 2) << "20 ms fade-in";
    EXPECT_EQ(e.channel(1)->cross_fade(), 1.0f);
}

}  // namespace
}  // namespace solka
