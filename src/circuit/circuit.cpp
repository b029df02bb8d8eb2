#include "circuit/circuit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace solka {

namespace {

// Circuits are built in code, so a bad node index is a programming error.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "solka circuit: %s\n", what);
    std::abort();
}

inline void check_nodes(const Element& e, size_t n) {
    size_t count = e.kind == Element::Kind::BipolarTransistor ? 3 : 2;
    for (size_t t = 0; t < count; ++t)
        if (e.node[t] > n) fatal("element node index beyond the circuit's node count");
}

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
    static const double e_limit = std::exp(EXP_LIMIT);
    return {e_limit * ((u + 1.0) - EXP_LIMIT), e_limit};
}

// Currents and small-signal conductances of one transistor at its terminal voltages.
struct TransistorEval {
    double f_c, f_b, f_e;  // residual contributions
    double jc_b, jc_e, jc_c, jb_b, jb_e, jb_c, je_b, je_e, je_c;
};
inline TransistorEval evaluate_transistor(const Element& e, double v_c, double v_b, double v_e) {
    const double p = e.npn ? 1.0 : -1.0;
    const double is = e.value[0], beta_f = e.value[1], beta_r = e.value[2];
    const double v_be = p * (v_b - v_e);
    const double v_bc = p * (v_b - v_c);
    const Lexp be = lexp(v_be / THERMAL_VOLTAGE);
    const Lexp bc = lexp(v_bc / THERMAL_VOLTAGE);
    const double i_t = is * (be.value - bc.value);
    const double i_be = (is / beta_f) * (be.value - 1.0);
    const double i_bc = (is / beta_r) * (bc.value - 1.0);
    const double i_c = i_t - i_bc;
    const double i_b = i_be + i_bc;
    const double g_mf = is * be.slope / THERMAL_VOLTAGE;
    const double g_mr = is * bc.slope / THERMAL_VOLTAGE;
    const double g_pi = (is / beta_f) * be.slope / THERMAL_VOLTAGE;
    const double g_mu = (is / beta_r) * bc.slope / THERMAL_VOLTAGE;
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

inline double node_voltage(std::span<const double> x, uint64_t node) { return node == 0 ? 0.0 : x[node - 1]; }

// Gaussian elimination with partial pivoting. With a pattern, rows carry a
// bit mask of the columns that can be non-zero; entries outside it are exact
// zeros, so skipping them changes no result.
template <bool Masked>
Result<void, size_t> eliminate(SolverWorkspace& ws, const uint64_t* pattern) {
    const size_t n = ws.n;
    double* a = ws.matrix.data();
    double* r = ws.rhs.data();
    uint64_t mask[64];
    if constexpr (Masked)
        for (size_t i = 0; i < n; ++i) mask[i] = pattern[i];
    for (size_t k = 0; k < n; ++k) {
        size_t p = k;
        double best = std::fabs(a[k * n + k]);
        for (size_t i = k + 1; i < n; ++i) {
            if constexpr (Masked)
                if (!(mask[i] >> k & 1u)) continue;
            double m = std::fabs(a[i * n + k]);
            if (m > best) {
                best = m;
                p = i;
            }
        }
        if (!(best >= PIVOT_MIN)) return fail(k);
        if (p != k) {
            for (size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
            std::swap(r[k], r[p]);
            if constexpr (Masked) std::swap(mask[k], mask[p]);
        }
        const double* row_k = a + k * n;
        const double pivot = row_k[k];
        if constexpr (Masked) {
            const uint64_t cols = mask[k] & (~uint64_t{0} << k);
            for (size_t i = k + 1; i < n; ++i) {
                if (!(mask[i] >> k & 1u)) continue;
                double* row_i = a + i * n;
                const double m = row_i[k] / pivot;
                if (m == 0.0) continue;
                for (uint64_t c = cols; c != 0; c &= c - 1) {
                    const size_t j = static_cast<size_t>(std::countr_zero(c));
                    row_i[j] -= m * row_k[j];
                }
                r[i] -= m * r[k];
                mask[i] |= cols;
            }
        } else {
            for (size_t i = k + 1; i < n; ++i) {
                double* row_i = a + i * n;
                const double m = row_i[k] / pivot;
                if (m == 0.0) continue;
                for (size_t j = k; j < n; ++j) row_i[j] -= m * row_k[j];
                r[i] -= m * r[k];
            }
        }
    }
    for (size_t k = n; k-- > 0;) {
        const double* row_k = a + k * n;
        double s = r[k];
        if constexpr (Masked) {
            for (uint64_t c = mask[k] & (~uint64_t{0} << k << 1); c != 0; c &= c - 1) {
                const size_t j = static_cast<size_t>(std::countr_zero(c));
                s -= row_k[j] * r[j];
            }
        } else {
            for (size_t j = k + 1; j < n; ++j) s -= row_k[j] * r[j];
        }
        r[k] = s / row_k[k];
    }
    return {};
}

}  // namespace

SolverWorkspace::SolverWorkspace(size_t n_) : matrix(n_ * n_, 0.0), rhs(n_, 0.0), n(n_) {}

std::string SolveError::text() const {
    if (kind == Kind::singular) return "singulárna matica v stĺpci " + std::to_string(column);
    return "NR nekonvergovala";
}

CircuitBinding bind_circuit(const Circuit& circuit) {
    const size_t n = circuit.node_count;
    if (n > 64) fatal("bound circuits hold at most 64 nodes");
    CircuitBinding b;
    b.n = n;
    b.pattern.assign(n, 0);
    for (size_t r = 0; r < n; ++r) b.pattern[r] |= uint64_t{1} << r;  // GMIN
    b.stamps.reserve(circuit.elements.size());
    for (const Element& e : circuit.elements) {
        check_nodes(e, n);
        CircuitBinding::Stamp s;
        std::fill(std::begin(s.slot), std::end(s.slot), -1);
        std::fill(std::begin(s.row), std::end(s.row), -1);
        const size_t terminals = e.kind == Element::Kind::BipolarTransistor ? 3 : 2;
        for (size_t t = 0; t < terminals; ++t)
            if (e.node[t] != 0) s.row[t] = static_cast<int32_t>(e.node[t] - 1);
        if (e.kind != Element::Kind::CurrentSource) {
            // slot[r * 3 + c] is the entry (terminal r, terminal c).
            for (size_t rt = 0; rt < terminals; ++rt)
                for (size_t ct = 0; ct < terminals; ++ct) {
                    if (s.row[rt] < 0 || s.row[ct] < 0) continue;
                    s.slot[rt * 3 + ct] = static_cast<int32_t>(static_cast<size_t>(s.row[rt]) * n + s.row[ct]);
                    b.pattern[s.row[rt]] |= uint64_t{1} << s.row[ct];
                }
        }
        b.stamps.push_back(s);
    }
    return b;
}

void assemble_system(const Circuit& circuit, std::span<const double> x, SolverWorkspace& ws) {
    const size_t n = circuit.node_count;
    if (ws.n != n || x.size() < n) fatal("workspace or voltages sized for another circuit");
    double* a = ws.matrix.data();
    double* f = ws.rhs.data();
    std::fill(ws.matrix.begin(), ws.matrix.end(), 0.0);
    std::fill(ws.rhs.begin(), ws.rhs.end(), 0.0);
    for (size_t r = 0; r < n; ++r) {
        a[r * n + r] += GMIN;
        f[r] += GMIN * x[r];
    }
    auto add = [&](uint64_t row, uint64_t col, double v) {
        if (row != 0 && col != 0) a[(row - 1) * n + (col - 1)] += v;
    };
    auto addf = [&](uint64_t row, double v) {
        if (row != 0) f[row - 1] += v;
    };
    for (const Element& e : circuit.elements) {
        check_nodes(e, n);
        switch (e.kind) {
            case Element::Kind::Conductance: {
                const uint64_t na = e.node[0], nb = e.node[1];
                const double g = e.value[0];
                const double i = g * (node_voltage(x, na) - node_voltage(x, nb));
                addf(na, i);
                addf(nb, -i);
                add(na, na, g);
                add(nb, nb, g);
                add(na, nb, -g);
                add(nb, na, -g);
                break;
            }
            case Element::Kind::CurrentSource:
                addf(e.node[0], -e.value[0]);
                addf(e.node[1], e.value[0]);
                break;
            case Element::Kind::BipolarTransistor: {
                const uint64_t nc = e.node[0], nbs = e.node[1], ne = e.node[2];
                const TransistorEval t =
                    evaluate_transistor(e, node_voltage(x, nc), node_voltage(x, nbs), node_voltage(x, ne));
                addf(nc, t.f_c);
                addf(nbs, t.f_b);
                addf(ne, t.f_e);
                add(nc, nbs, t.jc_b);
                add(nc, ne, t.jc_e);
                add(nc, nc, t.jc_c);
                add(nbs, nbs, t.jb_b);
                add(nbs, ne, t.jb_e);
                add(nbs, nc, t.jb_c);
                add(ne, nbs, t.je_b);
                add(ne, ne, t.je_e);
                add(ne, nc, t.je_c);
                break;
            }
        }
    }
    for (size_t r = 0; r < n; ++r) f[r] = -f[r];
}

void assemble_system(const Circuit& circuit, const CircuitBinding& binding, std::span<const double> x,
                     SolverWorkspace& ws) {
    const size_t n = circuit.node_count;
    if (ws.n != n || binding.n != n || x.size() < n || binding.stamps.size() != circuit.elements.size())
        fatal("binding, workspace or voltages sized for another circuit");
    double* a = ws.matrix.data();
    double* f = ws.rhs.data();
    std::fill(ws.matrix.begin(), ws.matrix.end(), 0.0);
    for (size_t r = 0; r < n; ++r) {
        a[r * n + r] += GMIN;
        f[r] = GMIN * x[r];
    }
    auto volt = [&](int32_t row) { return row < 0 ? 0.0 : x[static_cast<size_t>(row)]; };
    auto add = [&](int32_t slot, double v) {
        if (slot >= 0) a[slot] += v;
    };
    auto addf = [&](int32_t row, double v) {
        if (row >= 0) f[row] += v;
    };
    const size_t count = circuit.elements.size();
    for (size_t k = 0; k < count; ++k) {
        const Element& e = circuit.elements[k];
        const CircuitBinding::Stamp& s = binding.stamps[k];
        switch (e.kind) {
            case Element::Kind::Conductance: {
                const double g = e.value[0];
                const double i = g * (volt(s.row[0]) - volt(s.row[1]));
                addf(s.row[0], i);
                addf(s.row[1], -i);
                add(s.slot[0], g);  // (a, a)
                add(s.slot[4], g);  // (b, b)
                add(s.slot[1], -g); // (a, b)
                add(s.slot[3], -g); // (b, a)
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
    for (size_t r = 0; r < n; ++r) f[r] = -f[r];
}

Result<void, size_t> solve_dense(SolverWorkspace& ws) { return eliminate<false>(ws, nullptr); }

Result<void, size_t> solve_dense(SolverWorkspace& ws, const CircuitBinding& binding) {
    if (binding.n != ws.n) fatal("binding sized for another circuit");
    return eliminate<true>(ws, binding.pattern.data());
}

NewtonOutcome newton_solve(const Circuit& circuit, std::span<double> x, unsigned max_iterations, double step_limit,
                           SolverWorkspace& ws, const CircuitBinding* binding) {
    const size_t n = circuit.node_count;
    double damping = 1.0;
    double prev_step = std::numeric_limits<double>::infinity();
    NewtonOutcome out;
    for (unsigned it = 0; it < max_iterations; ++it) {
        out.iterations = it + 1;
        if (binding) {
            assemble_system(circuit, *binding, x, ws);
        } else {
            assemble_system(circuit, x, ws);
        }
        auto solved = binding ? solve_dense(ws, *binding) : solve_dense(ws);
        if (!solved) {
            out.kind = NewtonOutcome::Kind::Singular;
            out.column = solved.error();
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
        if (prev_step >= 9.0 && max_step > 0.9 * prev_step) {
            damping = std::max(0.6 * damping, 0.05);
        } else if (max_step < 0.3 * prev_step) {
            damping = std::min(1.5 * damping, 1.0);
        }
        prev_step = max_step;
    }
    return out;
}

namespace {

Result<void, SolveError> solve_attempts(const Circuit& circuit, const CircuitBinding* binding,
                                        std::span<const double> x_start, unsigned max_iterations,
                                        SolverWorkspace& ws, std::span<double> x_out) {
    if (x_start.size() != x_out.size()) fatal("x_start and x_out differ in length");
    if (x_out.size() < circuit.node_count) fatal("voltage vector shorter than the circuit's node count");
    std::copy(x_start.begin(), x_start.end(), x_out.begin());
    NewtonOutcome first = newton_solve(circuit, x_out, max_iterations, 1.0, ws, binding);
    if (first.kind == NewtonOutcome::Kind::Singular) return fail(SolveError{SolveError::Kind::singular, first.column});
    if (first.converged) return {};
    std::copy(x_start.begin(), x_start.end(), x_out.begin());
    NewtonOutcome second = newton_solve(circuit, x_out, 800, 0.08, ws, binding);
    if (second.kind == NewtonOutcome::Kind::Singular)
        return fail(SolveError{SolveError::Kind::singular, second.column});
    if (second.converged) return {};
    return fail(SolveError{SolveError::Kind::not_converged, 0});
}

}  // namespace

Result<void, SolveError> solve_circuit(const Circuit& circuit, std::span<const double> x_start,
                                       unsigned max_iterations, SolverWorkspace& ws, std::span<double> x_out) {
    return solve_attempts(circuit, nullptr, x_start, max_iterations, ws, x_out);
}

Result<void, SolveError> solve_circuit(const Circuit& circuit, const CircuitBinding& binding,
                                       std::span<const double> x_start, unsigned max_iterations,
                                       SolverWorkspace& ws, std::span<double> x_out) {
    return solve_attempts(circuit, &binding, x_start, max_iterations, ws, x_out);
}

}  // namespace solka
