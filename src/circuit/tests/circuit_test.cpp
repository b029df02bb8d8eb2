#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "circuit/circuit.h"
#include "circuit/fast/binding.h"
#include "circuit/fast/fast_transistor.h"

namespace solka {
namespace {

using E = Element;

Circuit make(size_t n, std::vector<Element> elements) { return Circuit{std::move(elements), n}; }

TEST(Circuit, EmptySystemSolves) {
    Circuit c = make(0, {});
    SolverWorkspace ws(0);
    std::vector<double> x, out;
    assemble_system(c, x, ws);
    EXPECT_TRUE(solve_dense(ws).ok());
    EXPECT_TRUE(solve_circuit(c, x, 60, ws, out).ok());
}

TEST(Circuit, LinearCircuitsSolveExactly) {
    {
        // Conductance to ground fed by a current source: v = i / (g + GMIN).
        Circuit c = make(1, {E::conductance(1, 0, 0.01), E::current_source(1, 0, 0.005)});
        SolverWorkspace ws(1);
        std::vector<double> x{0.3}, out(1);
        ASSERT_TRUE(solve_circuit(c, x, 60, ws, out).ok());
        EXPECT_NEAR(out[0], 0.005 / (0.01 + GMIN), 1e-12);
    }
    {
        // Two nodes joined only by g: the 1 GOhm shunts carry the current.
        const double g = 1e-3, i = 1e-9;
        Circuit c = make(2, {E::conductance(1, 2, g), E::current_source(1, 0, i)});
        SolverWorkspace ws(2);
        std::vector<double> x{0, 0}, out(2);
        ASSERT_TRUE(solve_circuit(c, x, 200, ws, out).ok());
        // v2 = v1 * g / (g + GMIN); (v1 + v2) * GMIN = i.
        const double v1 = i / GMIN / (1.0 + g / (g + GMIN));
        EXPECT_NEAR(out[0], v1, 1e-9);
        EXPECT_NEAR(out[1], v1 * g / (g + GMIN), 1e-9);
    }
}

TEST(Newton, IterationCountsFollowTheStepLimit) {
    // 2 nodes, solution (0.5, 0.25) V: within the 1 V limit, so two iterations.
    Circuit c = make(2, {E::conductance(1, 0, 1.0), E::conductance(1, 2, 1.0), E::conductance(2, 0, 1.0),
                         E::current_source(1, 0, 0.75)});
    SolverWorkspace ws(2);
    std::vector<double> x{0, 0};
    NewtonOutcome o = newton_solve(c, x, 60, 1.0, ws);
    EXPECT_TRUE(o.converged);
    EXPECT_EQ(o.iterations, 2u);

    // One node started 3 V below its solution: 1 V a step, converged in the fourth.
    Circuit one = make(1, {E::conductance(1, 0, 1.0), E::current_source(1, 0, 5.0)});
    SolverWorkspace ws1(1);
    const double v = 5.0 / (1.0 + GMIN);
    std::vector<double> y{v - 3.0};
    std::vector<double> seen;
    for (unsigned limit = 1; limit <= 3; ++limit) {
        std::vector<double> t{v - 3.0};
        newton_solve(one, t, limit, 1.0, ws1);
        seen.push_back(t[0]);
    }
    EXPECT_DOUBLE_EQ(seen[0], v - 2.0);
    EXPECT_DOUBLE_EQ(seen[1], v - 1.0);
    EXPECT_NEAR(seen[2], v, 1e-12);
    o = newton_solve(one, y, 60, 1.0, ws1);
    EXPECT_TRUE(o.converged);
    EXPECT_EQ(o.iterations, 4u);

    // max_iterations = 0: only the second attempt (0.08 V a step) runs, from
    // x_start. Its steps stay at the limit past the ninth iteration, so the
    // damping falls to 0.05 and convergence is declared once 5 % of the
    // remaining distance is below the tolerance.
    std::vector<double> start{v - 3.0}, out(1);
    ASSERT_TRUE(solve_circuit(one, start, 0, ws1, out).ok());
    EXPECT_NEAR(out[0], v, 1e-7 / 0.05);
    EXPECT_EQ(start[0], v - 3.0);
}

TEST(Newton, SecondAttemptConvergesFromStart) {
    // 30 V away: the first attempt (5 iterations, 1 V) stops short; the second
    // (0.08 V steps, damped to 0.05 after its ninth) converges from x_start.
    Circuit one = make(1, {E::conductance(1, 0, 1.0), E::current_source(1, 0, 30.0)});
    SolverWorkspace ws(1);
    std::vector<double> start{0.0}, out(1);
    ASSERT_TRUE(solve_circuit(one, start, 5, ws, out).ok());
    EXPECT_NEAR(out[0], 30.0, 1e-7 / 0.05);
}

TEST(Newton, ErrorTexts) {
    struct Case {
        Circuit circuit;
        const char* text;
    };
    std::vector<Case> cases;
    // A conductance that cancels GMIN leaves the column without a pivot.
    cases.push_back({make(1, {E::conductance(1, 0, -GMIN)}), "singulárna matica v stĺpci 0"});
    cases.push_back({make(2, {E::conductance(1, 0, 1.0), E::conductance(2, 0, -GMIN)}),
                     "singulárna matica v stĺpci 1"});
    // 1000 V away: neither 60 x 1 V nor 800 x 0.08 V gets there.
    cases.push_back({make(1, {E::conductance(1, 0, 1.0), E::current_source(1, 0, 1000.0)}), "NR nekonvergovala"});
    for (auto& c : cases) {
        SolverWorkspace ws(c.circuit.node_count);
        std::vector<double> start(c.circuit.node_count, 0.0), out(c.circuit.node_count);
        auto r = solve_circuit(c.circuit, start, 60, ws, out);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().text(), c.text);
        // The workspace stays usable.
        Circuit ok = make(c.circuit.node_count, {});
        for (size_t k = 1; k <= ok.node_count; ++k) ok.elements.push_back(E::conductance(k, 0, 1.0));
        EXPECT_TRUE(solve_circuit(ok, start, 60, ws, out).ok());
    }
}

TEST(Dense, PivotTieKeepsEarlierRowAndLaterColumnReported) {
    SolverWorkspace ws(2);
    ws.matrix = {1.0, 2.0, -1.0, 3.0};
    ws.rhs = {3.0, 2.0};
    ASSERT_TRUE(solve_dense(ws).ok());
    EXPECT_EQ(ws.matrix[0], 1.0);  // no exchange
    EXPECT_EQ(ws.matrix[1], 2.0);
    EXPECT_NEAR(ws.rhs[0], 1.0, 1e-15);
    EXPECT_NEAR(ws.rhs[1], 1.0, 1e-15);

    // Column 1 empties during elimination: reported as 1.
    ws.matrix = {1.0, 2.0, 2.0, 4.0};
    ws.rhs = {1.0, 1.0};
    auto r = solve_dense(ws);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), 1u);
}

