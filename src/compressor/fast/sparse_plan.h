#pragma once
// The elimination plan of a circuit's sparse nodal matrix, found from its
// component list alone: the variable order of the solver, every matrix entry
// a stamp or the elimination can touch (in compact slots), a minimum-degree
// pivot order and the list of updates each pivot causes. constexpr, so a
// fixed circuit's plan is computed while the program is compiled and its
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

// fixed_mask: bit k set when var_r[k] changes every sample (its resistors
// count as nonlinear). Never allocates.
constexpr SparsePlan plan_sparse(const TubeComponent* list, size_t count, uint32_t n, uint8_t fixed_mask) {
    constexpr uint32_t MV = SparsePlan::MAX_VARS;
    SparsePlan p{};
    if (n < 2 || n - 1 > MV) return p;
    const uint32_t nn = n - 1;
    auto fixed = [&](uint32_t k) { return k < 8 && ((fixed_mask >> k) & 1u) != 0; };

    // Linear nodes first, nonlinear nodes after, each in ascending order.
    bool nonlinear[MV + 1] = {};
    for (size_t i = 0; i < count; ++i) {
        const TubeComponent& e = list[i];
        if (e.a >= n || e.b >= n || e.c >= n) return p;
        if (e.kind == TubeKind::triode) nonlinear[e.a] = nonlinear[e.b] = nonlinear[e.c] = true;
        if (e.kind == TubeKind::vacuum_diode || e.kind == TubeKind::exp_diode ||
            (e.kind == TubeKind::variable_resistor && fixed(e.k)))
            nonlinear[e.a] = nonlinear[e.b] = true;
    }
    p.node_map[0] = static_cast<uint16_t>(nn);
    uint16_t next = 0;
    for (uint32_t node = 1; node < n; ++node)
        if (!nonlinear[node]) p.node_map[node] = next++;
    for (uint32_t node = 1; node < n; ++node)
        if (nonlinear[node]) p.node_map[node] = next++;
    const auto& m = p.node_map;

    uint32_t np = 0, nt = 0;
    auto add_port = [&](uint32_t a, uint32_t b) {
        if (np < SparsePlan::MAX_PORTS) {
            p.port_a[np] = m[a];
            p.port_b[np] = m[b];
        }
        ++np;
    };
    for (size_t i = 0; i < count; ++i)
        if (list[i].kind == TubeKind::triode) add_port(list[i].a, list[i].c), ++nt;
    for (size_t i = 0; i < count; ++i)
        if (list[i].kind == TubeKind::triode) add_port(list[i].b, list[i].c);
    for (size_t i = 0; i < count; ++i)
        if (list[i].kind == TubeKind::vacuum_diode) add_port(list[i].a, list[i].b);
    for (size_t i = 0; i < count; ++i)
        if (list[i].kind == TubeKind::exp_diode) add_port(list[i].a, list[i].b);
    for (size_t i = 0; i < count; ++i)
        if (list[i].kind == TubeKind::variable_resistor && fixed(list[i].k)) add_port(list[i].a, list[i].b);
    if (np > SparsePlan::MAX_PORTS || nt > SparsePlan::MAX_TRIODES) return p;

    // Every entry a stamp can touch, ground rows and columns dropped.
    bool pat[MV][MV] = {};
    auto link = [&](uint32_t a, uint32_t b) {
        if (a < nn && b < nn) pat[a][b] = pat[b][a] = true;
    };
    for (uint32_t i = 0; i < nn; ++i) pat[i][i] = true;
    for (size_t i = 0; i < count; ++i) {
        const TubeComponent& e = list[i];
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

    // Minimum degree (lowest position on ties), recording the fill; the
    // linear variables (positions below `linear`) go first.
    uint32_t linear = 0;
    for (uint32_t node = 1; node < n; ++node) linear += nonlinear[node] ? 0u : 1u;
    bool done[MV] = {};
    for (uint32_t step = 0; step < nn; ++step) {
        uint32_t best = 0, best_degree = MV + 1;
        for (uint32_t i = 0; i < nn; ++i) {
            if (done[i] || (step < linear) != (i < linear)) continue;
            uint32_t degree = 0;
            for (uint32_t j = 0; j < nn; ++j) degree += (j != i && !done[j] && pat[i][j]) ? 1u : 0u;
            if (degree < best_degree) {
                best = i;
                best_degree = degree;
            }
        }
        done[best] = true;
        p.order[step] = static_cast<uint16_t>(best);
        for (uint32_t i = 0; i < nn; ++i)
            for (uint32_t j = 0; j < nn; ++j)
                if (!done[i] && !done[j] && pat[best][i] && pat[best][j]) pat[i][j] = true;
    }

    uint16_t slot[MV][MV] = {};
    uint32_t used = 0;
    for (uint32_t i = 0; i < nn; ++i)
        for (uint32_t j = 0; j < nn; ++j)
            if (pat[i][j]) {
                if (used >= SparsePlan::MAX_SLOTS) return p;
                p.dense[used] = static_cast<uint16_t>(i * nn + j);
                slot[i][j] = static_cast<uint16_t>(used++);
            }
    const uint16_t spare = static_cast<uint16_t>(used);
    auto at = [&](uint32_t r, uint32_t col) { return r < nn && col < nn ? slot[r][col] : spare; };

    uint32_t nb = 0, nu = 0;
    for (uint32_t step = 0; step < nn; ++step) {
        const uint32_t k = p.order[step];
        p.pivot[step] = at(k, k);
        p.nb_begin[step] = static_cast<uint16_t>(nb);
        p.upd_begin[step] = static_cast<uint16_t>(nu);
        uint32_t later[MV] = {};
        uint32_t nl = 0;
        for (uint32_t s2 = step + 1; s2 < nn; ++s2)
            if (pat[k][p.order[s2]]) later[nl++] = p.order[s2];
        if (nb + nl > SparsePlan::MAX_NB || nu + nl * nl > SparsePlan::MAX_UPD) return p;
        for (uint32_t q = 0; q < nl; ++q) {
            p.nb_l[nb] = at(later[q], k);
            p.nb_u[nb] = at(k, later[q]);
            p.nb_var[nb++] = static_cast<uint16_t>(later[q]);
        }
        for (uint32_t q = 0; q < nl; ++q)
            for (uint32_t r = 0; r < nl; ++r) p.upd[nu++] = {at(later[q], later[r]), at(later[q], k), at(k, later[r])};
    }
    p.nb_begin[nn] = static_cast<uint16_t>(nb);
    p.upd_begin[nn] = static_cast<uint16_t>(nu);

    for (uint32_t q = 0; q < np; ++q) {
        const uint32_t a = p.port_a[q], b = p.port_b[q];
        p.port[q] = {at(a, a), at(b, b), at(a, b), at(b, a)};
    }
    for (uint32_t t = 0; t < nt; ++t) {  // current p -> k controlled by V(g) - V(k)
        const uint32_t pa = p.port_a[t], pb = p.port_b[t], ga = p.port_a[nt + t], gb = p.port_b[nt + t];
        p.cross[t] = {at(pa, ga), at(pb, gb), at(pa, gb), at(pb, ga)};
    }
    p.vars = static_cast<uint16_t>(nn);
    p.slots = spare;
    p.ports = static_cast<uint16_t>(np);
    p.triodes = static_cast<uint16_t>(nt);
    p.prefix = static_cast<uint16_t>(linear);
    p.fits = true;
    return p;
}

}  // namespace solka
