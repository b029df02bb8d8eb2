#include "circuit/circuit.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace solka {

namespace {

// Double-double arithmetic for the exponential table, evaluated by the
// compiler (IEEE rounding of each operation, no contraction).
struct DoubleDouble {
    double hi, lo;
};
constexpr DoubleDouble quick_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}
constexpr DoubleDouble two_sum(double a, double b) {
    const double s = a + b, bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}
constexpr DoubleDouble split(double a) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    const double hi = t - (t - a);
    return {hi, a - hi};
}
constexpr DoubleDouble two_prod(double a, double b) {
    const double p = a * b;
    const DoubleDouble x = split(a), y = split(b);
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}
constexpr DoubleDouble dd_add(DoubleDouble a, DoubleDouble b) {
    const DoubleDouble s = two_sum(a.hi, b.hi);
    return quick_two_sum(s.hi, s.lo + a.lo + b.lo);
}
constexpr DoubleDouble dd_mul(DoubleDouble a, DoubleDouble b) {
    const DoubleDouble p = two_prod(a.hi, b.hi);
    return quick_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}
constexpr DoubleDouble dd_div(DoubleDouble a, double b) {
    const double q1 = a.hi / b;
    const DoubleDouble r = dd_add(a, DoubleDouble{-two_prod(q1, b).hi, -two_prod(q1, b).lo});
    return quick_two_sum(q1, (r.hi + r.lo) / b);
}

// 2^(j / 256) to about 1e-30, by the Taylor series of e^x at x = j ln 2 / 256.
constexpr DoubleDouble exp2_step(int j) {
    constexpr DoubleDouble LN2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};
    const double fraction = j / 256.0;
    const DoubleDouble p = two_prod(LN2.hi, fraction);
    const DoubleDouble x = quick_two_sum(p.hi, p.lo + LN2.lo * fraction);
    DoubleDouble sum = {1.0, 0.0}, term = {1.0, 0.0};
    for (int n = 1; n <= 30; ++n) {
        term = dd_div(dd_mul(term, x), n);
        sum = dd_add(sum, term);
    }
    return sum;
}

constexpr circuit_detail::Exp2Table make_exp2_table() {
    circuit_detail::Exp2Table t{};
    for (int j = 0; j < circuit_detail::EXP2_STEPS; ++j) {
        const DoubleDouble v = exp2_step(j);
        t.bits[j] = std::bit_cast<uint64_t>(v.hi) - (static_cast<uint64_t>(j) << 44);
        t.lo[j] = v.lo / v.hi;
    }
    return t;
}
}  // namespace

namespace circuit_detail {
constinit const Exp2Table EXP2_TABLE = make_exp2_table();
static_assert(make_exp2_table().bits[0] == 0x3ff0000000000000u && make_exp2_table().lo[0] == 0.0);
// The square root of 2, as every libm rounds it.
static_assert(make_exp2_table().bits[128] + (uint64_t{128} << 44) == std::bit_cast<uint64_t>(0x1.6a09e667f3bcdp+0));
}  // namespace circuit_detail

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

namespace circuit_detail {
void fatal_sizes() { fatal("voltage vectors differ in length or are shorter than the node count"); }
}  // namespace circuit_detail

SolverWorkspace::SolverWorkspace(size_t n_)
    : matrix(n_ * n_, 0.0), rhs(n_, 0.0), n(n_), linear(n_ * n_, 0.0),
      factor(n_ * n_, 0.0),
      sources(n_, 0.0),
      lower(n_ * n_, 0.0),
      upper(n_ * n_, 0.0),
      inv_pivot(n_, 0.0),
      schur(CircuitBinding::MAX_TERMINALS * CircuitBinding::MAX_TERMINALS, 0.0) {}

std::string SolveError::text() const {
    if (kind == Kind::singular) return "singulárna matica v stĺpci " + std::to_string(column);
    return "NR nekonvergovala";
}

