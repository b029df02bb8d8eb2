#pragma once
// Nodal circuit description and solver: element lists between numbered nodes
// (node 0 is ground), assembled into a dense Jacobian and solved by a damped,
// step-limited Newton iteration with Gaussian elimination. Time stepping is the
// owner's business: capacitors enter as backward-Euler companions.

#include <algorithm>
#include <array>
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

// Residual contributions and Jacobian entries of a BipolarTransistor at its
// terminal voltages (Ebers-Moll transport form). Never allocates.
// A transistor's residual contributions and their derivatives; V is double,
// or a vector holding one transistor a lane.
template <class V>
struct TransistorEvalOf {
    V f_c, f_b, f_e;  // residual contributions
    V jc_b, jc_e, jc_c, jb_b, jb_e, jb_c, je_b, je_e, je_c;
};
using TransistorEval = TransistorEvalOf<double>;

namespace circuit_detail {

// Two doubles in one register (SSE2 on x86-64; plain code elsewhere).
using Double2 = double __attribute__((vector_size(16)));
using Int2 = int64_t __attribute__((vector_size(16)));

inline Double2 select(Int2 mask, Double2 a, Double2 b) {
    return reinterpret_cast<Double2>((reinterpret_cast<Int2>(a) & mask) | (reinterpret_cast<Int2>(b) & ~mask));
}

// 2^(j / 256) for j = 0..255, as the bits of the nearest double less j << 44
// (so that adding k << 44 for k = 256 m + j also adds m to the exponent), and
// what the nearest double misses of it, relative to it. Computed at compile
// time in circuit.cpp.
inline constexpr int EXP2_STEPS = 256;
struct Exp2Table {
    uint64_t bits[EXP2_STEPS];
    double lo[EXP2_STEPS];
};
extern const Exp2Table EXP2_TABLE;

// 2^(y / 256) for both lanes, within one unit in the last place: y = k + f
// with k an integer and |f| <= 1/2 (exact), 2^(k/256) from the table and
// 2^(f/256) - 1 by a cubic-times-f fit (relative error under 5e-18). The
// dependency chain is short: a Newton iteration waits for it. y must lie in
// -1022 * 256 .. 1023 * 256 for a meaningful result; any other y (and NaN)
// still reads the table inside its bounds. Never allocates.
inline Double2 exp2_steps_lanes(Double2 y) {
    constexpr double SHIFT = 0x1.8p52;  // adding it rounds to an integer, kept in the low bits
    constexpr double C1 = 0x1.62e42fefa39d9p-9, C2 = 0x1.ebfbdff82c585p-19;
    constexpr double C3 = 0x1.c6b0902b5a0abp-29, C4 = 0x1.3b2ab83eadfb0p-39;
    const Double2 t = y + SHIFT;
    const Double2 f = y - (t - SHIFT);
    // Unsigned throughout: k may be negative (and for a y outside the range,
    // anything), and the sums wrap into the exponent field.
    using UInt2 = uint64_t __attribute__((vector_size(16)));
    const UInt2 k = reinterpret_cast<UInt2>(t) - reinterpret_cast<UInt2>(Double2{SHIFT, SHIFT});
    const UInt2 j = k & (EXP2_STEPS - 1);
    const UInt2 bits = UInt2{EXP2_TABLE.bits[j[0]], EXP2_TABLE.bits[j[1]]} + (k << 44);
    const Double2 lo = {EXP2_TABLE.lo[j[0]], EXP2_TABLE.lo[j[1]]};
    const Double2 scale = reinterpret_cast<Double2>(bits);
    const Double2 inner = (C1 + C2 * f) + (f * f) * (C3 + C4 * f);
    return scale + (scale * lo + (scale * f) * inner);
}

// lexp(v / VT) of two junction voltages at once, with lexp's branches as
// selects. The exponential is taken as 2^(v * 256 log2(e) / VT / 256): the
// one rounding of that product costs what the rounding of v / VT costs the
// plain form. Where u = v / VT is below -708, e^u is no longer a normal
// double and reads 0 (as flush-to-zero would make it). Never allocates.
inline void junction_lexp_pair(double v0, double v1, Lexp& a, Lexp& b) {
    constexpr double INV_VT = 1.0 / THERMAL_VOLTAGE;
    constexpr double STEPS_PER_VOLT = 0x1.71547652b82fep+0 * EXP2_STEPS / THERMAL_VOLTAGE;
    const double e_limit = std::exp(EXP_LIMIT);  // constant-folded
    const Double2 v = {v0, v1};
    const Double2 u = v * INV_VT;
    const Double2 e_u = exp2_steps_lanes(v * STEPS_PER_VOLT);
    // Both junctions inside the exponential's range (the usual case, and a
    // branch that predicts): e^u as it is, without the selects on the chain.
    if (u[0] >= -708.0 && u[0] <= EXP_LIMIT && u[1] >= -708.0 && u[1] <= EXP_LIMIT) {
        a = {e_u[0], e_u[0]};
        b = {e_u[1], e_u[1]};
        return;
    }
    const Double2 e = select(u < -708.0, Double2{0.0, 0.0}, e_u);
    const Int2 below = u <= EXP_LIMIT;  // false for NaN, as in lexp
    const Double2 value = select(below, e, e_limit * ((u + 1.0) - EXP_LIMIT));
    const Double2 slope = select(below, e, Double2{e_limit, e_limit});
    a = {value[0], slope[0]};
    b = {value[1], slope[1]};
}

}  // namespace circuit_detail

