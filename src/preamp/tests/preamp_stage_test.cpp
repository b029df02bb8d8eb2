#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "core/testing/alloc_counter.h"
#include "preamp/preamp_stage.h"
#include "preamp/supply.h"
#include "stage_fixture.h"

namespace solka {
namespace {

using test::make_stage;
using test::tone;

TEST(PreampStage, OperatingPointMatchesNgspice) {
    if (std::system("command -v ngspice >/dev/null 2>&1") != 0) GTEST_SKIP() << "ngspice is not installed";
    const std::string cmd = std::string("ngspice -b '") + SOLKA_TEST_DATA_DIR + "/preamp_op.cir' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    double v[7] = {};
    bool seen[7] = {};
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        int node = 0;
        double value = 0.0;
        if (std::sscanf(line, "v(%d) = %lf", &node, &value) == 2 && node >= 1 && node <= 6) {
            v[node] = value;
            seen[node] = true;
        }
    }
    pclose(p);
    for (int k = 1; k <= 6; ++k) ASSERT_TRUE(seen[k]) << "ngspice printed no v(" << k << ")";

    // The same circuit: mode 0, a fixed 111 ohm capsule on "60 V / 40 mA";
    // settling charges the capacitors until they carry no current.
    auto stage = make_stage(96000.0f, 5, 4);
    stage->clear_circuit_state();
    stage->settle(PreampDrive::single(111.0));
    for (int k = 1; k <= 6; ++k) EXPECT_NEAR(stage->x[k - 1], v[k], 1e-6) << "node " << k;
}

TEST(PreampStage, SettledStageIsQuietAndScaledByTheLoadDrop) {
    for (uint8_t capsule : {uint8_t{5}, uint8_t{2}}) {
        auto stage = make_stage(96000.0f, capsule, 4);
        const double drop = stage->x[4] - stage->x[3];
        EXPECT_GT(drop, 1.0);
        EXPECT_DOUBLE_EQ(stage->out_gain, 1.0 / drop);
        float peak = 0.0f;
        for (int i = 0; i < 9600; ++i) peak = std::max(peak, std::fabs(stage->process(0.0f)));
        EXPECT_LT(peak, 1e-4f) << "capsule " << int(capsule);
        EXPECT_EQ(stage->fail_total, 0u);
    }
    // A stage supply that leaves less than 1 V across the load: out_gain is exactly 1.
    PreampSettings s;
    s.v_stage = 1.0;
    PreampStage low(48000.0f, s);
    low.set_rate(48000.0f);
    EXPECT_LE(low.x[4] - low.x[3], 1.0);
    EXPECT_EQ(low.out_gain, 1.0);
}

TEST(PreampStage, PushPullRestsWithoutAStep) {
    auto stage = make_stage(96000.0f, 2, 6);
    const auto settled = stage->x;
    for (int i = 0; i < 100; ++i) stage->process(0.0f);
    for (size_t k = 0; k < 6; ++k) EXPECT_NEAR(stage->x[k], settled[k], 1e-6) << "node " << k + 1;
}

// Every capsule on every supply, a full-scale and a +18 dBFS burst: finite
// output and bounded failure counters. Short bursts keep it quick.
class EveryPair : public ::testing::TestWithParam<float> {};

TEST_P(EveryPair, BurstsStayFinite) {
    const float rate = GetParam();
    const float plus_18_db = std::pow(10.0f, 18.0f / 20.0f);
    for (uint8_t capsule = 0; capsule < CAPSULE_COUNT; ++capsule)
        for (uint8_t feed = 0; feed < SUPPLY_COUNT; ++feed) {
            auto stage = make_stage(rate, capsule, feed);
            const size_t burst = static_cast<size_t>(rate / 100);  // 10 ms
            bool finite = true;
            for (float amplitude : {1.0f, plus_18_db}) {
                for (size_t i = 0; i < burst; ++i) finite = finite && std::isfinite(stage->process(tone(i, rate, amplitude)));
                for (size_t i = 0; i < burst / 2; ++i) finite = finite && std::isfinite(stage->process(0.0f));
            }
            EXPECT_TRUE(finite) << "capsule " << int(capsule) << " feed " << int(feed);
            EXPECT_LE(stage->fail_total, burst / 10) << "capsule " << int(capsule) << " feed " << int(feed);
            EXPECT_LE(stage->fail_run, 15u);
            for (double v : stage->x) EXPECT_TRUE(std::isfinite(v));
        }
}

INSTANTIATE_TEST_SUITE_P(Rates, EveryPair, ::testing::Values(48000.0f, 96000.0f, 192000.0f),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

// The fast forms (structure eliminated by hand, and the engine's bound
// elimination) against the plain form that rebuilds the list and eliminates
// the full matrix.
TEST(PreampStage, FastFormsStayWithinAMillionthOfThePlainForm) {
    for (bool hand : {true, false})
        for (uint8_t capsule : {uint8_t{5}, uint8_t{2}, uint8_t{3}}) {
            auto fast = make_stage(96000.0f, capsule, 4);
            auto plain = make_stage(96000.0f, capsule, 4);
            ASSERT_TRUE(fast->hand_elimination);
            fast->hand_elimination = hand;
            plain->plain_solver = true;
            double peak = 0.0, worst = 0.0;
            for (size_t i = 0; i < 9600; ++i) {
                if (i == 4500) {
                    // The pot (smoothed, so its element moves sample by sample)
                    // and the stage supply change without a reset: the fast
                    // forms must rewrite the values they keep between samples.
                    PreampSettings s = plain->settings;
                    s.load_pot = 0.35;
                    s.v_stage = 11.0;
                    fast->set_settings(s);
                    plain->set_settings(s);
                }
                // A tone with a loud burst in the middle.
                const float u = tone(i, 96000.0f, i > 3000 && i < 6000 ? 6.0f : 0.5f);
                const float a = fast->process(u), b = plain->process(u);
                peak = std::max(peak, std::fabs(double(b)));
                worst = std::max(worst, std::fabs(double(a) - double(b)));
            }
            EXPECT_GT(peak, 0.01);
            EXPECT_LE(worst, 1e-6 * peak) << (hand ? "hand" : "bound") << " capsule " << int(capsule)
                                          << " peak " << peak;
        }
}

TEST(PreampStage, FailedStepsHoldTheSolutionAndResettleAfterSixteen) {
    auto stage = make_stage(48000.0f);
    stage->workspace.tolerance = -1.0;  // no solve can converge now
    const auto held = stage->x;
    for (int i = 0; i < 15; ++i) stage->process(0.1f);
    EXPECT_EQ(stage->fail_run, 15u);
    EXPECT_EQ(stage->fail_total, 15u);
    EXPECT_EQ(stage->x, held);  // the previous solution is kept
    stage->process(0.1f);       // the 16th re-settles from zero (and its first step fails too)
    EXPECT_EQ(stage->fail_run, 0u);
    EXPECT_EQ(stage->fail_total, 16u);
    for (double v : stage->x) EXPECT_EQ(v, 0.0);
    stage->workspace.tolerance = 1e-7;
    stage->reset();
    EXPECT_GT(stage->x[4], 1.0);
    EXPECT_TRUE(std::isfinite(stage->process(0.5f)));
}

TEST(PreampStage, SettingsApplyWithoutResetUnlessCapsuleOrFeedChange) {
    auto stage = make_stage(96000.0f);
    for (int i = 0; i < 200; ++i) stage->process(tone(i, 96000.0f, 0.5f));
    const auto x = stage->x;
    PreampSettings s = stage->settings;
    s.level_db = 110.0f;
    s.exponent_scale = 0.5f;
    stage->set_settings(s);
    EXPECT_EQ(stage->x, x);  // no re-settle
    EXPECT_NEAR(stage->input_gain_target, std::pow(10.0f, 16.0f / 20.0f), 1e-5);
    EXPECT_EQ(stage->chamber_a.exponent_scale, 0.5f);
    for (int i = 0; i < 96000 / 2; ++i) stage->process(0.0f);
    EXPECT_EQ(stage->input_gain, stage->input_gain_target);  // smoothed toward it

    s.feed = 0;
    stage->set_settings(s);  // feed change: re-settled at the new supply
    EXPECT_NEAR(stage->x[0], (5.1 + stage->x[1] * 50.0 / 560.0) / (1.0 + 50.0 / 560.0), 1e-4);
    // Out-of-range indices read as 0 instead of indexing past the tables.
    s.capsule = 200;
    s.feed = 99;
    stage->set_settings(s);
    EXPECT_TRUE(std::isfinite(stage->process(0.5f)));
}

TEST(PreampStage, HeavyFeedRestsBelowTenVolts) {
    auto heavy = make_stage(48000.0f, 0, 6);  // 12 V behind 185.7 ohms
    auto light = make_stage(48000.0f, 0, 0);  // 5.1 V behind 610 ohms
    EXPECT_LE(heavy->chamber_a.voltage, 10.0f);
    EXPECT_GT(heavy->chamber_a.heat, light->chamber_a.heat * 2.0f);
}

TEST(PreampStage, ProcessingNeverAllocates) {
    for (uint8_t capsule : {uint8_t{5}, uint8_t{2}}) {
        auto stage = make_stage(96000.0f, capsule, 4);
        PreampSettings other = stage->settings;
        other.feed = 1;
        const uint64_t before = test::allocation_count();
        float sum = 0.0f;
        for (size_t i = 0; i < 4800; ++i) sum += stage->process(tone(i, 96000.0f, i < 2400 ? 1.0f : 8.0f));
        stage->set_settings(other);  // re-settles in place
        stage->reset();
        stage->set_rate(48000.0f);
        EXPECT_EQ(test::allocation_count() - before, 0u) << "capsule " << int(capsule);
        EXPECT_TRUE(std::isfinite(sum));
    }
}


// Two stages stepped by process_pair against two stepped alone, through what
// takes a lane out of the joint solve. Each case sets the pair up and may
// change a stage before sample i (the same change on both copies).
struct PairCase {
    const char* name;
    uint8_t capsule[2], feed[2];
    float (*input)(int lane, size_t i);
    void (*event)(PreampStage& stage, int lane, size_t i);
};

float plain_tones(int lane, size_t i) { return tone(i, 96000.0f, lane == 0 ? 0.5f : 2.0f) * (lane == 0 ? 1.0f : -0.7f); }
float loud_bursts(int lane, size_t i) { return tone(i, 96000.0f, (i / 600) % 2 == 1 ? 8.0f : 0.3f) * (lane + 1); }
float holes(int lane, size_t i) {
    if (lane == 0 && i % 97 == 5) return i % 2 ? std::numeric_limits<float>::infinity() : std::nanf("");
    return tone(i, 96000.0f, 1.0f);
}
void no_event(PreampStage&, int, size_t) {}

const PairCase PAIR_CASES[] = {
    {"different signals", {5, 5}, {4, 4}, plain_tones, no_event},
    {"push-pull beside single", {2, 5}, {4, 4}, plain_tones, no_event},
    {"different capsules and feeds", {3, 0}, {5, 6}, loud_bursts, no_event},
    {"non-finite input on one", {5, 5}, {4, 4}, holes, no_event},
    {"settings on one, then a capsule change", {5, 5}, {4, 4}, plain_tones,
     [](PreampStage& s, int lane, size_t i) {
         PreampSettings next = s.settings;
         if (lane == 0 && i == 1200) {
             next.load_pot = 0.3;
             next.v_stage = 10.0;
             next.level_db = 112.0f;
             s.set_settings(next);  // smoothed, no re-settle
         }
         if (lane == 1 && i == 2400) {
             next.capsule = 2;  // re-settles as push-pull
             s.set_settings(next);
         }
     }},
    {"plain solver and bound form on one", {5, 2}, {4, 4}, plain_tones,
     [](PreampStage& s, int lane, size_t i) {
         if (i == 1000) (lane == 0 ? s.plain_solver : s.hand_elimination) = true;
         if (i == 2000) (lane == 0 ? s.plain_solver : s.hand_elimination) = lane == 1;
         if (lane == 1 && i == 3000) s.hand_elimination = false;
     }},
    {"no convergence on one, past a re-settle", {5, 5}, {4, 4}, plain_tones,
     [](PreampStage& s, int lane, size_t i) {
         if (lane == 0 && i == 1000) s.workspace.tolerance = -1.0;
         if (lane == 0 && i == 1040) s.workspace.tolerance = 1e-7;
     }},
};

TEST(PreampStage, PairGivesEachLaneWhatItGivesAlone) {
    constexpr size_t N = 4800;
    for (const PairCase& c : PAIR_CASES) {
        std::unique_ptr<PreampStage> pair[2], alone[2];
        for (int l = 0; l < 2; ++l) {
            pair[l] = make_stage(96000.0f, c.capsule[l], c.feed[l]);
            alone[l] = make_stage(96000.0f, c.capsule[l], c.feed[l]);
        }
        double peak[2] = {0.0, 0.0}, worst[2] = {0.0, 0.0};
        for (size_t i = 0; i < N; ++i) {
            float u[2], y[2];
            for (int l = 0; l < 2; ++l) {
                c.event(*pair[l], l, i);
                c.event(*alone[l], l, i);
                u[l] = c.input(l, i);
            }
            PreampStage::process_pair(*pair[0], *pair[1], u, y);
            for (int l = 0; l < 2; ++l) {
                const double ref = alone[l]->process(u[l]);
                peak[l] = std::max(peak[l], std::fabs(ref));
                worst[l] = std::max(worst[l], std::fabs(double(y[l]) - ref));
            }
        }
        for (int l = 0; l < 2; ++l) {
            EXPECT_GT(peak[l], 0.01) << c.name << " lane " << l;
            EXPECT_EQ(worst[l], 0.0) << c.name << " lane " << l << ": bit for bit";
            EXPECT_EQ(pair[l]->x, alone[l]->x) << c.name << " lane " << l;
            EXPECT_EQ(pair[l]->fail_total, alone[l]->fail_total) << c.name << " lane " << l;
            EXPECT_EQ(pair[l]->fail_run, alone[l]->fail_run) << c.name << " lane " << l;
            EXPECT_LT(pair[l]->pair_exits, N) << c.name << " lane " << l << ": the joint solve ran";
        }
        // Every case takes a lane out of the joint solve somewhere (a loud
        // passage needs the second attempt or sub-steps, or the case forces it).
        EXPECT_GT(pair[0]->pair_exits + pair[1]->pair_exits, 0u) << c.name;
    }
}

TEST(PreampStage, PairProcessingNeverAllocates) {
    auto left = make_stage(96000.0f, 5, 4), right = make_stage(96000.0f, 2, 4);
    const uint64_t before = test::allocation_count();
    float sum = 0.0f;
    for (size_t i = 0; i < 4800; ++i) {
        const float u[2] = {tone(i, 96000.0f, i < 2400 ? 1.0f : 8.0f), tone(i, 96000.0f, 0.5f)};
        float y[2];
        PreampStage::process_pair(*left, *right, u, y);
        sum += y[0] + y[1];
    }
    EXPECT_EQ(test::allocation_count() - before, 0u);
    EXPECT_TRUE(std::isfinite(sum));
}

}  // namespace
}  // namespace solka
