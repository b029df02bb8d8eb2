// The compressor's constants and order of work read from outside: the light
// memory's charge and discharge against the closed form of its law, the
// memory shift's sign, the junction limits of the first Newton step, the
// depth of sub-stepping, the release resistor's floor, and the per-sample
// order (audio circuit, side chain, photocell) written out with the plain
// full nodal solve.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "compressor/compressor_circuits.h"
#include "compressor/opto_compressor.h"
#include "test_signals.h"

namespace solka {
namespace {

using C = TubeComponent;

double v_for_light(double ma) { return 1.4638 + 0.0309 * std::log(ma); }

TEST(LightMemory, ChargesAndDischargesByItsLawAndShiftsTheCurve) {
    // One sample a second, so that hours run quickly. Each case holds a light
    // for an hour from the equilibrium of another.
    struct Case {
        double from_ma, to_ma;
    };
    for (const Case c : {Case{0.5, 20.0}, Case{20.0, 0.0}, Case{2.0, 60.0}}) {
        SCOPED_TRACE(c.to_ma);
        Photocell p(1.0);
        p.set_memory(true);
        p.update(v_for_light(c.from_ma), true);
        p.settle_memory();
        const double m_start = p.memory;
        const double v = c.to_ma > 0.0 ? v_for_light(c.to_ma) : 0.0;  // 0 V: no light to speak of
        for (int k = 0; k < 3600; ++k) p.update(v, false);
        // dM/dt = (1 - M) Lc / 7200 - M / 12600 per second, Lc the light held
        // to 0 ... 40 mA; taken a second at a time.
        const double lc = std::min(std::max(p.light, 0.0), 40.0);
        const double rate = lc / 7200.0 + 1.0 / 12600.0;
        const double m_end = (lc / 7200.0) / rate;
        const double expect = m_end + (m_start - m_end) * std::pow(1.0 - rate, 3600);
        EXPECT_NEAR(p.memory, expect, 1e-9);
        EXPECT_GT(std::fabs(p.memory - m_start), 0.05);  // it moved
        // ln R = the static curve + (m0 + m1 l + m2 l^2) (M - M0), l = ln E
        // clamped to the memory's range.
        const LightMemorySpec& m = LIGHT_MEMORY[0];
        const double l = std::log(std::min(std::max(p.illum, p.cell->e_lo), p.cell->e_hi));
        const double lm = std::min(std::max(l, m.l_lo), m.l_hi);
        const double shift = (m.m0 + m.m1 * lm + m.m2 * lm * lm) * (p.memory - p.memory_ref);
        EXPECT_NEAR(std::log(p.resistance), std::log(p.curve(p.illum)) + shift, 1e-9);
    }
}

TEST(TubeJunctions, FirstNewtonStepStopsAtTheJunctionLimit) {
    // 100 V behind 100 ohms into a diode at 0 V: the Newton target lies far
    // up the diode's curve. The vacuum diode may move 0.5 V past -0.5 V plus
    // what it stood above that (0.5 V); the exponential diode to three
    // slopes past its critical voltage v_knee - 5 slopes.
    struct Case {
        const char* what;
        TubeComponent diode;
        double first;  // the diode voltage after one iteration
    };
    const Case cases[] = {
        {"vacuum diode", C::vacuum_diode(1, 0), 1.0},
        {"exponential diode", C::exp_diode(1, 0, 0.001, 1.4638, 0.0309), 1.4638 - 2 * 0.0309},
    };
    for (const Case& c : cases)
        for (SolveMethod method : {SolveMethod::sparse, SolveMethod::reduced, SolveMethod::full}) {
            TubeCircuit t = TubeCircuit::compile({C::source(1, 100.0, 0, 100.0), c.diode}, 2, 48000.0, {});
            t.method = method;
            EXPECT_FALSE(t.solve(TubeCircuit::SolveKind::dc, t.h, 1.0, 0.0, 1));
            EXPECT_NEAR(t.v(1), c.first, 1e-12) << c.what << " method " << int(method);
        }
}

TEST(TubeSubsteps, AFailingSampleIsSplitIntoSixtyFourths) {
    TubeCircuit t = TubeCircuit::compile({C::source(1, 1000.0, 1, 0.0), C::capacitor(1, 0, 1e-6)}, 2, 48000.0, {});
    t.operating_point();
    t.tolerance = -1.0;  // nothing converges
    t.max_iter = 2;
    EXPECT_FALSE(t.step(1.0));
    EXPECT_EQ(t.forced, 64u);  // every sub-step of the deepest level, accepted unconverged
    EXPECT_TRUE(std::isfinite(t.v(1)));
}

TEST(OptoCompressorLimits, ReleaseResistorHasAOneKilohmFloor) {
    OptoCompressor comp(48000.0, compressor_settings_from_knobs(2, 6.5, 5, 3, 0, true));
    CompressorSettings s = compressor_settings_from_knobs(2, 6.5, 5, 0, 0, true);
    for (const auto& [asked, applied] : {std::pair{0.0, 1000.0}, std::pair{10.0, 1000.0}, std::pair{999.0, 1000.0},
                                        std::pair{1500.0, 1500.0}, std::pair{std::nan(""), 1000.0}}) {
        s.release_r = asked;
        comp.set_settings(s);
        EXPECT_EQ(comp.side.var_r[7], applied) << asked;
    }
}

// The per-sample order, written out: the audio circuit with the photocell of
// the previous sample, the side chain, then the photocell from the LED.
struct PlainOrder {
    OptoCompressor c;
    explicit PlainOrder(const CompressorSettings& s) : c(48000.0, s) {
        c.audio.method = SolveMethod::full;
        c.side.method = SolveMethod::full;
        c.reset();
    }
    double process(double u, double d) {
        c.audio.step(u);
        c.side.step(c.sc_gain * d);
        c.photocell.update(c.side.v(SIDE_LED_NODE), false);
        c.audio.var_r[AUDIO_PHOTOCELL] = c.photocell.resistance;
        return c.audio.v(AUDIO_OUTPUT_NODE);
    }
};

TEST(OptoCompressorOrder, CompiledStepsFollowThePlainOrder) {
    const CompressorSettings s = compressor_settings_from_knobs(2, 6.5, 7, 0, 0, true);
    OptoCompressor one(48000.0, s), left(48000.0, s), right(48000.0, s);
    PlainOrder plain(s), plain_right(s);
    double peak = 0.0, worst = 0.0, moved = 0.0;
    const double r_rest = one.resistance();
    for (size_t i = 0; i < 9600; ++i) {
        // A loud burst: the photocell moves fast during its attack.
        const double u = test::burst(48000.0, i, 1000.0, i > 1000 && i < 6000 ? 4.0 : 0.2, 0.0, 1.0);
        const double ur = -0.5 * u;
        const double y_plain = plain.process(u, u);
        const double y_one = one.process(u, u);
        const double in[2] = {u, ur}, drive[2] = {u, ur};
        double y_pair[2];
        OptoCompressor::process_pair(left, right, in, drive, y_pair);
        const double y_plain_right = plain_right.process(ur, ur);
        peak = std::max(peak, std::fabs(y_plain));
        worst = std::max({worst, std::fabs(y_one - y_plain), std::fabs(y_pair[0] - y_plain),
                          std::fabs(y_pair[1] - y_plain_right)});
        moved = std::max(moved, std::fabs(std::log(plain.c.resistance() / r_rest)));
    }
    EXPECT_GT(moved, 0.5);  // the gain reduction moved by far more than the tolerance
    EXPECT_LT(worst, 1e-6 * peak) << "peak " << peak;
}

}  // namespace
}  // namespace solka