namespace circuit_detail {

// An NPN transistor's evaluation from its two junctions' lexp values and
// slopes (base-emitter be, base-collector bc); V is double or a lane vector.
template <class V>
[[gnu::always_inline]] inline TransistorEvalOf<V> transistor_from_junctions(V is, V is_f, V is_r, V be_value,
                                                                            V be_slope, V bc_value, V bc_slope) {
    constexpr double INV_VT = 1.0 / THERMAL_VOLTAGE;
    const V i_t = is * (be_value - bc_value);
    const V i_be = is_f * (be_value - 1.0);
    const V i_bc = is_r * (bc_value - 1.0);
    const V i_c = i_t - i_bc;
    const V i_b = i_be + i_bc;
    const V g_mf = be_slope * (is * INV_VT), g_mr = bc_slope * (is * INV_VT);
    const V g_pi = be_slope * (is_f * INV_VT), g_mu = bc_slope * (is_r * INV_VT);
    TransistorEvalOf<V> t;
    t.f_c = i_c;
    t.f_b = i_b;
    t.f_e = -(i_c + i_b);
    t.jc_c = g_mr + g_mu;
    t.jc_b = g_mf - t.jc_c;
    t.jc_e = -g_mf;
    t.jb_b = g_pi + g_mu;
    t.jb_e = -g_pi;
    t.jb_c = -g_mu;
    t.je_e = g_mf + g_pi;
    t.je_b = g_mr - t.je_e;
    t.je_c = -g_mr;
    return t;
}

// The fast form of evaluate_transistor for a known polarity: a PNP one is
// the NPN one of the reversed junctions with its currents turned round.
template <bool Npn>
inline TransistorEval fast_transistor(double is, double is_f, double is_r, double v_c, double v_b, double v_e) {
    Lexp be, bc;
    junction_lexp_pair(Npn ? v_b - v_e : v_e - v_b, Npn ? v_b - v_c : v_c - v_b, be, bc);
    TransistorEval t = transistor_from_junctions(is, is_f, is_r, be.value, be.slope, bc.value, bc.slope);
    if constexpr (!Npn) {
        t.f_c = -t.f_c;
        t.f_b = -t.f_b;
        t.f_e = -t.f_e;
    }
    return t;
}

// lexp(v / VT) of two junction voltages in the two lanes, as
// junction_lexp_pair computes each (the selects always taken: inside the
// exponential's range they give e^u as it is). Never allocates.
[[gnu::always_inline]] inline void junction_lexp_lanes(Double2 v, Double2& value, Double2& slope) {
    constexpr double INV_VT = 1.0 / THERMAL_VOLTAGE;
    constexpr double STEPS_PER_VOLT = 0x1.71547652b82fep+0 * EXP2_STEPS / THERMAL_VOLTAGE;
    const double e_limit = std::exp(EXP_LIMIT);  // constant-folded
    const Double2 u = v * INV_VT;
    const Double2 e_u = exp2_steps_lanes(v * STEPS_PER_VOLT);
    const Double2 e = select(u < -708.0, Double2{0.0, 0.0}, e_u);
    const Int2 below = u <= EXP_LIMIT;  // false for NaN, as in lexp
    value = select(below, e, e_limit * ((u + 1.0) - EXP_LIMIT));
    slope = select(below, e, Double2{e_limit, e_limit});
}

// TransistorEval of two NPN transistors, one in each lane.
using TransistorEvalLanes = TransistorEvalOf<Double2>;

// fast_transistor<true> per lane, the same operations in the same order, so
// each lane is bit-identical to it. Never allocates.
[[gnu::always_inline]] inline TransistorEvalLanes fast_npn_lanes(Double2 is, Double2 is_f, Double2 is_r, Double2 v_c,
                                                                Double2 v_b, Double2 v_e) {
    Double2 be_value, be_slope, bc_value, bc_slope;
    junction_lexp_lanes(v_b - v_e, be_value, be_slope);
    junction_lexp_lanes(v_b - v_c, bc_value, bc_slope);
    return transistor_from_junctions(is, is_f, is_r, be_value, be_slope, bc_value, bc_slope);
}

}  // namespace circuit_detail

