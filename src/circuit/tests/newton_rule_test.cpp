// The damping rule and the two-attempt protocol, seen from outside: one
// linear node g = 1 S fed by a current source, so each Newton step is the
// whole remaining distance and only the damping and the step limit shape the
// path. The expected counts follow from the rule by hand (see each case).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "circuit/circuit.h"
#include "circuit/fast/binding.h"
#include "circuit/fast/solve_with.h"

namespace solka {
namespace {

using E = Element;

Circuit one_node(double amperes) {
    return Circuit{{E::conductance(1, 0, 1.0), E::current_source(1, 0, amperes)}, 1};
}

struct RuleCase {
    const char* why;
    double distance;  // V, the solution's distance from the start at 0 V
    double limit;     // V
    unsigned max_iterations;
    bool converged;
    unsigned iterations;  // when converged
    unsigned probe;       // iterations after which ...
    double at_probe;      // ... the iterate lies here
};

const RuleCase RULE_CASES[] = {
    {"3 V at 1 V a step: three steps, the fourth is below the tolerance", 3.0, 1.0, 60, true, 4, 2, 2.0},
    // Ten steps of 1 V; the tenth (index 9) does not shrink, so damping 0.6.
    // The eleventh moves 0.6 * 0.4 = 0.24 V, under 30 % of 1 V: damping 0.9,
    // then 1.0 after the next shrink.
    {"10.4 V: damped once at the tenth step, then recovers", 10.4, 1.0, 60, true, 15, 11, 10.24},
    // From the tenth step the damping falls by 0.6 per clipped step to its
    // 0.05 floor; 0.05 * 15 V = 0.75 V is the first step below the limit.
    {"30 V: the damping reaches its floor", 30.0, 1.0, 60, false, 0, 16, 15.75},
    {"30 V at 0.08 V: at the floor the last volts close by 5 % a step", 30.0, 0.08, 800, true, 621, 10, 0.8},
    {"12 V: the floor is reached inside the first attempt", 12.0, 1.0, 60, true, 46, 10, 10.0},
};

TEST(NewtonDamping, FollowsTheIterationIndex) {
    for (const RuleCase& c : RULE_CASES) {
        SCOPED_TRACE(c.why);
        const Circuit circuit = one_node(c.distance);
        SolverWorkspace ws(1);
        const double solution = c.distance / (1.0 + GMIN);
        std::vector<double> x{0.0};
        const NewtonOutcome o = newton_solve(circuit, x, c.max_iterations, c.limit, ws);
        EXPECT_EQ(o.converged, c.converged);
        if (c.converged) {
            EXPECT_EQ(o.iterations, c.iterations);
            // Converged on the damped step: within the tolerance over the damping.
            EXPECT_NEAR(x[0], solution, 1e-7 / 0.05);
        }
        std::vector<double> probe{0.0};
        newton_solve(circuit, probe, c.probe, c.limit, ws);
        EXPECT_NEAR(probe[0], c.at_probe, 1e-6);

        // The hand-eliminated protocol takes the same steps (the first attempt
        // is the one that converges, or both run out the same way).
        unsigned calls = 0;
        const CircuitBinding binding = bind_circuit(circuit);
        std::array<double, 1> start{0.0}, out{};
        auto step = [&](const std::array<double, 1>& v, std::array<double, 1>& dx) {
            ++calls;
            dx[0] = (c.distance - (1.0 + GMIN) * v[0]) / (1.0 + GMIN);
            return true;
        };
        if (c.limit == 1.0) {
            const bool ok = solve_circuit_with<1>(circuit, binding, start, c.max_iterations, ws, out, step).ok();
            if (c.converged) {
                EXPECT_TRUE(ok);
                EXPECT_EQ(calls, c.iterations);
                EXPECT_NEAR(out[0], x[0], 1e-12);
            }
        }
    }
}

// Every form of the entry point: plain, bound, and the hand-eliminated one.
enum class Form { plain, bound, hand };
constexpr Form FORMS[] = {Form::plain, Form::bound, Form::hand};

Result<void, SolveError> solve_in(Form form, const Circuit& c, std::span<const double> start, unsigned iterations,
                                  SolverWorkspace& ws, std::span<double> out) {
    const CircuitBinding b = bind_circuit(c);
    switch (form) {
        case Form::plain: return solve_circuit(c, start, iterations, ws, out);
        case Form::bound: return solve_circuit(c, b, start, iterations, ws, out);
        case Form::hand: break;
    }
    // One node, its own exact step from the assembled system.
    return solve_circuit_with<1>(c, b, start, iterations, ws, out,
                                 [&](const std::array<double, 1>& v, std::array<double, 1>& dx) {
                                     assemble_system(c, v, ws);
                                     if (!solve_dense(ws).ok()) return false;
                                     dx[0] = ws.rhs[0];
                                     return true;
                                 });
}

TEST(NewtonAttempts, SecondAttemptStartsAgainFromTheStart) {
    // 50 V away. The first attempt (60 steps, damped from the tenth) gets
    // within 5 V; continuing from there would converge. From the start, 800
    // steps of at most 0.08 V, damped to 0.05 for the last 1.6 V, end about
    // 0.1 mV short: the solve fails.
    const Circuit c = one_node(50.0);
    for (Form form : FORMS) {
        SolverWorkspace ws(1);
        std::vector<double> start{0.0}, out(1);
        auto r = solve_in(form, c, start, 60, ws, out);
        ASSERT_FALSE(r.ok()) << int(form);
        EXPECT_EQ(r.error().text(), "NR nekonvergovala");
        // The second attempt's last iterate, still short of the solution.
        EXPECT_GT(50.0 - out[0], 1e-5) << int(form);
        // 40 V is reachable from the start.
        ASSERT_TRUE(solve_in(form, one_node(40.0), start, 60, ws, out).ok()) << int(form);
        EXPECT_NEAR(out[0], 40.0, 1e-7 / 0.05);
    }
}

TEST(NewtonAttempts, SingularFirstAttemptMakesNoSecond) {
    // GMIN cancelled; a diode-connected transistor is the only path to ground
    // and a 1 mA sink pulls the node down. The first step (clipped to -1 V)
    // reverse-biases the junction until its slope is below the pivot limit:
    // singular at once. A second attempt would creep down at 0.08 V a step
    // and stop near -0.4 V instead.
    const Circuit c{{E::conductance(1, 0, -GMIN), E::bipolar_transistor(true, 1, 1, 0, 3.5e-14, 300, 5),
                     E::current_source(0, 1, 1e-3)},
                    1};
    for (Form form : {Form::plain, Form::bound}) {
        SolverWorkspace ws(1);
        std::vector<double> start{0.0}, out(1);
        auto r = solve_in(form, c, start, 60, ws, out);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "singulárna matica v stĺpci 0");
        EXPECT_EQ(out[0], -1.0) << int(form);
    }
}

}  // namespace
}  // namespace solka
