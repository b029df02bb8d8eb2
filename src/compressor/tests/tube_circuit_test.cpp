#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "compressor/compressor_circuits.h"
#include "compressor/opto_compressor.h"
#include "compressor/tube_devices.h"

namespace solka {
namespace {

using C = TubeComponent;

// Input through R into C: the exact companion recursions are easy to write down.
TEST(TubeCircuit, FirstStepIsBackwardEulerThenTrapezoidal) {
    for (SolveMethod method : {SolveMethod::sparse, SolveMethod::reduced, SolveMethod::full}) {
        const double r = 1000.0, cap = 1e-6, fs = 48000.0, h = 1.0 / fs;
        TubeCircuit c = TubeCircuit::compile({C::source(1, r, 1, 0.0), C::capacitor(1, 0, cap)}, 2, fs, {});
        c.method = method;
        ASSERT_TRUE(c.operating_point());
        EXPECT_NEAR(c.v(1), 0.0, 1e-15);
        const uint64_t before = c.iterations;
        ASSERT_TRUE(c.step(1.0));
        EXPECT_EQ(c.iterations - before, 2u);  // linear: the first iteration is never accepted
        // Backward Euler: (1/R + C/h) v1 = u/R. A cached DC matrix would give v1 = 1.
        const double g = 1.0 / r + TUBE_GMIN;
        const double v1 = (1.0 / r) / (g + cap / h);
        EXPECT_NEAR(c.v(1), v1, 1e-12);
        const double i1 = cap / h * v1;
        ASSERT_TRUE(c.step(1.0));
        const double v2 = (1.0 / r + 2 * cap / h * v1 + i1) / (g + 2 * cap / h);
        EXPECT_NEAR(c.v(1), v2, 1e-12);
    }
}

TEST(TubeCircuit, NewtonMovesNoNodeMoreThanTenVolts) {
    TubeCircuit c = TubeCircuit::compile({C::source(1, 1.0, 0, 100.0), C::resistor(1, 2, 1.0), C::resistor(2, 0, 1.0)},
                                         3, 48000.0, {});
    EXPECT_FALSE(c.solve(TubeCircuit::SolveKind::dc, c.h, 1.0, 0.0, 1));
    // The target is (66.7, 33.3) V; the whole step is scaled so the larger move is 10 V.
    EXPECT_NEAR(c.v(1), 10.0, 1e-9);
    EXPECT_NEAR(c.v(2), 5.0, 1e-9);
    EXPECT_TRUE(c.operating_point());
    EXPECT_NEAR(c.v(1), 200.0 / 3.0, 1e-6);
}

TEST(TubeCircuit, DenseLuPivotsAndRefusesSingularMatrices) {
    std::vector<double> a = {0, 2, 1, 1, 1, 0, 2, 0, 1};  // needs a row swap at once
    std::vector<double> b = {5, 3, 3};                    // x = (1, 2, 1)
    std::vector<int> perm(3);
    ASSERT_TRUE(lu_solve(a, b, perm));
    EXPECT_NEAR(b[0], 1.0, 1e-14);
    EXPECT_NEAR(b[1], 2.0, 1e-14);
    EXPECT_NEAR(b[2], 1.0, 1e-14);
    std::vector<double> s = {1, 2, 2, 4};
    std::vector<double> sb = {1, 2};
    std::vector<int> sp(2);
    EXPECT_FALSE(lu_solve(s, sb, sp));
}

TEST(TubeDevices, DerivativesMatchTheCurrents) {
    struct Point {
        double vpk, vgk;
    };
    const Point points[] = {{200, -1.5}, {130, -3.4}, {5, 0.8}, {350, -20}, {0.5, 2.0}};
    for (const TriodeModel& m : {TUBE_A, TUBE_B, TUBE_C}) {
        for (const Point& p : points) {
            const double d = 1e-6;
            const TriodeEval e = triode_eval(m, p.vpk, p.vgk);
            const TriodeEval ep = triode_eval(m, p.vpk + d, p.vgk);
            const TriodeEval eg = triode_eval(m, p.vpk, p.vgk + d);
            EXPECT_NEAR(e.dip_dvpk, (ep.ip - e.ip) / d, 1e-5 * std::fabs(e.dip_dvpk) + 1e-12);
            EXPECT_NEAR(e.dip_dvgk, (eg.ip - e.ip) / d, 1e-5 * std::fabs(e.dip_dvgk) + 1e-12);
            EXPECT_NEAR(e.dig_dvgk, (eg.ig - e.ig) / d, 1e-5 * std::fabs(e.dig_dvgk) + 1e-15);
        }
    }
    // No plate current without plate voltage, none in deep cut-off.
    EXPECT_EQ(triode_eval(TUBE_A, -5.0, 0.0).ip, 0.0);
    EXPECT_LT(triode_eval(TUBE_A, 300.0, -100.0).ip, 1e-12);
}

TEST(TubeDevices, DiodesStayBoundedFarForward) {
    // Exponential diode: straight line above eight slopes, continuous at the joint.
    const DiodeEval at8 = exp_diode_eval(0.001, 1.4638, 0.0309, 1.4638 + 8 * 0.0309);
    EXPECT_NEAR(at8.i, 0.001 * EXP_8, 1e-12);
    const DiodeEval far = exp_diode_eval(0.001, 1.4638, 0.0309, 1000.0);
    EXPECT_TRUE(std::isfinite(far.i));
    EXPECT_NEAR(far.i, 0.001 * EXP_8 * ((1000.0 - 1.4638) / 0.0309 - 7.0), 1e-9 * far.i);
    EXPECT_NEAR(far.di, 0.001 * EXP_8 / 0.0309, 1e-9);
    // Vacuum diode: constant current with zero slope above 0.1157 * 40 - 1.081 V.
    const double i_max = 0.0003265 * std::pow(0.1157 * 40, 1.5);
    for (double v : {3.6, 10.0, 500.0}) {
        const DiodeEval e = vacuum_diode_eval(v);
        EXPECT_NEAR(e.i, i_max, 1e-15);
        EXPECT_EQ(e.di, 0.0);
    }
    EXPECT_LT(vacuum_diode_eval(-5.0).i, 1e-12);
}

// Drives both compressor circuits with a tone burst through the reduced and
// the plain full nodal solve, through a jump of a knob and the photocell, a
// glide of a var_r (a new linear part every sample) and a var_c moved in the
// middle of it.
TEST(TubeCircuit, ReducedSolveMatchesFullNodalSolve) {
    OptoCompressor comp(48000.0, compressor_settings_from_knobs(2, 6.5, 5, 3, 0, true));
    for (TubeCircuit* circuit : {&comp.audio, &comp.side}) {
        // The compressor's circuits bring elimination code compiled for
        // their plans; `walked` walks the same plan at run time.
        EXPECT_NE(circuit->sparse_kernel, nullptr);
        TubeCircuit reduced = *circuit;
        TubeCircuit walked = *circuit;
        walked.sparse_kernel = nullptr;
        TubeCircuit ports = *circuit;
        ports.method = SolveMethod::reduced;
        TubeCircuit full = *circuit;
        full.method = SolveMethod::full;
        ASSERT_TRUE(reduced.operating_point());
        ASSERT_TRUE(walked.operating_point());
        ASSERT_TRUE(ports.operating_point());
        ASSERT_TRUE(full.operating_point());
        double worst = 0.0;
        auto compare = [&] {
            for (uint32_t node = 1; node < reduced.node_count; ++node)
                for (const TubeCircuit* other : {&reduced, &walked, &ports})
                    worst = std::max(worst, std::fabs(other->v(node) - full.v(node)) / (1.0 + std::fabs(full.v(node))));
        };
        compare();
        for (int k = 0; k < 2400; ++k) {
            const double u = (k > 200 && k < 1400 ? 8.0 : 0.3) * std::sin(2 * std::numbers::pi * 1000.0 * k / 48000.0);
            if (k == 1000) {  // a knob and the photocell move on the way
                for (TubeCircuit* c : {&reduced, &walked, &ports, &full}) {
                    c->var_r[2] = 40000.0;
                    c->var_r[1] = 30000.0;
                }
            }
            for (TubeCircuit* c : {&reduced, &walked, &ports, &full}) {
                if (k >= 1600 && k < 2000) c->var_r[2] = 40000.0 - 60.0 * (k - 1600);
                if (k == 1800) c->var_c[0] *= 2.0;
            }
            for (TubeCircuit* c : {&reduced, &walked, &ports, &full}) c->step(u);
            compare();
        }
        // Both stop at the same Newton tolerance; what is left is far below it.
        EXPECT_LT(worst, 1e-7);
        EXPECT_EQ(reduced.forced, 0u);
        EXPECT_EQ(reduced.pivot_fallbacks, 0u);
    }
}

TEST(TubeCircuit, OnlyNonFixedValuesInvalidateTheLinearCache) {
    OptoCompressor comp(48000.0, compressor_settings_from_knobs(2, 6.5, 5, 3, 0, true));
    TubeCircuit& audio = comp.audio;
    TubeCircuit& side = comp.side;
    audio.step(0.0);
    side.step(0.0);
    audio.step(0.0);  // first trapezoidal step: one rebuild after the backward-Euler one
    side.step(0.0);
    const uint64_t a0 = audio.refactorisations, s0 = side.refactorisations;
    audio.step(0.1);
    side.step(0.1);
    EXPECT_EQ(audio.refactorisations, a0);
    EXPECT_EQ(side.refactorisations, s0);

    audio.var_r[AUDIO_PHOTOCELL] = 20000.0;  // in fixed_list
    audio.step(0.1);
    EXPECT_EQ(audio.refactorisations, a0);

    audio.var_r[AUDIO_GAIN_POT] = 50000.0;
    audio.step(0.1);
    EXPECT_EQ(audio.refactorisations, a0 + 1);
    audio.step(0.1);
    EXPECT_EQ(audio.refactorisations, a0 + 1);

    side.var_r[7] = 1e6;
    side.step(0.1);
    EXPECT_EQ(side.refactorisations, s0 + 1);
    side.var_c[0] = 2e-7;
    side.step(0.1);
    EXPECT_EQ(side.refactorisations, s0 + 2);
}

}  // namespace
}  // namespace solka