// Fast: shorter dependency chains for the Newton iteration, equal to the
// plain form up to rounding. Both junction exponentials in one pass of
// circuit_detail::junction_lexp_pair; the conductances as slope times a
// constant (is / VT, is / (beta VT)); the polarity as a choice of operand
// order instead of a multiplication by +-1; g_mr + g_mu shared by two entries.
template <bool Fast = false>
inline TransistorEval evaluate_transistor(const Element& e, double v_c, double v_b, double v_e) {
    const double is = e.value[0], beta_f = e.value[1], beta_r = e.value[2];
    const double is_f = is / beta_f, is_r = is / beta_r;
    if constexpr (Fast) {
        // One branch on the polarity (the same every call for a given
        // transistor, so it predicts), not a choice per quantity.
        return e.npn ? circuit_detail::fast_transistor<true>(is, is_f, is_r, v_c, v_b, v_e)
                     : circuit_detail::fast_transistor<false>(is, is_f, is_r, v_c, v_b, v_e);
    }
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
    // Scratch of the bound solve: the linear part (n*n) and its source terms
    // (n); its factors: multipliers (n*n), the off-diagonal upper rows of the
    // linear variables (n*n), their reciprocal pivots (n), and what remains
    // for the transistor terminals (at most 8*8).
    std::vector<double> linear;
    std::vector<double> factor;
    std::vector<double> sources;
    std::vector<double> lower;
    std::vector<double> upper;
    std::vector<double> inv_pivot;
    std::vector<double> schur;
    // Identity of the binding whose structure the scratch holds; entries
    // outside that structure are zero and stay so while it is used.
    uint64_t scratch_binding = 0;

    // Sizes the buffers for n variables; allocates.
    explicit SolverWorkspace(size_t n);
};

// Matrix slots of a circuit resolved once: where each element's stamps land
// and which entries of the system can be non-zero at all. The binding stays
// valid while the element kinds and nodes are unchanged; values may be
// refilled in place.
//
// A bound solve also splits the variables into linear ones (touched by no
// transistor) and the transistor terminals. Within one solve the linear part
// does not change, so it is factored once (no pivoting: conductance networks
// with GMIN are diagonally dominant; a weak pivot falls back to the full
// elimination) and each Newton iteration only solves the small system of the
// transistor terminals. The Newton step is the same as the plain one up to
// rounding.
struct CircuitBinding {
    struct Stamp {
        int32_t slot[9];   // matrix slots (row*n + col), -1 where a terminal is ground
        int32_t row[3];    // rhs rows of the element's terminals, -1 for ground
        int32_t local[9];  // transistors: slots in the terminal system (m*m), -1 for ground
    };
    static constexpr size_t MAX_TERMINALS = 8;  // larger terminal sets use the full elimination
    std::vector<Stamp> stamps;          // one per element
    std::vector<uint64_t> pattern;      // per row: bit c set where column c may be non-zero
    size_t n = 0;
    uint64_t id = 0;  // unique per bind_circuit call (copies share it: same structure)

    bool reduced = false;                 // the split form applies
    std::vector<uint32_t> linear_order;   // linear variables, in elimination order
    std::vector<uint32_t> terminals;      // terminal variables; position = local index
    std::vector<uint64_t> linear_pattern; // per row: non-zero columns of the linear part
    std::vector<uint64_t> lower_rows;     // per variable k: rows updated when k is eliminated
    std::vector<uint64_t> upper_cols;     // per variable k: columns right of k in its factored row
    // The same two sets as index lists, per linear variable in elimination
    // order: lower_start[q] .. lower_start[q+1] index lower_index.
    std::vector<uint32_t> lower_start, lower_index, upper_start, upper_index;
    // The linear part gathered per entry: term_start[q] .. term_start[q+1]
    // index terms (element, sign) that add into linear_slots[q]; rows alike
    // for the source terms. Summing per entry in element order gives the
    // same numbers as stamping element by element.
    struct Term {
        uint32_t element;
        double sign;
    };
    std::vector<uint32_t> transistors;  // element indices of the transistors
    std::vector<int32_t> linear_slots;
    std::vector<double> slot_base;  // GMIN on the diagonal, else 0
    std::vector<uint32_t> slot_term_start;
    std::vector<Term> slot_terms;
    std::vector<uint32_t> source_term_start;  // n + 1
    std::vector<Term> source_terms;
};

