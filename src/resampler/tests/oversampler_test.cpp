#include "resampler/oversampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace solka {
namespace {

const auto unity = [](float v) { return v; };

// Host-rate impulse response of one os setting, the impulse placed at `offset`.
std::vector<float> impulse_response(float fs, int mode, int offset, int length) {
    Oversampler o(fs);
    o.set_mode(mode);
    std::vector<float> out(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) out[static_cast<size_t>(i)] = o.run(i == offset ? 1.0f : 0.0f, unity);
    return out;
}

TEST(ResampleMode, SelectionRowsAndBoundaries) {
    struct Case { float fs; int off, x2, x4, m; };
    const Case cases[] = {
        {44100.0f, 2, 3, 4, 45},   {48000.0f, 2, 3, 4, 45},   {65999.0f, 2, 3, 4, 45},
        {66000.0f, 1, 2, 3, 79},   {96000.0f, 1, 2, 3, 79},   {131999.0f, 1, 2, 3, 79},
        {132000.0f, 0, 1, 2, 181}, {192000.0f, 0, 1, 2, 181}, {384000.0f, 0, 1, 2, 181},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResampleMode::select(c.fs, 0), c.off) << c.fs;
        EXPECT_EQ(ResampleMode::select(c.fs, 1), c.x2) << c.fs;
        EXPECT_EQ(ResampleMode::select(c.fs, 2), c.x4) << c.fs;
        EXPECT_EQ(ResampleMode::select(c.fs, -3), c.off) << "os below 0 reads as OFF";
        EXPECT_EQ(ResampleMode::select(c.fs, 7), c.x4) << "os above 2 reads as 4x";
        EXPECT_EQ(max_latency(c.fs), c.m) << c.fs;
    }
    const float ratios[] = {0.25f, 0.5f, 1.0f, 2.0f, 4.0f};
    const int latencies[] = {181, 79, 0, 39, 45};
    for (int m = 0; m < 5; ++m) {
        EXPECT_EQ(ResampleMode::ratio(m), ratios[m]);
        EXPECT_EQ(ResampleMode::latency(m), latencies[m]);
    }
}

TEST(HalfbandStage, TapsSymmetricAndSumToOne) {
    for (int n : {20, 6}) {
        HalfbandStage s(n);
        double sum = 0.0;
        for (int j = 0; j < 2 * n; ++j) {
            sum += s.taps[static_cast<size_t>(j)];
            EXPECT_EQ(s.taps[static_cast<size_t>(j)], s.taps[static_cast<size_t>(2 * n - 1 - j)]);
        }
        EXPECT_NEAR(sum, 1.0, 1e-6);
        // Largest taps next to the centre, as for a windowed sinc.
        EXPECT_GT(s.taps[static_cast<size_t>(n - 1)], 0.6f);
    }
}

TEST(HalfbandStage, DownSamplingRejectsTheUpperBand) {
    // A tone at 0.375 of the higher rate lies in the stop band of the long stage;
    // one at 0.05 passes with unity gain.
    auto amplitude = [](float freq) {
        HalfbandStage s(20);
        double power = 0.0;
        for (int m = 0; m < 2200; ++m) {
            float a = std::sin(2.0f * std::numbers::pi_v<float> * freq * static_cast<float>(2 * m));
            float b = std::sin(2.0f * std::numbers::pi_v<float> * freq * static_cast<float>(2 * m + 1));
            float y = s.down(a, b);
            if (m >= 200) power += static_cast<double>(y) * y;
        }
        return std::sqrt(2.0 * power / 2000.0);
    };
    EXPECT_NEAR(amplitude(0.05f), 1.0, 1e-3);
    EXPECT_LT(amplitude(0.375f), 1e-3);
}

// The decimator sums its taps in vector-wide partial sums; against the
// filter's sum taken in ascending order in double precision, its output stays
// within a float rounding (1e-6 of the peak), for both stage lengths.
TEST(HalfbandStage, DownSamplingMatchesTheDirectSum) {
    for (int n : {20, 6}) {
        HalfbandStage s(n);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> older, newer;
        double peak = 0.0, worst = 0.0;
        for (int m = 0; m < 3000; ++m) {
            older.push_back(dist(rng));
            newer.push_back(dist(rng));
            const float y = s.down(older.back(), newer.back());
            // The last 2n newer samples against the taps, oldest first, and
            // the older sample n - 1 back through the centre tap.
            double odd = 0.0;
            for (int j = 0; j < 2 * n; ++j) {
                const int at = m - (2 * n - 1) + j;
                if (at >= 0) odd += static_cast<double>(s.taps[static_cast<size_t>(j)]) * newer[static_cast<size_t>(at)];
            }
            const int back = m - (n - 1);
            const double plain = HalfbandStage::centre * ((back >= 0 ? older[static_cast<size_t>(back)] : 0.0) + odd);
            peak = std::max(peak, std::fabs(plain));
            worst = std::max(worst, std::fabs(y - plain));
        }
        EXPECT_LE(worst, 1e-6 * peak) << "n " << n << " worst " << worst << " peak " << peak;
    }
}