// Transistor stamps against the model equations and a numeric derivative.
struct TransistorFixture {
    Circuit c;
    SolverWorkspace ws{3};
    explicit TransistorFixture(bool npn) : c(make(3, {E::bipolar_transistor(npn, 1, 2, 3, 3.5e-14, 300, 5)})) {}
    std::vector<double> residual(const std::vector<double>& x) {
        assemble_system(c, x, ws);
        std::vector<double> f(3);
        for (size_t i = 0; i < 3; ++i) f[i] = -ws.rhs[i] - GMIN * x[i];
        return f;
    }
};

TEST(Transistor, JacobianIsTheDerivativeOfTheCurrents) {
    for (bool npn : {true, false}) {
        TransistorFixture t(npn);
        const double p = npn ? 1.0 : -1.0;
        std::vector<double> x{p * 3.0, p * 0.65, p * 0.02};  // c, b, e: forward active
        auto f0 = t.residual(x);
        assemble_system(t.c, x, t.ws);
        std::vector<double> jac = t.ws.matrix;
        for (size_t col = 0; col < 3; ++col) {
            auto xp = x, xm = x;
            const double d = 1e-7;
            xp[col] += d;
            xm[col] -= d;
            auto fp = t.residual(xp), fm = t.residual(xm);
            for (size_t row = 0; row < 3; ++row) {
                const double numeric = (fp[row] - fm[row]) / (2 * d) + (row == col ? GMIN : 0.0);
                EXPECT_NEAR(jac[row * 3 + col], numeric, 1e-6 * std::fabs(numeric) + 1e-12)
                    << (npn ? "npn" : "pnp") << " row " << row << " col " << col;
            }
        }
        // Kirchhoff: the three terminal currents sum to zero.
        EXPECT_NEAR(f0[0] + f0[1] + f0[2], 0.0, 1e-15);
        // Ebers-Moll collector current, with v_bc far reverse.
        const double vt = THERMAL_VOLTAGE;
        const double ebe = std::exp(0.63 / vt), ebc = std::exp(-2.35 / vt);
        const double ic = 3.5e-14 * (ebe - ebc) - 3.5e-14 / 5 * (ebc - 1);
        EXPECT_NEAR(f0[0], p * ic, 1e-9 * std::fabs(ic));
    }
}