// Resolves the slots of circuit; allocates. n must be at most 64.
CircuitBinding bind_circuit(const Circuit& circuit);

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

[[noreturn]] void fatal_sizes();

enum class StepStatus : uint8_t { ok, singular, fallback };

// The Newton iteration around a linear step that leaves dx in workspace.rhs.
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
        if (it >= 9 && max_step > 0.9 * prev_step) {
            damping = std::max(0.6 * damping, 0.05);
        } else if (max_step < 0.3 * prev_step) {
            damping = std::min(1.5 * damping, 1.0);
        }
        prev_step = max_step;
    }
    return out;
}

}  // namespace circuit_detail

// matrix = J(x), rhs = -f(x). x holds at least n voltages. Never allocates.
void assemble_system(const Circuit& circuit, std::span<const double> x, SolverWorkspace& workspace);
// Same system through the bound slots (identical numbers). Never allocates.
void assemble_system(const Circuit& circuit, const CircuitBinding& binding, std::span<const double> x,
                     SolverWorkspace& workspace);

// Solves matrix * dx = rhs in place (rhs becomes dx). Failure carries the
// column without a pivot of at least PIVOT_MIN. Never allocates.
Result<void, size_t> solve_dense(SolverWorkspace& workspace);
// Same elimination, skipping entries that the binding's pattern (with its
// fill-in) proves zero. Never allocates.
Result<void, size_t> solve_dense(SolverWorkspace& workspace, const CircuitBinding& binding);

// One Newton attempt on x in place. binding may be null (plain form). Never allocates.
NewtonOutcome newton_solve(const Circuit& circuit, std::span<double> x, unsigned max_iterations, double step_limit,
                           SolverWorkspace& workspace, const CircuitBinding* binding = nullptr);

// The entry point: two attempts (step limit 1 V with max_iterations, then
// 0.08 V with 800 from x_start again). x_out gets the solution, or the last
// iterate on failure. Never allocates.
Result<void, SolveError> solve_circuit(const Circuit& circuit, std::span<const double> x_start,
                                       unsigned max_iterations, SolverWorkspace& workspace, std::span<double> x_out);
// Same through bound slots; identical results. Never allocates.
Result<void, SolveError> solve_circuit(const Circuit& circuit, const CircuitBinding& binding,
                                       std::span<const double> x_start, unsigned max_iterations,
                                       SolverWorkspace& workspace, std::span<double> x_out);

// The engine's two-attempt Newton protocol around a caller's own linear step,
// for circuits of a fixed shape and N nodes whose owner eliminates the
// structure by hand. step(x, dx) gets the N voltages and writes dx of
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
    // The two attempts of solve_circuit, each the steps of newton_loop on an
    // iterate of fixed size; one loop body, so that step is inlined once.
    bool fell_back = false;
    for (int attempt = 0; attempt < 2 && !fell_back; ++attempt) {
        const unsigned iterations = attempt == 0 ? max_iterations : 800;
        const double step_limit = attempt == 0 ? 1.0 : 0.08;
        std::array<double, N> x;
        std::copy(x_start.begin(), x_start.end(), x.begin());
        double damping = 1.0;
        double prev_step = std::numeric_limits<double>::infinity();
        bool converged = false;
        for (unsigned it = 0; it < iterations; ++it) {
            std::array<double, N> dx;
            if (!step(x, dx)) {
                fell_back = true;
                break;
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
            if (max_step < workspace.tolerance) {
                converged = true;
                break;
            }
            if (it >= 9 && max_step > 0.9 * prev_step) {
                damping = std::max(0.6 * damping, 0.05);
            } else if (max_step < 0.3 * prev_step) {
                damping = std::min(1.5 * damping, 1.0);
            }
            prev_step = max_step;
        }
        std::copy(x.begin(), x.end(), x_out.begin());
        if (converged) return {};
    }
    if (fell_back) return solve_circuit(circuit, binding, x_start, max_iterations, workspace, x_out);
    return fail(SolveError{SolveError::Kind::not_converged, 0});
}

}  // namespace solka
