#pragma once
// The elimination plan of a circuit's sparse nodal matrix, found from its
// component list alone: the variable order of the solver, every matrix entry
// a stamp or the elimination can touch (in compact slots), a pivot order
// and the list of updates each pivot causes. constexpr, so a fixed
// circuit's plan is computed while the program is compiled and its
// elimination compiled as straight-line code (fast/kernel.h); the solver
// computes the same plan at run time for any other circuit.

#include <array>
#include <cstddef>
#include <cstdint>

#include "compressor/tube_component.h"

namespace solka {

struct SparsePlan {
    static constexpr uint32_t MAX_VARS = 24;
    static constexpr uint32_t MAX_SLOTS = 192;
    static constexpr uint32_t MAX_NB = 96;
    static constexpr uint32_t MAX_UPD = 256;
    static constexpr uint32_t MAX_PORTS = TUBE_MAX_PORTS;
    static constexpr uint32_t MAX_TRIODES = TUBE_MAX_TRIODES;

    struct Slots {  // a conductance stamp: +aa, +bb, -ab, -ba
        uint16_t aa = 0, bb = 0, ab = 0, ba = 0;
        constexpr bool operator==(const Slots&) const = default;
        // Adds conductance g into the compact matrix a; never allocates.
        constexpr void stamp(double* a, double g) const {
            a[aa] += g;
            a[bb] += g;
            a[ab] -= g;
            a[ba] -= g;
        }
    };
    struct Update {  // a[dst] -= a[l] * a[u]
        uint16_t dst = 0, l = 0, u = 0;
        constexpr bool operator==(const Update&) const = default;
    };

    bool fits = false;      // false: the circuit exceeds the capacities below
    uint16_t vars = 0;      // unknowns; position `vars` is ground
    uint16_t slots = 0;     // used slots; slot `slots` takes the stamps of ground rows and columns
    uint16_t ports = 0, triodes = 0;
    // The first `prefix` steps pivot on linear variables, whose rows and
    // columns no device touches: they are eliminated once per change of the
    // linear part, and their forward substitution runs once per solve.
    uint16_t prefix = 0;
    std::array<uint16_t, MAX_VARS + 1> node_map{};  // node -> variable position
    std::array<uint16_t, MAX_VARS> order{}, pivot{};  // per elimination step: variable, diagonal slot
    std::array<uint16_t, MAX_VARS + 1> nb_begin{}, upd_begin{};
    // Per step, the later variables coupled to the pivot: their column entry
    // (the multiplier), their row entry and their position.
    std::array<uint16_t, MAX_NB> nb_l{}, nb_u{}, nb_var{};
    std::array<Update, MAX_UPD> upd{};
    // Ports in the solver's order: triode plates, triode grids, vacuum diodes,
    // exponential diodes, fixed resistors; their nodes as positions.
    std::array<uint16_t, MAX_PORTS> port_a{}, port_b{};
    std::array<Slots, MAX_PORTS> port{};
    std::array<Slots, MAX_TRIODES> cross{};  // plate current on its grid voltage
    std::array<uint16_t, MAX_SLOTS> dense{}; // per slot its row-major index in the vars x vars matrix

    constexpr bool operator==(const SparsePlan&) const = default;
};

namespace plan_detail {

// The plan under construction and what its steps share.
struct PlanWork {
    static constexpr uint32_t MV = SparsePlan::MAX_VARS;
    SparsePlan p{};
    const TubeComponent* list = nullptr;
    size_t count = 0;
    uint32_t n = 0, nn = 0;           // nodes with ground, unknowns
    uint8_t fixed_mask = 0;
    bool nonlinear[MV + 1] = {};
    uint32_t linear = 0;              // linear variables (the first positions)
    uint32_t np = 0, nt = 0;          // ports, triodes
    bool pat[MV][MV] = {};            // entries a stamp or the elimination touches
    uint16_t slot[MV][MV] = {};
    uint16_t spare = 0;               // the slot of ground rows and columns