// Every os setting of a host rate delays by exactly max_latency(fs), whatever the
// impulse's phase in the group of host samples.
TEST(Oversampler, EveryOsSettingIsDelayedByTheMaximumLatency) {
    for (float fs : {48000.0f, 96000.0f, 192000.0f}) {
        const int m = max_latency(fs);
        for (int os = 0; os < 3; ++os) {
            for (int offset = 0; offset < 4; ++offset) {
                auto h = impulse_response(fs, ResampleMode::select(fs, os), offset, m + 200);
                int peak = 0;
                double moment = 0.0, sum = 0.0;
                for (size_t i = 0; i < h.size(); ++i) {
                    if (std::fabs(h[i]) > std::fabs(h[static_cast<size_t>(peak)])) peak = static_cast<int>(i);
                    moment += static_cast<double>(i) * h[i];
                    sum += h[i];
                }
                EXPECT_EQ(peak - offset, m) << "fs " << fs << " os " << os;
                EXPECT_NEAR(moment / sum - offset, m, 1e-3) << "fs " << fs << " os " << os;
                EXPECT_NEAR(sum, 1.0, 1e-5);
            }
        }
    }
}

TEST(Oversampler, PadLengths) {
    struct Case { float fs; int os, pad; };
    const Case cases[] = {{48000.0f, 0, 45}, {48000.0f, 1, 6},   {48000.0f, 2, 0},  {96000.0f, 0, 0},
                          {96000.0f, 1, 79}, {96000.0f, 2, 40},  {192000.0f, 0, 0}, {192000.0f, 2, 181}};
    for (const auto& c : cases) {
        Oversampler o(c.fs);
        o.set_mode(ResampleMode::select(c.fs, c.os));
        EXPECT_EQ(o.pad_length(), c.pad) << c.fs << " os " << c.os;
    }
    Oversampler built(48000.0f);
    EXPECT_EQ(built.mode(), 3);
    EXPECT_EQ(built.pad_length(), 6);
    built.set_mode(0);  // 181 samples of filter, more than M: no pad at all
    EXPECT_EQ(built.pad_length(), 0);
}

TEST(Oversampler, UnityGainAtDcAndPreampCallsPerSample) {
    // At 192 kHz every mode fits under M = 181.
    const int calls_per_4[] = {1, 2, 4, 8, 16};
    for (int mode = 0; mode < 5; ++mode) {
        Oversampler o(192000.0f);
        o.set_mode(mode);
        int calls = 0;
        auto counting = [&](float v) { ++calls; return v; };
        float y = 0.0f;
        for (int i = 0; i < 800; ++i) y = o.run(1.0f, counting);
        EXPECT_NEAR(y, 1.0f, 1e-6f) << "mode " << mode;
        EXPECT_EQ(calls, 200 * calls_per_4[mode]) << "mode " << mode;
    }
}

TEST(Oversampler, SilentAfterClearAndSetMode) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int mode = 0; mode < 5; ++mode) {
        for (bool use_set_mode : {false, true}) {
            Oversampler o(192000.0f);
            o.set_mode(mode);
            for (int i = 0; i < 500; ++i) o.run(noise(rng), unity);
            if (use_set_mode) o.set_mode(mode); else o.clear();
            for (int i = 0; i < 500; ++i) ASSERT_EQ(o.run(0.0f, unity), 0.0f) << "mode " << mode << " sample " << i;
        }
    }
}

// A preamp with memory and a nonlinearity, one per channel: any change in the
// order or the number of its calls changes what comes out.
struct StatefulPreamp {
    float state = 0.0f;
    float operator()(float v) {
        state = 0.7f * state + std::tanh(1.5f * v);
        return state - 0.3f * v;
    }
};

TEST(Oversampler, PairEqualsRunInEveryModeAndPhase) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // Same modes in step; same modes a phase apart (the right channel one host
    // sample ahead); different modes.
    struct Case {
        int mode_left, mode_right, lead;
    };
    std::vector<Case> cases;
    for (int mode = 0; mode < 5; ++mode) cases.push_back({mode, mode, 0});
    cases.push_back({0, 0, 1});
    cases.push_back({0, 0, 2});
    cases.push_back({1, 1, 1});
    cases.push_back({3, 2, 0});
    cases.push_back({4, 0, 0});
    for (const Case& c : cases) {
        Oversampler pair_os[2] = {Oversampler(192000.0f), Oversampler(192000.0f)};
        Oversampler alone_os[2] = {Oversampler(192000.0f), Oversampler(192000.0f)};
        StatefulPreamp pair_pre[2], alone_pre[2];
        for (int k = 0; k < 2; ++k) {
            pair_os[k].set_mode(k == 0 ? c.mode_left : c.mode_right);
            alone_os[k].set_mode(k == 0 ? c.mode_left : c.mode_right);
        }
        for (int i = 0; i < c.lead; ++i) {
            const float v = noise(rng);
            pair_os[1].run(v, pair_pre[1]);
            alone_os[1].run(v, alone_pre[1]);
        }
        int pair_calls = 0;
        auto pair = [&](const float u[2], float v[2]) {
            ++pair_calls;
            v[0] = pair_pre[0](u[0]);
            v[1] = pair_pre[1](u[1]);
        };
        for (int i = 0; i < 400; ++i) {
            const float x[2] = {noise(rng), noise(rng)};
            float y[2];
            Oversampler::run_pair(pair_os[0], pair_os[1], x, y, pair, pair_pre[0], pair_pre[1]);
            for (int k = 0; k < 2; ++k)
                ASSERT_EQ(y[k], alone_os[k].run(x[k], alone_pre[k]))
                    << "modes " << c.mode_left << "/" << c.mode_right << " lead " << c.lead << " channel " << k
                    << " sample " << i;
        }
        const int calls_per_4[] = {1, 2, 4, 8, 16};
        const bool joint = c.mode_left == c.mode_right && c.lead == 0;
        EXPECT_EQ(pair_calls, joint ? 100 * calls_per_4[c.mode_left] : 0)
            << "modes " << c.mode_left << "/" << c.mode_right << " lead " << c.lead;
    }
}

}  // namespace
}  // namespace solka
