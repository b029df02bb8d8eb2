// The preamp's time constants and limits read from outside: step responses
// of the chamber's smoothers and memories, the stage's R0 smoothing and DC
// blocker, the collector load seen in the settled circuit, how deep a failing
// sample is halved, and the damping of a long Newton solve in the paired lanes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

#include "preamp/capsule.h"
#include "preamp/preamp_stage.h"
#include "stage_fixture.h"

namespace solka {
namespace {

using test::make_stage;

// A chamber quantity after n samples of a held input has covered
// 1 - exp(-n / (tau fs)) of its way from where it started to where it goes.
struct StepCase {
    const char* what;
    double tau_s;
    float fs;
    std::function<void(Chamber&)> setup;     // after set_rate
    std::function<float(Chamber&)> sample;   // one update, then the quantity
    double start, end;                        // the quantity before the step and its final value
};

TEST(ChamberTimeConstants, StepResponsesHaveTheirTimeConstants) {
    const double q5 = std::sqrt(chamber_field(5.0f));
    const StepCase cases[] = {
        {"slow field factor, 1.4 s", 1.4, 1000.0f, [](Chamber&) {},
         [](Chamber& c) { c.update(0.0f, 5.0f); return c.field_slow; }, 1.0, q5},
        {"fast field factor, 1.4 ms", 0.0014, 48000.0f, [](Chamber&) {},
         [](Chamber& c) { c.update(0.0f, 5.0f); return c.field_fast; }, 1.0, q5},
        // R held at its 5000 ohm limit: the heat goes to a^2 / 5000.
        {"heat, 1.4 s", 1.4, 1000.0f, [](Chamber& c) { c.r_cold = 1e6f; c.resistance = 5000.0f; },
         [](Chamber& c) { c.update(0.0f, 5.0f); return c.heat; }, 0.0, 25.0 / 5000.0},
        {"drive power, 20 ms", 0.02, 48000.0f, [](Chamber&) {},
         [](Chamber& c) { c.update(0.5f, 1.0f); return c.power; }, 0.0, 0.25},
        {"drive envelope, 0.7 ms", 0.0007, 48000.0f, [](Chamber& c) { c.env_depth = 1.0f; },
         [](Chamber& c) { c.update(0.5f, 1.0f); return c.envelope; }, 0.0, 0.5},
        // One sample at 0.06 displaces only the narrowest cell (half-width
        // 1/32) to 0.06 - 1/32; it then relaxes, unclipped, toward zero.
        {"granule cell memory, 1.4 s", 1.4, 1000.0f, [](Chamber& c) { c.update(0.06f, 1.0f); },
         [](Chamber& c) { c.update(0.0f, 1.0f); return c.cells[0]; }, 0.06 - 1.0 / 32.0, 0.0},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.what);
        Chamber ch;
        ch.r_cold = 111.0f;
        ch.exponent_scale = 1.0f;
        ch.set_rate(c.fs);
        c.setup(ch);
        const int n = static_cast<int>(std::lround(c.tau_s * c.fs));  // about one time constant
        float value = 0.0f;
        for (int i = 0; i < n; ++i) value = c.sample(ch);
        const double remaining = (value - c.end) / (c.start - c.end);
        EXPECT_NEAR(remaining, std::exp(-n / (c.tau_s * c.fs)), 2e-3);
    }
}

// Settings that change without a reset reach the stage through one-pole
// smoothers: after n samples each has covered 1 - exp(-n / (tau fs)).
TEST(PreampStageTime, SmoothersHaveTheirTimeConstants) {
    struct Case {
        const char* what;
        double tau_s;
        void (*change)(PreampSettings&);
        double (*read)(const PreampStage&);
        double (*target)(const PreampStage&);
    };
    const Case cases[] = {
        {"R0 (\"F1\" follows the first shape setting), 50 ms", 0.05, [](PreampSettings& s) { s.shape_a = 0.0f; },
         [](const PreampStage& p) { return double(p.r0); }, [](const PreampStage& p) { return double(p.r0_target); }},
        {"collector-load pot, 30 ms", 0.03, [](PreampSettings& s) { s.load_pot = 0.3; },
         [](const PreampStage& p) { return p.pot; }, [](const PreampStage& p) { return p.pot_target; }},
        {"input gain, 30 ms", 0.03, [](PreampSettings& s) { s.level_db = 110.0f; },
         [](const PreampStage& p) { return double(p.input_gain); },
         [](const PreampStage& p) { return double(p.input_gain_target); }},
    };
    const float fs = 48000.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto stage = make_stage(fs, 1);
        const double from = c.read(*stage);
        PreampSettings s = stage->settings;
        c.change(s);
        stage->set_settings(s);  // no reset: the smoother takes it there
        const double to = c.target(*stage);
        ASSERT_GT(std::fabs(to - from), 1e-3 * std::fabs(to));
        const int n = static_cast<int>(c.tau_s * fs);
        for (int i = 0; i < n; ++i) stage->process(0.0f);
        EXPECT_NEAR((c.read(*stage) - to) / (from - to), std::exp(-n / (c.tau_s * fs)), 1e-3);
        EXPECT_EQ(stage->chamber_a.r_cold, stage->r0);
    }
}

