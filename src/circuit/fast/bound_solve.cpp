/*
 * Solves a bound circuit by Newton iteration along one of two paths. The split path factors the
 * linear part once, then each iteration evaluates the transistors, reduces the residual to the
 * terminals, solves that small system and substitutes back. The full path assembles the whole
 * matrix at each iteration and eliminates it with row exchanges, guided by the binding's masks.
 * Both leave the Newton step in the workspace's rhs, and solve_circuit moves from the split path
 * to the full one when a pivot is too weak. The workspace carries the factors between iterations,
 * so it must not be shared by solves running at the same time.
 */
#include <algorithm>
#include <bit>
#include <cmath>

#include "circuit/fast/binding.h"
#include "circuit/fast/fast_transistor.h"

namespace solka {

using circuit_detail::fatal;
using circuit_detail::StepStatus;

// ---------------------------------------------------------------- bound assembly

namespace {

// The stamps of element k through its bound slots.
inline void stamp_bound(const Element& e, const CircuitBinding::Stamp& s, std::span<const double> x, double* a,
                        double* f) {
    // Ground reads as 0 V, and the two helpers below drop whatever would be added to a ground row
    // or slot.
    auto volt = [&](int32_t row) { return row < 0 ? 0.0 : x[static_cast<size_t>(row)]; };
    auto add = [&](int32_t slot, double v) {
        if (slot >= 0) a[slot] += v;
    };
    auto addf = [&](int32_t row, double v) {
        if (row >= 0) f[row] += v;
    };
    switch (e.kind) {
        case Element::Kind::Conductance: {
            const double g = e.value[0];
            // The residual counts current leaving a node as positive: with g = 0.001 between 5 V
            // and 2 V, i is 0.003, added to the first row and subtracted from the second.
            const double i = g * (volt(s.row[0]) - volt(s.row[1]));
            addf(s.row[0], i);
            addf(s.row[1], -i);
            add(s.slot[0], g);   // (a, a)
            add(s.slot[4], g);   // (b, b)
            add(s.slot[1], -g);  // (a, b)
            add(s.slot[3], -g);  // (b, a)
            break;
        }
        case Element::Kind::CurrentSource:
            addf(s.row[0], -e.value[0]);
            addf(s.row[1], e.value[0]);
            break;
        case Element::Kind::BipolarTransistor: {
            // Terminal order c = 0, b = 1, e = 2.
            const TransistorEval t = evaluate_transistor(e, volt(s.row[0]), volt(s.row[1]), volt(s.row[2]));
            addf(s.row[0], t.f_c);
            addf(s.row[1], t.f_b);
            addf(s.row[2], t.f_e);
            add(s.slot[0 * 3 + 1], t.jc_b);
            add(s.slot[0 * 3 + 2], t.jc_e);
            add(s.slot[0 * 3 + 0], t.jc_c);
            add(s.slot[1 * 3 + 1], t.jb_b);
            add(s.slot[1 * 3 + 2], t.jb_e);
            add(s.slot[1 * 3 + 0], t.jb_c);
            add(s.slot[2 * 3 + 1], t.je_b);
            add(s.slot[2 * 3 + 2], t.je_e);
            add(s.slot[2 * 3 + 0], t.je_c);
            break;
        }
    }
}

}  // namespace

void assemble_system(const Circuit& circuit, const CircuitBinding& binding, std::span<const double> x,
                     SolverWorkspace& ws) {
    const size_t n = circuit.node_count;
    // The slots are used below without bounds checks, so the sizes must agree before anything is
    // written.
    if (ws.n != n || binding.n != n || x.size() < n || binding.stamps.size() != circuit.elements.size())
        fatal("binding, workspace or voltages sized for another circuit");
    double* a = ws.matrix.data();
    double* f = ws.rhs.data();
    std::fill(ws.matrix.begin(), ws.matrix.end(), 0.0);
    for (size_t r = 0; r < n; ++r) {
        // The matrix was just cleared and is added to, while f is assigned here, so the old rhs
        // needs no clearing.
        a[r * n + r] += GMIN;
        f[r] = GMIN * x[r];
    }
    const size_t count = circuit.elements.size();
    for (size_t k = 0; k < count; ++k) stamp_bound(circuit.elements[k], binding.stamps[k], x, a, f);
    // Newton solves J * dx = -f, so the sign is turned once after all the stamps are in.
    for (size_t r = 0; r < n; ++r) f[r] = -f[r];
}

// ---------------------------------------------------------------- masked elimination

namespace {

// Rows carry a bit mask of the columns that can be non-zero; entries outside
// it are exact zeros, so skipping them changes no result.
struct MaskedSystem {
    size_t n;
    double* a;
    double* r;
    uint64_t mask[64];
};

// Partial pivoting in column k among the rows whose mask has it; the earlier
// row wins a tie. Returns the pivot row, or n when no pivot is usable.
size_t masked_pivot(const MaskedSystem& s, size_t k) {
    const size_t n = s.n;
    // The diagonal is the first candidate even if its mask bit is clear; it is then an exact zero
    // and any larger entry replaces it.
    size_t p = k;
    double best = std::fabs(s.a[k * n + k]);
    for (size_t i = k + 1; i < n; ++i) {
        if (!(s.mask[i] >> k & 1u)) continue;
        double m = std::fabs(s.a[i * n + k]);
        if (m > best) {
            best = m;
            p = i;
        }
    }
    // A NaN on the diagonal loses no comparison in the loop but fails this one, so it is reported
    // as no usable pivot.
    return best >= PIVOT_MIN ? p : n;
}

// Row k (the pivot row, exchanged into place) eliminated from the rows below.
void masked_eliminate(MaskedSystem& s, size_t k) {
    const size_t n = s.n;
    const double* row_k = s.a + k * n;
    const double pivot = row_k[k];
    // Bits of columns already eliminated are never cleared from the masks, so they are cut off
    // here. Column k itself stays in, though its result is not read again.
    const uint64_t cols = s.mask[k] & (~uint64_t{0} << k);
    for (size_t i = k + 1; i < n; ++i) {
        if (!(s.mask[i] >> k & 1u)) continue;
        double* row_i = s.a + i * n;
        const double m = row_i[k] / pivot;
        // A zero multiplier leaves the row unchanged, so its mask need not grow either.
        if (m == 0.0) continue;
        for (uint64_t c = cols; c != 0; c &= c - 1) {
            const size_t j = static_cast<size_t>(std::countr_zero(c));
            row_i[j] -= m * row_k[j];
        }
        s.r[i] -= m * s.r[k];
        // Fill-in: row i may now be non-zero wherever the pivot row is. Without this, later
        // columns would skip real entries.
        s.mask[i] |= cols;
    }
}

}  // namespace

Result<void, size_t> solve_dense(SolverWorkspace& ws, const CircuitBinding& binding) {
    if (binding.n != ws.n) fatal("binding sized for another circuit");
    MaskedSystem s{ws.n, ws.matrix.data(), ws.rhs.data(), {}};
    const size_t n = s.n;
    // The masks are copied because exchanges and fill-in change them, while the binding serves
    // later solves.
    for (size_t i = 0; i < n; ++i) s.mask[i] = binding.pattern[i];
    for (size_t k = 0; k < n; ++k) {
        const size_t p = masked_pivot(s, k);
        // The error is the column at which elimination stopped; by then the matrix and rhs are
        // partly overwritten.
        if (p == n) return fail(k);
        if (p != k) {
            for (size_t j = 0; j < n; ++j) std::swap(s.a[k * n + j], s.a[p * n + j]);
            std::swap(s.r[k], s.r[p]);
            // A mask describes the contents of its row, so it has to move with them.
            std::swap(s.mask[k], s.mask[p]);
        }
        masked_eliminate(s, k);
    }
    for (size_t k = n; k-- > 0;) {
        const double* row_k = s.a + k * n;
        double sum = s.r[k];
        // The shift is split in two because for k = 63 a single shift by 64 would be undefined;
        // this way the mask becomes 0 and the last row has no terms to subtract.
        for (uint64_t c = s.mask[k] & (~uint64_t{0} << k << 1); c != 0; c &= c - 1) {
            const size_t j = static_cast<size_t>(std::countr_zero(c));
            sum -= row_k[j] * s.r[j];
        }
        // The solution replaces the rhs from the bottom up, so each r[j] with j > k read above is
        // already final.
        s.r[k] = sum / row_k[k];
    }
    return {};
}

// ---------------------------------------------------------------- split form

namespace {

// Dense elimination with partial pivoting of a small M*M system; the size is
// a template argument so that the loops unroll.
template <size_t M>
bool solve_small_fixed(double* a, double* r) {
    // The reciprocals are kept for the back substitution, which then needs no further divisions.
    double inv_pivot[M];
    for (size_t k = 0; k < M; ++k) {
        size_t p = k;
        double best = std::fabs(a[k * M + k]);
        for (size_t i = k + 1; i < M; ++i) {
            const double v = std::fabs(a[i * M + k]);
            if (v > best) {
                best = v;
                p = i;
            }
        }
        // Written as a negation so that a NaN pivot is rejected too.
        if (!(best >= PIVOT_MIN)) return false;
        if (p != k) {
            // Columns left of k are not read again, so the exchange starts at k.
            for (size_t j = k; j < M; ++j) std::swap(a[k * M + j], a[p * M + j]);
            std::swap(r[k], r[p]);
        }
        inv_pivot[k] = 1.0 / a[k * M + k];
        for (size_t i = k + 1; i < M; ++i) {
            const double f = a[i * M + k] * inv_pivot[k];
            // The entry in column k is left as it was rather than set to zero, since nothing reads
            // it after the multiplier is formed.
            for (size_t j = k + 1; j < M; ++j) a[i * M + j] -= f * a[k * M + j];
            r[i] -= f * r[k];
        }
    }
    for (size_t k = M; k-- > 0;) {
        double t = r[k];
        for (size_t j = k + 1; j < M; ++j) t -= a[k * M + j] * r[j];
        r[k] = t * inv_pivot[k];
    }
    return true;
}

// Three unknowns by cofactors: one division and no branches. Taken when
// the determinant is well away from cancellation; otherwise the pivoting
// elimination decides.
inline bool solve_three(double* a, double* r) {
    // Cofactors of the first row; they give the determinant and also the r[0] share of each
    // unknown.
    const double c00 = a[4] * a[8] - a[5] * a[7];
    const double c01 = a[5] * a[6] - a[3] * a[8];
    const double c02 = a[3] * a[7] - a[4] * a[6];
    const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
    const double scale = std::fabs(a[0] * c00) + std::fabs(a[1] * c01) + std::fabs(a[2] * c02);
    // Scale is what the determinant would be without cancellation. Products of 1.0 and -0.9999999
    // leave 1e-7 against a limit of about 2e-6, so elimination takes over; a and r are still
    // untouched at this point.
    if (!(std::fabs(det) >= 1e-6 * scale) || !(std::fabs(det) >= PIVOT_MIN)) return solve_small_fixed<3>(a, r);
    const double inv = 1.0 / det;
    const double x0 = (r[0] * c00 + r[1] * (a[2] * a[7] - a[1] * a[8]) + r[2] * (a[1] * a[5] - a[2] * a[4])) * inv;
    const double x1 = (r[0] * c01 + r[1] * (a[0] * a[8] - a[2] * a[6]) + r[2] * (a[2] * a[3] - a[0] * a[5])) * inv;
    const double x2 = (r[0] * c02 + r[1] * (a[1] * a[6] - a[0] * a[7]) + r[2] * (a[0] * a[4] - a[1] * a[3])) * inv;
    // Every unknown needs all three old values of r, so they are stored only after the last is
    // computed.
    r[0] = x0;
    r[1] = x1;
    r[2] = x2;
    return true;
}

// Picks the solver for m terminals and overwrites r with the solution. With no terminals there is
// nothing to solve and the linear substitution does all the work. Any size above 7 is treated as
// 8, so these cases and MAX_TERMINALS have to change together.
inline bool solve_small(double* a, double* r, size_t m) {
    switch (m) {
        case 0: return true;
        case 1: return solve_small_fixed<1>(a, r);
        case 2: return solve_small_fixed<2>(a, r);
        case 3: return solve_three(a, r);
        case 4: return solve_small_fixed<4>(a, r);
        case 5: return solve_small_fixed<5>(a, r);
        case 6: return solve_small_fixed<6>(a, r);
        case 7: return solve_small_fixed<7>(a, r);
        default: return solve_small_fixed<8>(a, r);
    }
}

// The linear part (GMIN and conductances) and the source terms, gathered
// per entry from the element list into the workspace.
template <size_t N>
void gather_linear(const Circuit& circuit, const CircuitBinding& b, SolverWorkspace& ws) {
    const size_t n = N ? N : b.n;
    double* g = ws.linear.data();
    double* src = ws.sources.data();
    // Only slots in the binding's own pattern are written below, yet reduced_residual sums whole
    // rows, so entries left by another binding must be cleared. For the same binding each slot is
    // simply overwritten, even when element values have changed.
    if (ws.scratch_binding != b.id) {
        std::fill(ws.linear.begin(), ws.linear.end(), 0.0);
        std::fill(ws.lower.begin(), ws.lower.end(), 0.0);
        std::fill(ws.upper.begin(), ws.upper.end(), 0.0);
        ws.scratch_binding = b.id;
    }
    const Element* elements = circuit.elements.data();
    for (size_t q = 0; q < b.linear_slots.size(); ++q) {
        // A diagonal entry with conductances g1 and g2 on its node becomes GMIN + g1 + g2; an
        // entry between two nodes starts from 0 and collects the negated ones.
        double v = b.slot_base[q];
        for (uint32_t t = b.slot_term_start[q]; t < b.slot_term_start[q + 1]; ++t)
            v += b.slot_terms[t].sign * elements[b.slot_terms[t].element].value[0];
        g[b.linear_slots[q]] = v;
    }
    for (size_t row = 0; row < n; ++row) {
        double v = 0.0;
        for (uint32_t t = b.source_term_start[row]; t < b.source_term_start[row + 1]; ++t)
            v += b.source_terms[t].sign * elements[b.source_terms[t].element].value[0];
        src[row] = v;
    }
}

// Assembles the linear part once per solve and eliminates the linear
// variables from it. False when a pivot is too weak for elimination without
// exchanges; the caller then takes the full elimination. N > 0 fixes the
// size at compile time (the loops unroll); N = 0 reads it from the binding.
template <size_t N>
bool factor_linear(const Circuit& circuit, const CircuitBinding& b, SolverWorkspace& ws) {
    const size_t n = N ? N : b.n;
    gather_linear<N>(circuit, b, ws);
    double* f = ws.factor.data();
    double* lower = ws.lower.data();
    double* upper = ws.upper.data();
    // The elimination works on a copy because every iteration still needs the original linear part
    // for its residual.
    std::copy(ws.linear.begin(), ws.linear.end(), ws.factor.begin());
    for (uint32_t k : b.linear_order) {
        const double pivot = f[k * n + k];
        double column_max = 0.0;
        for (uint64_t rows = b.lower_rows[k]; rows != 0; rows &= rows - 1)
            column_max = std::max(column_max, std::fabs(f[static_cast<size_t>(std::countr_zero(rows)) * n + k]));
        // The pivot must reach 1% of the largest entry it eliminates: 0.005 against 1.0 is
        // refused. This bounds the multipliers to about 100, as no row exchange is available here.
        // The negated form also refuses NaN.
        if (!(std::fabs(pivot) >= PIVOT_MIN) || !(std::fabs(pivot) >= 0.01 * column_max)) return false;
        const uint64_t cols = b.upper_cols[k];
        const double inv_pivot = 1.0 / pivot;
        for (uint64_t rows = b.lower_rows[k]; rows != 0; rows &= rows - 1) {
            const size_t i = static_cast<size_t>(std::countr_zero(rows));
            double* row_i = f + i * n;
            const double m = row_i[k] * inv_pivot;
            // The multipliers are kept because each iteration brings a new residual, to which
            // reduced_step applies the same elimination.
            lower[i * n + k] = m;
            for (uint64_t c = cols; c != 0; c &= c - 1) {
                const size_t j = static_cast<size_t>(std::countr_zero(c));
                row_i[j] -= m * f[k * n + j];
            }
        }
        for (uint64_t c = cols; c != 0; c &= c - 1) {
            const size_t j = static_cast<size_t>(std::countr_zero(c));
            upper[k * n + j] = f[k * n + j];
        }
        ws.inv_pivot[k] = inv_pivot;
    }
    // What remains between terminals already includes the effect of the linear variables. With a
    // linear pivot of 2, couplings of -1 and a terminal diagonal of 3, the multiplier is -0.5 and
    // the entry left is 3 - (-0.5) * (-1) = 2.5.
    const size_t m = b.terminals.size();
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < m; ++j) ws.schur[i * m + j] = f[b.terminals[i] * n + b.terminals[j]];
    return true;
}

// The residual at x (linear part and sources) with the transistors' terms,
// negated into r, and the transistors' Jacobian added to the terminal system
// a. The dense loops run over exact zeros outside the structure, which add
// nothing.
template <size_t N>
[[gnu::always_inline]] inline void reduced_residual(const Circuit& circuit, const CircuitBinding& b, const double* x,
                                                    const SolverWorkspace& ws, double* r, double* a) {
    const size_t n = N ? N : b.n;
    const double* g = ws.linear.data();
    const double* src = ws.sources.data();
    for (size_t row = 0; row < n; ++row) {
        const double* g_row = g + row * n;
        double s = src[row];
        for (size_t j = 0; j < n; ++j) s += g_row[j] * x[j];
        r[row] = s;
    }
    // Transistors touch terminal variables only, so their derivatives can go into the small matrix
    // without disturbing the factored linear part.
    for (uint32_t k : b.transistors) {
        const Element& e = circuit.elements[k];
        const auto& s = b.stamps[k];
        auto volt = [&](int32_t row) { return row < 0 ? 0.0 : x[static_cast<size_t>(row)]; };
        const TransistorEval t = evaluate_transistor_fast(e, volt(s.row[0]), volt(s.row[1]), volt(s.row[2]));
        if (s.row[0] >= 0) r[s.row[0]] += t.f_c;
        if (s.row[1] >= 0) r[s.row[1]] += t.f_b;
        if (s.row[2] >= 0) r[s.row[2]] += t.f_e;
        // The order must follow local's rt * 3 + ct layout with c = 0, b = 1 and e = 2.
        const double j[9] = {t.jc_c, t.jc_b, t.jc_e, t.jb_c, t.jb_b, t.jb_e, t.je_c, t.je_b, t.je_e};
        for (size_t q = 0; q < 9; ++q)
            if (s.local[q] >= 0) a[s.local[q]] += j[q];
    }
    for (size_t row = 0; row < n; ++row) r[row] = -r[row];
}

// One Newton linear step on the factored linear part: residual, transistor
// stamps into the terminal system, solve it, back-substitute.
template <size_t N>
StepStatus reduced_step(const Circuit& circuit, const CircuitBinding& b, const double* x, SolverWorkspace& ws) {
    // Sizes the stack buffer; bind_circuit accepts at most 64 nodes.
    constexpr size_t CAP = N ? N : 64;
    const size_t n = N ? N : b.n;
    const size_t m = b.terminals.size();
    const double* lower = ws.lower.data();
    const double* upper = ws.upper.data();
    double r[CAP];
    double a[CircuitBinding::MAX_TERMINALS * CircuitBinding::MAX_TERMINALS];
    // A fresh copy each time, since the transistor terms and the small solve overwrite a while the
    // reduced linear part is needed again in the next iteration.
    std::copy(ws.schur.data(), ws.schur.data() + m * m, a);
    reduced_residual<N>(circuit, b, x, ws, r, a);
    const size_t linear_count = b.linear_order.size();
    // Repeats the row operations of factor_linear on the residual, in the same order. In the
    // example there, residuals of 4 (linear) and 1 (terminal) turn the terminal one into 1 + 0.5 *
    // 4 = 3.
    for (size_t q = 0; q < linear_count; ++q) {
        const uint32_t k = b.linear_order[q];
        const double rk = r[k];
        for (uint32_t t = b.lower_start[q]; t < b.lower_start[q + 1]; ++t) {
            const uint32_t i = b.lower_index[t];
            r[i] -= lower[i * n + k] * rk;
        }
    }
    double local_r[CircuitBinding::MAX_TERMINALS];
    for (size_t i = 0; i < m; ++i) local_r[i] = r[b.terminals[i]];
    // Returning here leaves the workspace's rhs unwritten, so no half-finished step is passed on.
    if (!solve_small(a, local_r, m)) return StepStatus::fallback;
    for (size_t i = 0; i < m; ++i) r[b.terminals[i]] = local_r[i];
    // Runs in reverse because a linear variable may depend on later ones and on the terminals.
    // Without transistor terms, the example gives 3 / 2.5 = 1.2 for the terminal and (4 + 1.2) / 2
    // = 2.6 for the linear variable.
    for (size_t q = linear_count; q-- > 0;) {
        const uint32_t k = b.linear_order[q];
        const double* u_row = upper + k * n;
        double s = r[k];
        for (uint32_t t = b.upper_start[q]; t < b.upper_start[q + 1]; ++t)
            s -= u_row[b.upper_index[t]] * r[b.upper_index[t]];
        r[k] = s * ws.inv_pivot[k];
    }
    std::copy(r, r + n, ws.rhs.begin());
    return StepStatus::ok;
}

}  // namespace