TEST(Transistor, PnpMirrorsNpn) {
    TransistorFixture n(true), p(false);
    std::vector<double> x{1.2, 0.7, 0.05};
    auto fn = n.residual(x);
    std::vector<double> neg{-1.2, -0.7, -0.05};
    auto fp = p.residual(neg);
    for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(fp[i], -fn[i]);
}

TEST(Transistor, ExponentialContinuesAsStraightLine) {
    // v_be = 2 V: u = 77.4, beyond EXP_LIMIT.
    Circuit c = make(2, {E::bipolar_transistor(true, 1, 2, 0, 3.5e-14, 300, 5)});
    SolverWorkspace ws(2);
    std::vector<double> x{2.0, 2.0};  // v_bc = 0
    assemble_system(c, x, ws);
    const double u = 2.0 / THERMAL_VOLTAGE, e40 = std::exp(40.0);
    const double ebe = e40 * (u - 39.0);
    const double ic = 3.5e-14 * (ebe - 1.0);
    const double ib = 3.5e-14 / 300 * (ebe - 1.0);
    EXPECT_NEAR(-ws.rhs[0], ic + GMIN * 2.0, 1e-12 * ic);
    EXPECT_NEAR(-ws.rhs[1], ib + GMIN * 2.0, 1e-12 * ib);
    EXPECT_TRUE(std::isfinite(ws.rhs[0]));
    // Slope e^40 per unit of u: J[C][B] = g_mf - g_mr - g_mu.
    const double expect = 3.5e-14 * e40 / THERMAL_VOLTAGE - 3.5e-14 / THERMAL_VOLTAGE * (1.0 + 1.0 / 5.0);
    EXPECT_NEAR(ws.matrix[0 * 2 + 1], expect, 1e-12 * expect);
}

// The two-lane exponential of the fast transistor form against libm: 2^(y /
// 256) within one unit in the last place over the junctions' whole range
// (including both sides of each table step's rounding boundary), e^u at 0 below
// the normal doubles, and the fast evaluation equal to the plain one up to
// rounding, on both sides of EXP_LIMIT and for NaN.
TEST(Transistor, FastExponentialWithinOneUlp) {
    using circuit_detail::Double2;
    auto ulps = [](double a, double b) {
        const int64_t ia = std::bit_cast<int64_t>(a), ib = std::bit_cast<int64_t>(b);
        return ia > ib ? ia - ib : ib - ia;
    };
    int64_t worst = 0;
    double worst_at = 0.0;
    const double y_low = -1021.0 * 256.0, y_high = 58.0 * 256.0;
    for (int k = 0; k <= 200000; ++k) {
        const double y0 = y_low + (y_high - y_low) * k / 200000.0;
        const double y1 = std::nextafter(std::floor(y0) + 0.5, k % 2 ? 0.0 : 1e9);
        const Double2 e = circuit_detail::exp2_steps_lanes(Double2{y0, y1});
        for (int lane = 0; lane < 2; ++lane) {
            const double y = lane ? y1 : y0;
            const int64_t d = ulps(e[lane], std::exp2(y / 256.0));
            if (d > worst) worst = d, worst_at = y;
        }
    }
    EXPECT_LE(worst, 1) << "at y = " << worst_at;
    Lexp zero, below;
    circuit_detail::junction_lexp_pair(0.0, -709.0 * THERMAL_VOLTAGE, zero, below);
    EXPECT_EQ(zero.value, 1.0);
    EXPECT_EQ(below.value, 0.0);

    const Element q = E::bipolar_transistor(true, 1, 2, 3, 3.5e-14, 300, 5);
    for (double v_be : {0.0, 0.3, 0.65, 1.03, 2.0, -19.0, 40.0})
        for (double v_bc : {-6.0, 0.4, 1.5}) {
            const TransistorEval a = evaluate_transistor(q, 0.5 - v_bc, 0.5, 0.5 - v_be);
            const TransistorEval b = evaluate_transistor_fast(q, 0.5 - v_bc, 0.5, 0.5 - v_be);
            const double got[] = {b.f_c, b.f_b, b.jc_b, b.jc_c, b.jb_b, b.je_e, b.je_c};
            const double want[] = {a.f_c, a.f_b, a.jc_b, a.jc_c, a.jb_b, a.je_e, a.je_c};
            for (size_t i = 0; i < std::size(got); ++i)
                // Within |u| ulps: u = v / VT as a product differs from the
                // quotient in its last bit, which e^u scales by |u|.
                EXPECT_NEAR(got[i], want[i], 1e-12 * std::fabs(want[i])) << "v_be " << v_be << " v_bc " << v_bc << " #" << i;
        }
    const TransistorEval n = evaluate_transistor_fast(q, 0.0, std::nan(""), 0.0);
    EXPECT_TRUE(std::isnan(n.f_c));
}