CircuitBinding bind_circuit(const Circuit& circuit) {
    const size_t n = circuit.node_count;
    if (n > 64) fatal("bound circuits hold at most 64 nodes");
    static std::atomic<uint64_t> next_id{1};
    CircuitBinding b;
    b.n = n;
    b.id = next_id.fetch_add(1, std::memory_order_relaxed);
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
        std::fill(std::begin(s.local), std::end(s.local), -1);
        b.stamps.push_back(s);
    }

    // Split into linear variables and transistor terminals.
    uint64_t terminal_mask = 0;
    for (size_t k = 0; k < circuit.elements.size(); ++k)
        if (circuit.elements[k].kind == Element::Kind::BipolarTransistor)
            for (size_t t = 0; t < 3; ++t)
                if (b.stamps[k].row[t] >= 0) terminal_mask |= uint64_t{1} << b.stamps[k].row[t];
    for (size_t v = 0; v < n; ++v) {
        if (terminal_mask >> v & 1u) {
            b.terminals.push_back(static_cast<uint32_t>(v));
        } else {
            b.linear_order.push_back(static_cast<uint32_t>(v));
        }
    }
    b.reduced = b.terminals.size() <= CircuitBinding::MAX_TERMINALS;
    if (!b.reduced) return b;
    std::vector<int32_t> local(n, -1);
    for (size_t l = 0; l < b.terminals.size(); ++l) local[b.terminals[l]] = static_cast<int32_t>(l);
    const size_t m = b.terminals.size();
    for (size_t k = 0; k < circuit.elements.size(); ++k) {
        if (circuit.elements[k].kind != Element::Kind::BipolarTransistor) continue;
        auto& s = b.stamps[k];
        for (size_t rt = 0; rt < 3; ++rt)
            for (size_t ct = 0; ct < 3; ++ct)
                if (s.row[rt] >= 0 && s.row[ct] >= 0)
                    s.local[rt * 3 + ct] = static_cast<int32_t>(static_cast<size_t>(local[s.row[rt]]) * m +
                                                                static_cast<size_t>(local[s.row[ct]]));
    }
    // Linear part: GMIN and conductances.
    b.linear_pattern.assign(n, 0);
    for (size_t r = 0; r < n; ++r) b.linear_pattern[r] |= uint64_t{1} << r;
    for (size_t k = 0; k < circuit.elements.size(); ++k) {
        if (circuit.elements[k].kind != Element::Kind::Conductance) continue;
        const auto& s = b.stamps[k];
        for (size_t rt = 0; rt < 2; ++rt)
            for (size_t ct = 0; ct < 2; ++ct)
                if (s.row[rt] >= 0 && s.row[ct] >= 0) b.linear_pattern[s.row[rt]] |= uint64_t{1} << s.row[ct];
    }
    for (size_t k = 0; k < circuit.elements.size(); ++k)
        if (circuit.elements[k].kind == Element::Kind::BipolarTransistor) b.transistors.push_back(static_cast<uint32_t>(k));
    // Gathered terms of the linear part.
    b.slot_term_start.push_back(0);
    for (size_t slot = 0; slot < n * n; ++slot) {
        const size_t row = slot / n, col = slot % n;
        if (!(b.linear_pattern[row] >> col & 1u)) continue;
        b.linear_slots.push_back(static_cast<int32_t>(slot));
        b.slot_base.push_back(row == col ? GMIN : 0.0);
        for (size_t k = 0; k < circuit.elements.size(); ++k) {
            if (circuit.elements[k].kind != Element::Kind::Conductance) continue;
            const auto& s = b.stamps[k];
            const int32_t sl = static_cast<int32_t>(slot);
            if (s.slot[0] == sl || s.slot[4] == sl) b.slot_terms.push_back({static_cast<uint32_t>(k), 1.0});
            if (s.slot[1] == sl || s.slot[3] == sl) b.slot_terms.push_back({static_cast<uint32_t>(k), -1.0});
        }
        b.slot_term_start.push_back(static_cast<uint32_t>(b.slot_terms.size()));
    }
    b.source_term_start.push_back(0);
    for (size_t row = 0; row < n; ++row) {
        for (size_t k = 0; k < circuit.elements.size(); ++k) {
            if (circuit.elements[k].kind != Element::Kind::CurrentSource) continue;
            const auto& s = b.stamps[k];
            if (s.row[0] == static_cast<int32_t>(row)) b.source_terms.push_back({static_cast<uint32_t>(k), -1.0});
            if (s.row[1] == static_cast<int32_t>(row)) b.source_terms.push_back({static_cast<uint32_t>(k), 1.0});
        }
        b.source_term_start.push_back(static_cast<uint32_t>(b.source_terms.size()));
    }
    // Symbolic elimination of the linear variables, with fill-in.
    std::vector<uint64_t> p = b.linear_pattern;
    b.lower_rows.assign(n, 0);
    b.upper_cols.assign(n, 0);
    uint64_t remaining = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    for (uint32_t k : b.linear_order) {
        remaining &= ~(uint64_t{1} << k);
        uint64_t rows = 0;
        for (size_t i = 0; i < n; ++i)
            if ((remaining >> i & 1u) && (p[i] >> k & 1u)) rows |= uint64_t{1} << i;
        const uint64_t cols = p[k] & remaining;
        for (size_t i = 0; i < n; ++i)
            if (rows >> i & 1u) p[i] |= cols;
        b.lower_rows[k] = rows;
        b.upper_cols[k] = cols;
    }
    b.lower_start.push_back(0);
    b.upper_start.push_back(0);
    for (uint32_t k : b.linear_order) {
        for (uint64_t rows = b.lower_rows[k]; rows != 0; rows &= rows - 1)
            b.lower_index.push_back(static_cast<uint32_t>(std::countr_zero(rows)));
        for (uint64_t cols = b.upper_cols[k]; cols != 0; cols &= cols - 1)
            b.upper_index.push_back(static_cast<uint32_t>(std::countr_zero(cols)));
        b.lower_start.push_back(static_cast<uint32_t>(b.lower_index.size()));
        b.upper_start.push_back(static_cast<uint32_t>(b.upper_index.size()));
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

namespace {

using circuit_detail::newton_loop;
using circuit_detail::StepStatus;

// Dense elimination with partial pivoting of a small M*M system; the size is
// a template argument so that the loops unroll.
template <size_t M>
bool solve_small_fixed(double* a, double* r) {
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
        if (!(best >= PIVOT_MIN)) return false;
        if (p != k) {
            for (size_t j = k; j < M; ++j) std::swap(a[k * M + j], a[p * M + j]);
            std::swap(r[k], r[p]);
        }
        inv_pivot[k] = 1.0 / a[k * M + k];
        for (size_t i = k + 1; i < M; ++i) {
            const double f = a[i * M + k] * inv_pivot[k];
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
    const double c00 = a[4] * a[8] - a[5] * a[7];
    const double c01 = a[5] * a[6] - a[3] * a[8];
    const double c02 = a[3] * a[7] - a[4] * a[6];
    const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
    const double scale = std::fabs(a[0] * c00) + std::fabs(a[1] * c01) + std::fabs(a[2] * c02);
    if (!(std::fabs(det) >= 1e-6 * scale) || !(std::fabs(det) >= PIVOT_MIN)) return solve_small_fixed<3>(a, r);
    const double inv = 1.0 / det;
    const double x0 = (r[0] * c00 + r[1] * (a[2] * a[7] - a[1] * a[8]) + r[2] * (a[1] * a[5] - a[2] * a[4])) * inv;
    const double x1 = (r[0] * c01 + r[1] * (a[0] * a[8] - a[2] * a[6]) + r[2] * (a[2] * a[3] - a[0] * a[5])) * inv;
    const double x2 = (r[0] * c02 + r[1] * (a[1] * a[6] - a[0] * a[7]) + r[2] * (a[0] * a[4] - a[1] * a[3])) * inv;
    r[0] = x0;
    r[1] = x1;
    r[2] = x2;
    return true;
}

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

// Assembles the linear part once per solve and eliminates the linear
// variables from it. False when a pivot is too weak for elimination without
// exchanges; the caller then takes the full elimination. N > 0 fixes the
// size at compile time (the loops unroll); N = 0 reads it from the binding.
template <size_t N>
bool factor_linear(const Circuit& circuit, const CircuitBinding& b, SolverWorkspace& ws) {
    const size_t n = N ? N : b.n;
    double* g = ws.linear.data();
    double* src = ws.sources.data();
    if (ws.scratch_binding != b.id) {
        std::fill(ws.linear.begin(), ws.linear.end(), 0.0);
        std::fill(ws.lower.begin(), ws.lower.end(), 0.0);
        std::fill(ws.upper.begin(), ws.upper.end(), 0.0);
        ws.scratch_binding = b.id;
    }
    const Element* elements = circuit.elements.data();
    for (size_t q = 0; q < b.linear_slots.size(); ++q) {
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
    double* f = ws.factor.data();
    double* lower = ws.lower.data();
    double* upper = ws.upper.data();
    std::copy(ws.linear.begin(), ws.linear.end(), ws.factor.begin());
    for (uint32_t k : b.linear_order) {
        const double pivot = f[k * n + k];
        double column_max = 0.0;
        for (uint64_t rows = b.lower_rows[k]; rows != 0; rows &= rows - 1)
            column_max = std::max(column_max, std::fabs(f[static_cast<size_t>(std::countr_zero(rows)) * n + k]));
        if (!(std::fabs(pivot) >= PIVOT_MIN) || !(std::fabs(pivot) >= 0.01 * column_max)) return false;
        const uint64_t cols = b.upper_cols[k];
        const double inv_pivot = 1.0 / pivot;
        for (uint64_t rows = b.lower_rows[k]; rows != 0; rows &= rows - 1) {
            const size_t i = static_cast<size_t>(std::countr_zero(rows));
            double* row_i = f + i * n;
            const double m = row_i[k] * inv_pivot;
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
    const size_t m = b.terminals.size();
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < m; ++j) ws.schur[i * m + j] = f[b.terminals[i] * n + b.terminals[j]];
    return true;
}

// One Newton linear step on the factored linear part: residual, transistor
// stamps into the terminal system, solve it, back-substitute. The dense
// loops run over exact zeros outside the structure, which add nothing.
template <size_t N>
StepStatus reduced_step(const Circuit& circuit, const CircuitBinding& b, const double* x, SolverWorkspace& ws) {
    constexpr size_t CAP = N ? N : 64;
    const size_t n = N ? N : b.n;
    const size_t m = b.terminals.size();
    const double* g = ws.linear.data();
    const double* lower = ws.lower.data();
    const double* upper = ws.upper.data();
    const double* src = ws.sources.data();
    double r[CAP];
    for (size_t row = 0; row < n; ++row) {
        const double* g_row = g + row * n;
        double s = src[row];
        for (size_t j = 0; j < n; ++j) s += g_row[j] * x[j];
        r[row] = s;
    }
    double a[CircuitBinding::MAX_TERMINALS * CircuitBinding::MAX_TERMINALS];
    std::copy(ws.schur.data(), ws.schur.data() + m * m, a);
    for (uint32_t k : b.transistors) {
        const Element& e = circuit.elements[k];
        const auto& s = b.stamps[k];
        auto volt = [&](int32_t row) { return row < 0 ? 0.0 : x[static_cast<size_t>(row)]; };
        const TransistorEval t = evaluate_transistor<true>(e, volt(s.row[0]), volt(s.row[1]), volt(s.row[2]));
        if (s.row[0] >= 0) r[s.row[0]] += t.f_c;
        if (s.row[1] >= 0) r[s.row[1]] += t.f_b;
        if (s.row[2] >= 0) r[s.row[2]] += t.f_e;
        const double j[9] = {t.jc_c, t.jc_b, t.jc_e, t.jb_c, t.jb_b, t.jb_e, t.je_c, t.je_b, t.je_e};
        for (size_t q = 0; q < 9; ++q)
            if (s.local[q] >= 0) a[s.local[q]] += j[q];
    }
    for (size_t row = 0; row < n; ++row) r[row] = -r[row];
    const size_t linear_count = b.linear_order.size();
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
    if (!solve_small(a, local_r, m)) return StepStatus::fallback;
    for (size_t i = 0; i < m; ++i) r[b.terminals[i]] = local_r[i];
    for (size_t q = linear_count; q-- > 0;) {
        const uint32_t k = b.linear_order[q];
        const double* u_row = upper + k * n;
        double s = r[k];
        for (uint32_t t = b.upper_start[q]; t < b.upper_start[q + 1]; ++t) s -= u_row[b.upper_index[t]] * r[b.upper_index[t]];
        r[k] = s * ws.inv_pivot[k];
    }
    std::copy(r, r + n, ws.rhs.begin());
    return StepStatus::ok;
}

}  // namespace

NewtonOutcome newton_solve(const Circuit& circuit, std::span<double> x, unsigned max_iterations, double step_limit,
                           SolverWorkspace& ws, const CircuitBinding* binding) {
    bool fell_back = false;
    return newton_loop(circuit.node_count, x, max_iterations, step_limit, ws,
                       [&](size_t& column) {
                           if (binding) {
                               assemble_system(circuit, *binding, x, ws);
                           } else {
                               assemble_system(circuit, x, ws);
                           }
                           auto solved = binding ? solve_dense(ws, *binding) : solve_dense(ws);
                           if (solved) return StepStatus::ok;
                           column = solved.error();
                           return StepStatus::singular;
                       },
                       fell_back);
}

namespace {

Result<void, SolveError> solve_attempts(const Circuit& circuit, const CircuitBinding* binding,
                                        std::span<const double> x_start, unsigned max_iterations,
                                        SolverWorkspace& ws, std::span<double> x_out) {
    if (x_start.size() != x_out.size()) fatal("x_start and x_out differ in length");
    if (x_out.size() < circuit.node_count) fatal("voltage vector shorter than the circuit's node count");
    if (binding && (binding->n != circuit.node_count || binding->stamps.size() != circuit.elements.size()))
        fatal("binding made for another circuit");
    const bool six = binding && binding->n == 6;  // the preamp's size, unrolled
    bool reduced = binding && binding->reduced &&
                   (six ? factor_linear<6>(circuit, *binding, ws) : factor_linear<0>(circuit, *binding, ws));
    bool fell_back = false;
    auto attempt = [&](unsigned iterations, double step_limit) {
        std::copy(x_start.begin(), x_start.end(), x_out.begin());
        if (reduced) {
            NewtonOutcome o = newton_loop(
                circuit.node_count, x_out, iterations, step_limit, ws,
                [&](size_t&) {
                    return six ? reduced_step<6>(circuit, *binding, x_out.data(), ws)
                               : reduced_step<0>(circuit, *binding, x_out.data(), ws);
                },
                fell_back);
            if (!fell_back) return o;
            // A weak pivot in the terminal system: this solve takes the full
            // elimination from the start, which also names the exact column.
            reduced = false;
            std::copy(x_start.begin(), x_start.end(), x_out.begin());
        }
        return newton_solve(circuit, x_out, iterations, step_limit, ws, binding);
    };
    NewtonOutcome first = attempt(max_iterations, 1.0);
    if (first.kind == NewtonOutcome::Kind::Singular) return fail(SolveError{SolveError::Kind::singular, first.column});
    if (first.converged) return {};
    NewtonOutcome second = attempt(800, 0.08);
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
