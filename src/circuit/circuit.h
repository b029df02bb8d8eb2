#pragma once
// Nodal circuit description and solver: element lists between numbered nodes
// (node 0 is ground), assembled into a dense Jacobian and solved by a damped,
// step-limited Newton iteration with Gaussian elimination. Time stepping is the
// owner's business: capacitors enter as backward-Euler companions.
//
// This header is the engine as a reader checks it against the circuit: the
// elements, the device law, the plain assembly and elimination and the
// two-attempt Newton protocol. The accelerated forms (the table exponential,
// solves through bound matrix slots, hand-eliminated steps) live in fast/ and
// are tested against these.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace solka {

inline constexpr double GMIN = 1e-9;               // S, from every node to ground
inline constexpr double THERMAL_VOLTAGE = 0.02585; // V, junction VT
inline constexpr double EXP_LIMIT = 40.0;          // junction exponential turns linear above this
inline constexpr double PIVOT_MIN = 1e-18;         // smallest usable pivot magnitude

// One circuit element: a kind tag, a polarity flag (read by the transistor
// only), then the kind's nodes and values.
//   Conductance:       a = node[0], b = node[1], g = value[0] (S)
//   CurrentSource:     a = node[0], b = node[1], i = value[0] (A, into a, out of b)
//   BipolarTransistor: c = node[0], b = node[1], e = node[2],
//                      is = value[0] (A), beta_f = value[1], beta_r = value[2]
struct Element {
    enum class Kind : uint8_t { Conductance, CurrentSource, BipolarTransistor };
    Kind kind = Kind::Conductance;
    bool npn = true;
    uint64_t node[3] = {0, 0, 0};
    double value[3] = {0.0, 0.0, 0.0};

    static constexpr Element conductance(uint64_t a, uint64_t b, double g) {
        return {Kind::Conductance, true, {a, b, 0}, {g, 0.0, 0.0}};
    }
    static constexpr Element current_source(uint64_t a, uint64_t b, double i) {
        return {Kind::CurrentSource, true, {a, b, 0}, {i, 0.0, 0.0}};
    }
    static constexpr Element bipolar_transistor(bool npn, uint64_t c, uint64_t b, uint64_t e, double is,
                                                double beta_f, double beta_r) {
        return {Kind::BipolarTransistor, npn, {c, b, e}, {is, beta_f, beta_r}};
    }
};

struct Circuit {
    std::vector<Element> elements;
    size_t node_count = 0;  // n, the non-ground nodes; the system has n variables
};

// Limited junction exponential: e^u up to EXP_LIMIT, then its tangent line.
struct Lexp {
    double value;
    double slope;
};
inline Lexp lexp(double u) {
    if (u <= EXP_LIMIT) {
        double e = std::exp(u);
        return {e, e};
    }
    const double e_limit = std::exp(EXP_LIMIT);  // constant-folded
    return {e_limit * ((u + 1.0) - EXP_LIMIT), e_limit};
}

// A transistor's residual contributions and their derivatives; V is double,
// or (in the fast forms) a vector holding one transistor a lane.
template <class V>
struct TransistorEvalOf {
    V f_c, f_b, f_e;  // residual contributions
    V jc_b, jc_e, jc_c, jb_b, jb_e, jb_c, je_b, je_e, je_c;
};
using TransistorEval = TransistorEvalOf<double>;

// A BipolarTransistor at its terminal voltages (Ebers-Moll transport form):
// residual contributions and Jacobian entries. Never allocates.
inline TransistorEval evaluate_transistor(const Element& e, double v_c, double v_b, double v_e) {
    const double is = e.value[0], beta_f = e.value[1], beta_r = e.value[2];
    const double is_f = is / beta_f, is_r = is / beta_r;
    const double p = e.npn ? 1.0 : -1.0;
    const double v_be = p * (v_b - v_e);
    const double v_bc = p * (v_b - v_c);
    const Lexp be = lexp(v_be / THERMAL_VOLTAGE);
    const Lexp bc = lexp(v_bc / THERMAL_VOLTAGE);
    const double i_t = is * (be.value - bc.value);
    const double i_be = is_f * (be.value - 1.0);
    const double i_bc = is_r * (bc.value - 1.0);
    const double i_c = i_t - i_bc;
    const double i_b = i_be + i_bc;
    const double g_mf = is * be.slope / THERMAL_VOLTAGE;
    const double g_mr = is * bc.slope / THERMAL_VOLTAGE;
    const double g_pi = is_f * be.slope / THERMAL_VOLTAGE;
    const double g_mu = is_r * bc.slope / THERMAL_VOLTAGE;
    TransistorEval t;
    t.f_c = p * i_c;
    t.f_b = p * i_b;
    t.f_e = -(p * (i_c + i_b));
    t.jc_b = g_mf - g_mr - g_mu;
    t.jc_e = -g_mf;
    t.jc_c = g_mr + g_mu;
    t.jb_b = g_pi + g_mu;
    t.jb_e = -g_pi;
    t.jb_c = -g_mu;
    t.je_b = -(g_mf + g_pi - g_mr);
    t.je_e = g_mf + g_pi;
    t.je_c = -g_mr;
    return t;
}

