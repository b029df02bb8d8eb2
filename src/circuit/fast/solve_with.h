#pragma once
// The engine's two-attempt Newton protocol around a caller's own linear step,
// for circuits of a fixed shape whose owner eliminates the structure by hand.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "circuit/circuit.h"
#include "circuit/fast/binding.h"

namespace solka {

namespace circuit_detail {

// One attempt of solve_circuit_with on the iterate x (N voltages in local
// storage). step(x, dx) as there. Returns whether it converged; sets
// fell_back when step could not go on. Never allocates.
template <size_t N, class LinearStep>
[[gnu::always_inline]] inline bool fixed_attempt(std::array<double, N>& x, unsigned iterations, double step_limit,
                                                 double tolerance, LinearStep& step, bool& fell_back) {
    double damping = 1.0;
    double prev_step = std::numeric_limits<double>::infinity();
    for (unsigned it = 0; it < iterations; ++it) {
        std::array<double, N> dx;
        if (!step(x, dx)) {
            fell_back = true;
            return false;
        }
        // Undamped steps within the limit (the usual case, and a branch that
        // predicts) are applied as they are: the damping product and the
        // clamp would give the same numbers, but they would lengthen the
        // chain from one iteration to the next.
        bool as_is = damping == 1.0;
        for (size_t i = 0; i < N; ++i) as_is = as_is && std::fabs(dx[i]) <= step_limit;
        double max_step = 0.0;
        if (as_is) {
            for (size_t i = 0; i < N; ++i) {
                x[i] += dx[i];
                max_step = std::max(max_step, std::fabs(dx[i]));
            }
        } else {
            for (size_t i = 0; i < N; ++i) {
                const double s = std::min(step_limit, std::max(-step_limit, damping * dx[i]));
                x[i] += s;
                max_step = std::max(max_step, std::fabs(s));
            }
        }
        if (max_step < tolerance) return true;
        damping = next_damping(damping, it, max_step, prev_step);
        prev_step = max_step;
    }
    return false;
}

}  // namespace circuit_detail

// For a circuit of N nodes: step(x, dx) gets the N voltages and writes dx of
// J(x) dx = -f(x), returning true, or false when it cannot (a weak pivot);
// the whole solve is then repeated by the bound full elimination, which also
// names a singular column exactly. The iterate stays in local storage
// (registers, once inlined) rather than in x_out, so an iteration does not
// wait for its stores to reach memory. Same results as solve_circuit up to
// rounding. Never allocates.
template <size_t N, class LinearStep>
Result<void, SolveError> solve_circuit_with(const Circuit& circuit, const CircuitBinding& binding,
                                            std::span<const double> x_start, unsigned max_iterations,
                                            SolverWorkspace& workspace, std::span<double> x_out, LinearStep&& step) {
    if (x_start.size() != N || x_out.size() != N || circuit.node_count != N) circuit_detail::fatal_sizes();
    // The two attempts of solve_circuit, each from x_start; one loop body, so
    // that step is inlined once.
    bool fell_back = false;
    for (int attempt = 0; attempt < 2 && !fell_back; ++attempt) {
        const unsigned iterations = attempt == 0 ? max_iterations : 800;
        const double step_limit = attempt == 0 ? 1.0 : 0.08;
        std::array<double, N> x;
        std::copy(x_start.begin(), x_start.end(), x.begin());
        const bool converged =
            circuit_detail::fixed_attempt<N>(x, iterations, step_limit, workspace.tolerance, step, fell_back);
        std::copy(x.begin(), x.end(), x_out.begin());
        if (converged) return {};
    }
    if (fell_back) return solve_circuit(circuit, binding, x_start, max_iterations, workspace, x_out);
    return fail(SolveError{SolveError::Kind::not_converged, 0});
}

}  // namespace solka