    constexpr bool fixed(uint32_t k) const { return k < 8 && ((fixed_mask >> k) & 1u) != 0; }
    constexpr uint16_t at(uint32_t r, uint32_t col) const { return r < nn && col < nn ? slot[r][col] : spare; }
};

// Linear nodes first, nonlinear nodes after, each in ascending order; false
// when a component names a node beyond n.
constexpr bool order_nodes(PlanWork& w) {
    for (size_t i = 0; i < w.count; ++i) {
        const TubeComponent& e = w.list[i];
        if (e.a >= w.n || e.b >= w.n || e.c >= w.n) return false;
        if (e.kind == TubeKind::triode) w.nonlinear[e.a] = w.nonlinear[e.b] = w.nonlinear[e.c] = true;
        if (e.kind == TubeKind::vacuum_diode || e.kind == TubeKind::exp_diode ||
            (e.kind == TubeKind::variable_resistor && w.fixed(e.k)))
            w.nonlinear[e.a] = w.nonlinear[e.b] = true;
    }
    w.p.node_map[0] = static_cast<uint16_t>(w.nn);
    uint16_t next = 0;
    for (uint32_t node = 1; node < w.n; ++node)
        if (!w.nonlinear[node]) w.p.node_map[node] = next++;
    for (uint32_t node = 1; node < w.n; ++node)
        if (w.nonlinear[node]) w.p.node_map[node] = next++;
    for (uint32_t node = 1; node < w.n; ++node) w.linear += w.nonlinear[node] ? 0u : 1u;
    return true;
}

// Ports in the solver's order; false beyond the capacities.
constexpr bool lay_out_ports(PlanWork& w) {
    const auto& m = w.p.node_map;
    auto add_port = [&](uint32_t a, uint32_t b) {
        if (w.np < SparsePlan::MAX_PORTS) {
            w.p.port_a[w.np] = m[a];
            w.p.port_b[w.np] = m[b];
        }
        ++w.np;
    };
    const TubeComponent* list = w.list;
    for (size_t i = 0; i < w.count; ++i)
        if (list[i].kind == TubeKind::triode) add_port(list[i].a, list[i].c), ++w.nt;
    for (size_t i = 0; i < w.count; ++i)
        if (list[i].kind == TubeKind::triode) add_port(list[i].b, list[i].c);
    for (size_t i = 0; i < w.count; ++i)
        if (list[i].kind == TubeKind::vacuum_diode) add_port(list[i].a, list[i].b);
    for (size_t i = 0; i < w.count; ++i)
        if (list[i].kind == TubeKind::exp_diode) add_port(list[i].a, list[i].b);
    for (size_t i = 0; i < w.count; ++i)
        if (list[i].kind == TubeKind::variable_resistor && w.fixed(list[i].k)) add_port(list[i].a, list[i].b);
    return w.np <= SparsePlan::MAX_PORTS && w.nt <= SparsePlan::MAX_TRIODES;
}

// Every entry a stamp can touch, ground rows and columns dropped.
constexpr void stamp_pattern(PlanWork& w) {
    const auto& m = w.p.node_map;
    auto link = [&](uint32_t a, uint32_t b) {
        if (a < w.nn && b < w.nn) w.pat[a][b] = w.pat[b][a] = true;
    };
    for (uint32_t i = 0; i < w.nn; ++i) w.pat[i][i] = true;
    for (size_t i = 0; i < w.count; ++i) {
        const TubeComponent& e = w.list[i];
        switch (e.kind) {
            case TubeKind::triode:
                link(m[e.a], m[e.b]);
                link(m[e.a], m[e.c]);
                link(m[e.b], m[e.c]);
                break;
            case TubeKind::source:
            case TubeKind::variable_source:
            case TubeKind::current_sink:
                break;  // diagonal only, or no matrix entry at all
            default:
                link(m[e.a], m[e.b]);
                break;
        }
    }
}

// The pivot order, recording the fill. The linear variables (positions below
// `linear`) go first, by minimum degree: they are eliminated once per change
// of the linear part, where only the fill counts. The nonlinear block is
// eliminated and substituted in every Newton iteration, where what counts is
// its chain of dependent operations: each pivot waits for every update of its
// diagonal, its division for the pivot, and the next pivots for its updates.
// So each next pivot is the one whose diagonal is ready first in a latency
// model of the elimination, with the fill it would cause weighed against it
// (a fill entry is one more update, and lengthens the later chains); ties by
// degree, then position. For the compressor's circuits this halves the
// chain of a minimum-degree order at the same number of updates.
struct EliminationLatency {  // cycles, about those of current x86 cores
    static constexpr uint32_t div = 13, mul = 3, fma = 4, fill = 8;
};
constexpr void order_pivots(PlanWork& w) {
    constexpr uint32_t MV = PlanWork::MV;
    using Lat = EliminationLatency;
    bool done[MV] = {};
    uint32_t ready[MV][MV] = {};  // when each entry of the nonlinear block is final
    for (uint32_t step = 0; step < w.nn; ++step) {
        const bool linear_step = step < w.linear;
        uint32_t best = 0, best_key = ~0u, best_degree = MV + 1;
        for (uint32_t i = 0; i < w.nn; ++i) {
            if (done[i] || linear_step != (i < w.linear)) continue;
            uint32_t degree = 0, fill = 0;
            for (uint32_t j = 0; j < w.nn; ++j) {
                if (j == i || done[j] || !w.pat[i][j]) continue;
                ++degree;
                for (uint32_t k = 0; k < w.nn; ++k)
                    fill += (k != i && !done[k] && w.pat[i][k] && !w.pat[j][k]) ? 1u : 0u;
            }
            const uint32_t key = linear_step ? 0u : ready[i][i] + Lat::fill * fill;
            if (key < best_key || (key == best_key && degree < best_degree)) {
                best = i;
                best_key = key;
                best_degree = degree;
            }
        }
        done[best] = true;
        w.p.order[step] = static_cast<uint16_t>(best);
        // The linear part's elimination is done before the iterations: the
        // nonlinear block's entries are all ready at its start.
        const uint32_t inv = ready[best][best] + Lat::div;
        for (uint32_t i = 0; i < w.nn; ++i)
            if (!linear_step && !done[i] && w.pat[i][best])
                ready[i][best] = (ready[i][best] > inv ? ready[i][best] : inv) + Lat::mul;
        for (uint32_t i = 0; i < w.nn; ++i)
            for (uint32_t j = 0; j < w.nn; ++j)
                if (!done[i] && !done[j] && w.pat[best][i] && w.pat[best][j]) {
                    w.pat[i][j] = true;
                    if (linear_step) continue;
                    uint32_t t = ready[i][j];
                    t = t > ready[i][best] ? t : ready[i][best];
                    t = t > ready[best][j] ? t : ready[best][j];
                    ready[i][j] = t + Lat::fma;
                }
    }
}

// A compact slot per entry of the pattern; false beyond the capacity.
constexpr bool assign_slots(PlanWork& w) {
    uint32_t used = 0;
    for (uint32_t i = 0; i < w.nn; ++i)
        for (uint32_t j = 0; j < w.nn; ++j)
            if (w.pat[i][j]) {
                if (used >= SparsePlan::MAX_SLOTS) return false;
                w.p.dense[used] = static_cast<uint16_t>(i * w.nn + j);
                w.slot[i][j] = static_cast<uint16_t>(used++);
            }
    w.spare = static_cast<uint16_t>(used);
    return true;
}

// Per pivot, the later variables it couples to and the updates it causes;
// false beyond the capacities.
constexpr bool list_updates(PlanWork& w) {
    SparsePlan& p = w.p;
    uint32_t nb = 0, nu = 0;
    for (uint32_t step = 0; step < w.nn; ++step) {
        const uint32_t k = p.order[step];
        p.pivot[step] = w.at(k, k);
        p.nb_begin[step] = static_cast<uint16_t>(nb);
        p.upd_begin[step] = static_cast<uint16_t>(nu);
        uint32_t later[PlanWork::MV] = {};
        uint32_t nl = 0;
        for (uint32_t s2 = step + 1; s2 < w.nn; ++s2)
            if (w.pat[k][p.order[s2]]) later[nl++] = p.order[s2];
        if (nb + nl > SparsePlan::MAX_NB || nu + nl * nl > SparsePlan::MAX_UPD) return false;
        for (uint32_t q = 0; q < nl; ++q) {
            p.nb_l[nb] = w.at(later[q], k);
            p.nb_u[nb] = w.at(k, later[q]);
            p.nb_var[nb++] = static_cast<uint16_t>(later[q]);
        }
        for (uint32_t q = 0; q < nl; ++q)
            for (uint32_t r = 0; r < nl; ++r)
                p.upd[nu++] = {w.at(later[q], later[r]), w.at(later[q], k), w.at(k, later[r])};
    }
    p.nb_begin[w.nn] = static_cast<uint16_t>(nb);
    p.upd_begin[w.nn] = static_cast<uint16_t>(nu);
    return true;
}

// The slots of each port's conductance and each triode's cross term.
constexpr void port_slots(PlanWork& w) {
    SparsePlan& p = w.p;
    for (uint32_t q = 0; q < w.np; ++q) {
        const uint32_t a = p.port_a[q], b = p.port_b[q];
        p.port[q] = {w.at(a, a), w.at(b, b), w.at(a, b), w.at(b, a)};
    }
    for (uint32_t t = 0; t < w.nt; ++t) {  // current p -> k controlled by V(g) - V(k)
        const uint32_t pa = p.port_a[t], pb = p.port_b[t], ga = p.port_a[w.nt + t], gb = p.port_b[w.nt + t];
        p.cross[t] = {w.at(pa, ga), w.at(pb, gb), w.at(pa, gb), w.at(pb, ga)};
    }
}

}  // namespace plan_detail

// fixed_mask: bit k set when var_r[k] changes every sample (its resistors
// count as nonlinear). A circuit beyond the capacities gets a plan with
// `fits` false. Never allocates.
constexpr SparsePlan plan_sparse(const TubeComponent* list, size_t count, uint32_t n, uint8_t fixed_mask) {
    using namespace plan_detail;
    if (n < 2 || n - 1 > SparsePlan::MAX_VARS) return SparsePlan{};
    PlanWork w{};
    w.list = list;
    w.count = count;
    w.n = n;
    w.nn = n - 1;
    w.fixed_mask = fixed_mask;
    if (!order_nodes(w) || !lay_out_ports(w)) return SparsePlan{};
    stamp_pattern(w);
    order_pivots(w);
    if (!assign_slots(w) || !list_updates(w)) return SparsePlan{};
    port_slots(w);
    SparsePlan& p = w.p;
    p.vars = static_cast<uint16_t>(w.nn);
    p.slots = w.spare;
    p.ports = static_cast<uint16_t>(w.np);
    p.triodes = static_cast<uint16_t>(w.nt);
    p.prefix = static_cast<uint16_t>(w.linear);
    p.fits = true;
    return p;
}

}  // namespace solka