// Per-circuit scratch, created once and reused by every solve of that circuit.
struct SolverWorkspace {
    std::vector<double> matrix;  // n*n, row-major: (r, c) at r*n + c
    std::vector<double> rhs;     // n
    double tolerance = 1e-7;     // V, Newton convergence limit
    size_t n = 0;
    // Scratch of the bound solve (fast/bound_solve.cpp): the linear part
    // (n*n) and its source terms (n); its factors: multipliers (n*n), the
    // off-diagonal upper rows of the linear variables (n*n), their reciprocal
    // pivots (n), and what remains for the transistor terminals (at most 8*8).
    std::vector<double> linear;
    std::vector<double> factor;
    std::vector<double> sources;
    std::vector<double> lower;
    std::vector<double> upper;
    std::vector<double> inv_pivot;
    std::vector<double> schur;
    static constexpr size_t MAX_TERMINALS = 8;  // size of the largest terminal system
    // Identity of the binding whose structure the scratch holds; entries
    // outside that structure are zero and stay so while it is used.
    uint64_t scratch_binding = 0;

    // Sizes the buffers for n variables; allocates.
    explicit SolverWorkspace(size_t n);
};

// The error of a solve. Renders to the engine's texts; holds no allocation.
struct SolveError {
    enum class Kind : uint8_t { singular, not_converged };
    Kind kind = Kind::not_converged;
    size_t column = 0;  // for singular: the 0-based variable index without a pivot

    // "singulárna matica v stĺpci K" or "NR nekonvergovala"; allocates.
    std::string text() const;
    bool operator==(const SolveError&) const = default;
};

// Result of one Newton attempt.
struct NewtonOutcome {
    enum class Kind : uint8_t { Singular, Finished };
    Kind kind = Kind::Finished;
    size_t column = 0;       // Singular: column without a pivot
    bool converged = false;  // Finished: converged, or out of iterations
    unsigned iterations = 0; // iterations run (read-out for tests)
};

namespace circuit_detail {

// Stops the process: a circuit built in code broke an invariant.
[[noreturn]] void fatal(const char* what);
[[noreturn]] void fatal_sizes();
// Every node index of e is at most n; otherwise fatal.
void check_nodes(const Element& e, size_t n);

enum class StepStatus : uint8_t { ok, singular, fallback };

// The damping after an iteration that applied a largest step of max_step,
// the previous one having applied prev_step (+inf before the first): down
// from the tenth iteration (index 9) on when the step is not shrinking,
// back up after one that shrank well.
inline double next_damping(double damping, unsigned it, double max_step, double prev_step) {
    if (it >= 9 && max_step > 0.9 * prev_step) return std::max(0.6 * damping, 0.05);
    if (max_step < 0.3 * prev_step) return std::min(1.5 * damping, 1.0);
    return damping;
}

// One Newton attempt around a linear step that leaves dx in workspace.rhs:
// damped and limited update, convergence on the applied step, the damping
// rule. A fallback status ends the attempt with fell_back set (the caller
// repeats it another way). Never allocates.
template <class LinearStep>
NewtonOutcome newton_loop(size_t n, std::span<double> x, unsigned max_iterations, double step_limit,
                          SolverWorkspace& ws, LinearStep&& linear_step, bool& fell_back) {
    double damping = 1.0;
    double prev_step = std::numeric_limits<double>::infinity();
    NewtonOutcome out;
    for (unsigned it = 0; it < max_iterations; ++it) {
        out.iterations = it + 1;
        size_t column = 0;
        const StepStatus status = linear_step(column);
        if (status == StepStatus::fallback) {
            fell_back = true;
            return out;
        }
        if (status == StepStatus::singular) {
            out.kind = NewtonOutcome::Kind::Singular;
            out.column = column;
            return out;
        }
        double max_step = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double s = std::min(step_limit, std::max(-step_limit, damping * ws.rhs[i]));
            x[i] += s;
            max_step = std::max(max_step, std::fabs(s));
        }
        if (max_step < ws.tolerance) {
            out.converged = true;
            return out;
        }
        damping = next_damping(damping, it, max_step, prev_step);
        prev_step = max_step;
    }
    return out;
}

// The two attempts of solve_circuit around attempt(iterations, step_limit),
// which restarts from x_start itself: the first with max_iterations at 1 V,
// then (only when it ran out) 800 at 0.08 V. Never allocates.
template <class Attempt>
Result<void, SolveError> two_attempts(unsigned max_iterations, Attempt&& attempt) {
    const NewtonOutcome first = attempt(max_iterations, 1.0);
    if (first.kind == NewtonOutcome::Kind::Singular) return fail(SolveError{SolveError::Kind::singular, first.column});
    if (first.converged) return {};
    const NewtonOutcome second = attempt(800u, 0.08);
    if (second.kind == NewtonOutcome::Kind::Singular)
        return fail(SolveError{SolveError::Kind::singular, second.column});
    if (second.converged) return {};
    return fail(SolveError{SolveError::Kind::not_converged, 0});
}

}  // namespace circuit_detail

// matrix = J(x), rhs = -f(x). x holds at least n voltages. Never allocates.
void assemble_system(const Circuit& circuit, std::span<const double> x, SolverWorkspace& workspace);

// Solves matrix * dx = rhs in place (rhs becomes dx). Failure carries the
// column without a pivot of at least PIVOT_MIN. Never allocates.
Result<void, size_t> solve_dense(SolverWorkspace& workspace);

// One Newton attempt on x in place. Never allocates.
NewtonOutcome newton_solve(const Circuit& circuit, std::span<double> x, unsigned max_iterations, double step_limit,
                           SolverWorkspace& workspace);

// The entry point: two attempts (step limit 1 V with max_iterations, then
// 0.08 V with 800 from x_start again). x_out gets the solution, or the last
// iterate on failure. Never allocates.
Result<void, SolveError> solve_circuit(const Circuit& circuit, std::span<const double> x_start,
                                       unsigned max_iterations, SolverWorkspace& workspace, std::span<double> x_out);

}  // namespace solka