TEST(PreampStageTime, DcBlockerHasItsTenHertzPole) {
    // The blocker is linear: a collector step of 1 V that the blocker has not
    // seen adds coef^k to its k-th output, coef = 1 - 2 pi 10 / fs.
    for (float fs : {48000.0f, 192000.0f}) {
        auto a = make_stage(fs), b = make_stage(fs);
        b->dc_prev -= 1.0;
        const int n = static_cast<int>(fs / 40.0f);
        double ya = 0.0, yb = 0.0;
        for (int k = 0; k <= n; ++k) {
            ya = a->process(0.0f);
            yb = b->process(0.0f);
        }
        const double coef = 1.0 - 2.0 * std::numbers::pi * 10.0 / fs;
        EXPECT_NEAR((yb - ya) / a->out_gain, std::pow(coef, n), 1e-5) << fs;
    }
}

TEST(PreampStageLimits, CollectorLoadIsThePotWithAHundredOhmFloor) {
    struct Case {
        double pot, load;  // ohms
    };
    const Case cases[] = {{0.0, 100.0}, {0.01, 100.0}, {0.5, 2350.0}, {0.7, 3290.0}, {1.0, 4700.0}, {1.5, 4700.0}};
    auto stage = make_stage(48000.0f);
    for (const Case& c : cases) {
        PreampSettings s = stage->settings;
        s.load_pot = c.pot;
        stage->set_settings(s);
        stage->reset();  // takes the pot at once and settles
        // At DC the rail's decoupling carries nothing: the stage supply's
        // current behind its 560 ohms, less what GMIN takes, is the load's.
        const double v4 = stage->x[3], v5 = stage->x[4];
        const double current = (s.v_stage - v5) / 560.0 - GMIN * v5;
        EXPECT_NEAR((v5 - v4) / current, c.load, 1e-6 * c.load) << "pot " << c.pot;
    }
}

TEST(PreampStageLimits, FailingSampleIsHalvedDownToSixteenths) {
    for (bool plain : {false, true}) {
        auto stage = make_stage(48000.0f);
        stage->plain_solver = plain;
        stage->workspace.tolerance = -1.0;  // nothing converges
        stage->process(0.1f);
        EXPECT_EQ(stage->fail_total, 1u);
        // The last step tried was a sixteenth of a sample: its 100 uF supply
        // filter entered as C / h.
        EXPECT_DOUBLE_EQ(stage->circuit_single.elements[2].value[0], 1e-4 / (stage->dt / 16.0)) << plain;
    }
}

TEST(PreampStagePair, DampedSolveMatchesTheSingleAndPlainSolves) {
    // Every stage starts one sample with its supply node 10.4 V off: the
    // first ten Newton steps are held at the 1 V limit, the tenth cuts the
    // damping, and the solve converges in the first attempt.
    auto displaced = [](std::unique_ptr<PreampStage> s) {
        s->x[0] += 10.4;
        s->x_prev = s->x;
        return s;
    };
    std::unique_ptr<PreampStage> pair[2] = {displaced(make_stage(96000.0f, 5)), displaced(make_stage(96000.0f, 2))};
    std::unique_ptr<PreampStage> alone[2] = {displaced(make_stage(96000.0f, 5)), displaced(make_stage(96000.0f, 2))};
    std::unique_ptr<PreampStage> plain[2] = {displaced(make_stage(96000.0f, 5)), displaced(make_stage(96000.0f, 2))};
    const float u[2] = {0.0f, 0.0f};
    float y[2];
    PreampStage::process_pair(*pair[0], *pair[1], u, y);
    for (int l = 0; l < 2; ++l) {
        plain[l]->plain_solver = true;
        alone[l]->process(u[l]);
        plain[l]->process(u[l]);
        EXPECT_EQ(pair[l]->pair_exits, 0u) << "the joint solve took lane " << l;
        EXPECT_EQ(pair[l]->fail_total, 0u);
        for (size_t k = 0; k < 6; ++k) {
            EXPECT_EQ(pair[l]->x[k], alone[l]->x[k]) << "lane " << l << " node " << k + 1;
            // The plain engine takes the same damped steps (up to rounding).
            EXPECT_NEAR(pair[l]->x[k], plain[l]->x[k], 1e-9) << "lane " << l << " node " << k + 1;
        }
    }
}

}  // namespace
}  // namespace solka