// A six-node transistor amplifier, like the preamp's, at two step sizes that
// pivot differently.
Circuit amplifier(double h) {
    return make(6, {
                       E::conductance(1, 0, 0.02), E::current_source(1, 0, 1.2), E::conductance(1, 0, 1e-4 / h),
                       E::current_source(1, 0, 1e-4 / h * 59.0), E::conductance(1, 2, 1.0 / 1370),
                       E::conductance(2, 0, 1.0 / 111), E::conductance(2, 3, 1e-6 / h),
                       E::current_source(2, 3, 1e-6 / h * 4.0), E::conductance(4, 3, 1.0 / 82000),
                       E::bipolar_transistor(true, 4, 3, 6, 3.5e-14, 300, 5), E::conductance(5, 4, 1.0 / 3290),
                       E::conductance(5, 0, 1.0 / 560), E::current_source(5, 0, 13.0 / 560),
                       E::conductance(5, 0, 1e-6 / h), E::current_source(5, 0, 1e-6 / h * 11.0),
                       E::conductance(6, 0, 1.0 / 560), E::conductance(3, 0, 1e-9),
                   });
}

TEST(Binding, BoundSolveMatchesPlainSolve) {
    for (double h : {0.005, 1.0 / 96000, 1.0 / 768000}) {
        Circuit c = amplifier(h);
        CircuitBinding b = bind_circuit(c);
        SolverWorkspace plain(6), bound(6);
        std::vector<double> x{59.0, 4.5, 0.55, 5.0, 11.0, 0.02};
        assemble_system(c, x, plain);
        assemble_system(c, b, x, bound);
        EXPECT_EQ(plain.matrix, bound.matrix);
        EXPECT_EQ(plain.rhs, bound.rhs);
        ASSERT_TRUE(solve_dense(plain).ok());
        ASSERT_TRUE(solve_dense(bound, b).ok());
        EXPECT_EQ(plain.rhs, bound.rhs) << "h " << h;

        std::vector<double> out_plain(6), out_bound(6);
        ASSERT_TRUE(solve_circuit(c, x, 60, plain, out_plain).ok());
        ASSERT_TRUE(solve_circuit(c, b, x, 60, bound, out_bound).ok());
        for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(out_plain[i], out_bound[i], 1e-9) << "h " << h << " node " << i + 1;
    }
}

TEST(CircuitDeath, NodeBeyondCountIsFatal) {
    Circuit c = make(1, {E::conductance(2, 0, 1.0)});
    SolverWorkspace ws(1);
    std::vector<double> x{0.0}, out(1);
    EXPECT_DEATH((void)solve_circuit(c, x, 60, ws, out), "node index");
    std::vector<double> shorter(0);
    Circuit ok = make(1, {E::conductance(1, 0, 1.0)});
    EXPECT_DEATH((void)solve_circuit(ok, x, 60, ws, shorter), "differ");
}

}  // namespace
}  // namespace solka