// ---------------------------------------------------------------- Newton

NewtonOutcome newton_solve(const Circuit& circuit, const CircuitBinding& binding, std::span<double> x,
                           unsigned max_iterations, double step_limit, SolverWorkspace& ws) {
    // Needed by newton_loop's signature but not read afterwards: the step below returns only ok or
    // singular.
    bool fell_back = false;
    return circuit_detail::newton_loop(circuit.node_count, x, max_iterations, step_limit, ws,
                                       [&](size_t& column) {
                                           // The system is built anew at each iteration, as
                                           // solve_dense destroys the matrix and replaces the rhs
                                           // with the step.
                                           assemble_system(circuit, binding, x, ws);
                                           auto solved = solve_dense(ws, binding);
                                           if (solved) return StepStatus::ok;
                                           column = solved.error();
                                           return StepStatus::singular;
                                       },
                                       fell_back);
}

Result<void, SolveError> solve_circuit(const Circuit& circuit, const CircuitBinding& binding,
                                       std::span<const double> x_start, unsigned max_iterations,
                                       SolverWorkspace& ws, std::span<double> x_out) {
    // The whole of x_start is copied into x_out, so equal lengths keep that copy in bounds.
    if (x_start.size() != x_out.size()) fatal("x_start and x_out differ in length");
    if (x_out.size() < circuit.node_count) fatal("voltage vector shorter than the circuit's node count");
    if (binding.n != circuit.node_count || binding.stamps.size() != circuit.elements.size())
        fatal("binding made for another circuit");
    const bool six = binding.n == 6;  // the preamp's size, unrolled
    // The linear part does not depend on the voltages, so one factorization serves every iteration
    // and attempt. If it fails, reduced is false and the full elimination is used from the start.
    bool reduced = binding.reduced && (six ? factor_linear<6>(circuit, binding, ws) : factor_linear<0>(circuit, binding, ws));
    return circuit_detail::two_attempts(max_iterations, [&](unsigned iterations, double step_limit) {
        // Each attempt begins again from x_start while x_out holds the moving iterate, so the two
        // must not share storage.
        std::copy(x_start.begin(), x_start.end(), x_out.begin());
        if (reduced) {
            bool fell_back = false;
            NewtonOutcome o = circuit_detail::newton_loop(
                circuit.node_count, x_out, iterations, step_limit, ws,
                [&](size_t&) {
                    // Reads x_out directly, the same storage that newton_loop was given as its
                    // iterate.
                    return six ? reduced_step<6>(circuit, binding, x_out.data(), ws)
                               : reduced_step<0>(circuit, binding, x_out.data(), ws);
                },
                fell_back);
            if (!fell_back) return o;
            // A weak pivot in the terminal system: this solve takes the full
            // elimination from the start, which also names the exact column.
            reduced = false;
            // Earlier split iterations may already have moved x_out, so the start is restored
            // before the full elimination begins.
            std::copy(x_start.begin(), x_start.end(), x_out.begin());
        }
        return newton_solve(circuit, binding, x_out, iterations, step_limit, ws);
    });
}

}  // namespace solka
