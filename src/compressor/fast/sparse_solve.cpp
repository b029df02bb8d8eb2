// The faster forms of TubeCircuit's solve (tube_circuit.h): the linear part
// factorised once per change of a linear value, and the Newton targets of
// the sparse and the reduced solve with the vector device laws. Each gives
// what the plain full solve gives, to the Newton tolerance.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "compressor/fast/device_laws.h"
#include "compressor/fast/simd.h"
#include "compressor/fast/sparse_plan.h"
#include "compressor/tube_circuit.h"

// The four-lane helpers are all inlined; the note about the calling convention
// of 32-byte vectors without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace solka {

namespace {

[[noreturn]] void fatal_mismatch() { std::abort(); }

using PortTarget = bool (*)(TubeCircuit&);
PortTarget port_target_for(size_t ports);

// Linear parts are named by a number no other circuit's linear part has, so
// that copies taken of one (two channels' interleaved) know when they are stale.
std::atomic<uint64_t> next_linear_epoch{0};
}  // namespace

// ---------------------------------------------------------------- layout

void TubeCircuit::prepare_fast_forms() {
    const uint32_t nn = unknowns();
    const size_t mp = ports.size();
    const size_t ne = exc_nodes.size();
    lin.assign(size_t(nn) * nn, 0.0);
    lin_perm.assign(nn, 0);
    exc_resp.assign(size_t(nn + 1) * ne, 0.0);
    port_resp.assign(size_t(nn + 1) * mp, 0.0);
    zport.assign(mp * mp, 0.0);
    zcross.assign(mp * mp, 0.0);
    x0.assign(nn + 1, 0.0);
    v0.assign(mp, 0.0);
    msys.assign(mp * mp, 0.0);
    rsys.assign(mp, 0.0);
    cvec.assign(mp, 0.0);
    mperm.assign(mp, 0);
    col.assign(nn, 0.0);
    lay_out_device_lanes();
    port_target = port_target_for(mp);
    auto p = std::make_shared<SparsePlan>(plan_sparse(components.data(), components.size(), node_count, fixed_mask));
    plan = p;
    if (!p->fits) {
        method = SolveMethod::reduced;  // too large for the plan's capacities
        return;
    }
    // The plan orders variables and ports itself; both must be the solver's.
    for (uint32_t node = 0; node < node_count; ++node)
        if (p->node_map[node] != node_map[node]) fatal_mismatch();
    if (p->ports != mp) fatal_mismatch();
    for (size_t q = 0; q < mp; ++q)
        if (p->port_a[q] != ports[q].a || p->port_b[q] != ports[q].b) fatal_mismatch();
    sp_base.assign(p->slots + 1u, 0.0);
    sp_const.assign(p->slots + 1u, 0.0);
    // The compact slot of each dense entry; ground rows and columns (and
    // entries outside the pattern, which no linear element has) take the
    // spare slot.
    std::vector<uint16_t> slot_of(size_t(nn) * nn, p->slots);
    for (uint16_t q = 0; q < p->slots; ++q) slot_of[p->dense[q]] = q;
    auto at = [&](uint32_t r, uint32_t c) { return r < nn && c < nn ? slot_of[size_t(r) * nn + c] : p->slots; };
    for (const TubeComponent& e : components) {
        uint32_t a = nn, b = nn, k = 0;
        if (e.kind == TubeKind::variable_resistor && !linear_value_fixed(e.k)) {
            a = node_map[e.a];
            b = node_map[e.b];
            k = e.k;
        } else if (e.kind == TubeKind::variable_source) {
            a = node_map[e.a];
            k = e.j;
        } else {
            continue;
        }
        const VarStamp vs{at(a, a), at(b, b), at(a, b), at(b, a), k};
        if ((a < nn && vs.aa == p->slots) || (b < nn && vs.bb == p->slots) ||
            (a < nn && b < nn && (vs.ab == p->slots || vs.ba == p->slots)))
            fatal_mismatch();  // the plan must hold every entry the element stamps
        sp_var_stamps.push_back(vs);
    }
    sp_a.assign(p->slots + 1u, 0.0);
    sp_rhs.assign(nn + 1, 0.0);
    sp_inv.assign(nn, 0.0);
}

void TubeCircuit::lay_out_device_lanes() {
    for (size_t first = 0; first < triode_comp.size(); first += 4) {
        TriodeLanes t{};
        for (size_t l = 0; l < 4; ++l) {
            const size_t i = first + l < triode_comp.size() ? first + l : first;  // spare lanes repeat the first
            const TriodeModel& m = components[triode_comp[i]].triode;
            t.inv_mu[l] = 1.0 / m.mu;
            t.ex[l] = m.ex;
            t.inv_kg1[l] = 1.0 / m.kg1;
            t.kp[l] = m.kp;
            t.inv_kp[l] = 1.0 / m.kp;
            t.kvb[l] = m.kvb;
        }
        triode_lanes.push_back(t);
    }
    for (size_t first = 0; first < ediode_comp.size(); first += 4) {
        DiodeLanes d{};
        for (size_t l = 0; l < 4; ++l) {
            const size_t i = first + l < ediode_comp.size() ? first + l : first;
            const TubeComponent& e = components[ediode_comp[i]];
            d.i_s[l] = e.i_s;
            d.v_knee[l] = e.v_knee;
            d.inv_slope[l] = 1.0 / e.v_slope;
        }
        ediode_lanes.push_back(d);
    }
}

bool TubeCircuit::use_kernel(const SparsePlan& p, SparseKernel kernel) {
    if (!plan->fits || !(p == *plan)) return false;
    sparse_kernel = kernel;
    return true;
}

// ---------------------------------------------------------------- linear part

bool TubeCircuit::refresh_linear_part(SolveKind kind, double hh) {
    if (linear_key_same(kind, hh)) return cache_ok;

    ++refactorisations;
    linear_epoch = next_linear_epoch.fetch_add(1, std::memory_order_relaxed) + 1;
    cache_valid = true;
    cache_kind = kind;
    cache_h = hh;
    cache_var_r = var_r;
    cache_var_c = var_c;
    cache_method = method;

    if (method == SolveMethod::sparse) {
        stamp_sparse_base(kind, hh);
        cache_ok = factor_sparse_prefix();
        return cache_ok;
    }
    std::fill(lin.begin(), lin.end(), 0.0);
    stamp_linear(lin.data(), kind, hh);
    cache_ok = factor_port_responses();
    return cache_ok;
}

void TubeCircuit::stamp_sparse_base(SolveKind kind, double hh) {
    const SparsePlan& p = *plan;
    const bool same = sp_const_valid && kind == sp_const_kind && (kind == SolveKind::dc || hh == sp_const_h) &&
                      std::bit_cast<uint64_t>(var_c[0]) == std::bit_cast<uint64_t>(sp_const_var_c[0]) &&
                      std::bit_cast<uint64_t>(var_c[1]) == std::bit_cast<uint64_t>(sp_const_var_c[1]);
    if (!same) {
        std::fill(lin.begin(), lin.end(), 0.0);
        stamp_linear(lin.data(), kind, hh, false);
        for (size_t q = 0; q < p.slots; ++q) sp_const[q] = lin[p.dense[q]];
        sp_const_valid = true;
        sp_const_kind = kind;
        sp_const_h = hh;
        sp_const_var_c = var_c;
    }
    std::copy(sp_const.begin(), sp_const.end(), sp_base.begin());
    double* a = sp_base.data();
    for (const VarStamp& vs : sp_var_stamps) {
        const double g = 1.0 / std::max(var_r[vs.k], 0.001);
        a[vs.aa] += g;
        a[vs.bb] += g;
        a[vs.ab] -= g;
        a[vs.ba] -= g;
    }
    a[p.slots] = 0.0;  // the spare slot took ground's stamps
}

bool TubeCircuit::factor_sparse_prefix() {
    // The stamps with the linear variables eliminated; the rest of the
    // elimination runs with the devices.
    const SparsePlan& p = *plan;
    double* a = sp_base.data();
    sp_prefix_ok = true;
    for (uint32_t st = 0; st < p.prefix; ++st) {
        const double piv = a[p.pivot[st]];
        if (!(std::fabs(piv) >= TUBE_PIVOT_MIN)) sp_prefix_ok = false;
        const double inv = 1.0 / piv;
        sp_inv[st] = inv;
        for (uint32_t q = p.nb_begin[st]; q < p.nb_begin[st + 1]; ++q) a[p.nb_l[q]] *= inv;
        for (uint32_t q = p.upd_begin[st]; q < p.upd_begin[st + 1]; ++q)
            a[p.upd[q].dst] -= a[p.upd[q].l] * a[p.upd[q].u];
    }
    return true;  // a failed pivot sends each iteration to the dense LU instead
}

bool TubeCircuit::factor_port_responses() {
    const uint32_t nn = unknowns();
    if (!lu_factor(lin.data(), static_cast<int>(nn), lin_perm.data())) return false;
    const size_t ne = exc_nodes.size();
    const size_t mp = ports.size();
    // The node voltages' response to a unit current through one pair of nodes.
    auto respond = [&](const Port& pair, std::vector<double>& resp, size_t width, size_t q) {
        std::fill(col.begin(), col.end(), 0.0);
        if (pair.a < nn) col[pair.a] += 1.0;
        if (pair.b < nn) col[pair.b] -= 1.0;
        lu_substitute(lin.data(), static_cast<int>(nn), lin_perm.data(), col.data());
        for (uint32_t i = 0; i < nn; ++i) resp[i * width + q] = col[i];
        resp[nn * width + q] = 0.0;
    };
    for (size_t q = 0; q < ne; ++q) respond(exc_nodes[q], exc_resp, ne, q);
    for (size_t q = 0; q < mp; ++q) respond(ports[q], port_resp, mp, q);
    for (size_t r = 0; r < mp; ++r)
        for (size_t q = 0; q < mp; ++q)
            zport[r * mp + q] = port_resp[ports[r].a * mp + q] - port_resp[ports[r].b * mp + q];
    const size_t nt = triode_comp.size();
    std::fill(zcross.begin(), zcross.end(), 0.0);
    for (size_t r = 0; r < mp; ++r)
        for (size_t t = 0; t < nt; ++t) zcross[r * mp + nt + t] = zport[r * mp + t];
    return true;
}

// ---------------------------------------------------------------- devices

namespace {

using simd::f64x4;
using simd::splat;

constexpr int W = simd::LANES;

f64x4 loadw(const double* p) {
    f64x4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// Gathers W values of `src` starting at `first` (zeros at and beyond `end`).
f64x4 gather(const std::vector<double>& src, size_t first, size_t end) {
    f64x4 v = splat(0.0);
    for (size_t l = 0; l < W && first + l < end; ++l) v[l] = src[first + l];
    return v;
}

void scatter(std::vector<double>& dst, size_t first, size_t end, f64x4 v) {
    for (size_t l = 0; l < W && first + l < end; ++l) dst[first + l] = v[l];
}


// W triodes from triode `first` on (the constants of spare lanes repeat the
// first triode's; their results are not stored).
void triode_chunk(TubeCircuit& c, size_t first, size_t nt) {
    const TubeCircuit::TriodeLanes& tl = c.triode_lanes[first / 4];
    const size_t o = first % 4;
    device_laws::TriodeLaw<f64x4> law;
    law.kp = loadw(tl.kp + o);
    law.inv_kp = loadw(tl.inv_kp + o);
    law.inv_mu = loadw(tl.inv_mu + o);
    law.kvb = loadw(tl.kvb + o);
    law.ex = loadw(tl.ex + o);
    law.inv_kg1 = loadw(tl.inv_kg1 + o);
    const device_laws::TriodeOut<f64x4> r =
        device_laws::triode_law(gather(c.vport, first, nt), gather(c.vport, nt + first, 2 * nt), law);
    scatter(c.j0, first, nt, r.ip);
    scatter(c.gdiag, first, nt, r.g_pk);
    scatter(c.gcross, first, nt, r.g_gk);
    scatter(c.j0, nt + first, 2 * nt, r.ig);
    scatter(c.gdiag, nt + first, 2 * nt, r.g_grid);
}

}  // namespace

void TubeCircuit::evaluate_devices_fast() {
    const size_t mp = ports.size();
    for (size_t q = 0; q < mp; ++q) vport[q] = x[ports[q].a] - x[ports[q].b];
    const size_t nt = triode_comp.size();
    for (size_t first = 0; first < nt; first += W) triode_chunk(*this, first, nt);
    size_t q = 2 * nt;
    const size_t nv = vdiode_comp.size();
    for (size_t first = 0; first < nv; first += W) {
        f64x4 i, g;
        device_laws::vacuum_diode_law(gather(vport, q + first, q + nv), i, g);
        scatter(j0, q + first, q + nv, i);
        scatter(gdiag, q + first, q + nv, g);
    }
    q += nv;
    const size_t ne = ediode_comp.size();
    for (size_t first = 0; first < ne; first += W) {
        const DiodeLanes& dl = ediode_lanes[first / 4];
        const size_t o = first % 4;
        f64x4 i, g;
        device_laws::exp_diode_law(gather(vport, q + first, q + ne), loadw(dl.i_s + o), loadw(dl.v_knee + o),
                                   loadw(dl.inv_slope + o), i, g);
        scatter(j0, q + first, q + ne, i);
        scatter(gdiag, q + first, q + ne, g);
    }
    q += ne;
    for (size_t i = 0; i < fixed_comp.size(); ++i, ++q) {
        const double g = 1.0 / std::max(var_r[components[fixed_comp[i]].k], 0.001);
        j0[q] = g * vport[q];
        gdiag[q] = g;
    }
}

namespace {

// One column of Gaussian elimination with partial pivoting on an M x M
// system; K and M are constants, so every loop is unrolled and vectorised.
template <int M, int K>
[[gnu::always_inline]] inline bool gauss_column(double* __restrict a, double* __restrict b) {
    int p = K;
    double best = std::fabs(a[K * M + K]);
    for (int i = K + 1; i < M; ++i) {
        const double m = std::fabs(a[i * M + K]);
        p = m > best ? i : p;
        best = m > best ? m : best;
    }
    if (!(best >= TUBE_PIVOT_MIN)) return false;
    if (p != K) {
        for (int j = K; j < M; ++j) std::swap(a[K * M + j], a[p * M + j]);
        std::swap(b[K], b[p]);
    }
    const double inv = 1.0 / a[K * M + K];
    a[K * M + K] = inv;  // kept as its reciprocal for the back substitution
    for (int i = K + 1; i < M; ++i) {
        const double f = a[i * M + K] * inv;
        for (int j = K + 1; j < M; ++j) a[i * M + j] -= f * a[K * M + j];
        b[i] -= f * b[K];
    }
    return true;
}

template <int M, int... Ks>
[[gnu::always_inline]] inline bool gauss_all(double* a, double* b, std::integer_sequence<int, Ks...>) {
    return (gauss_column<M, Ks>(a, b) && ...);
}

// Solves a x = b in place (b receives x); false when a pivot is too small.
template <int M>
[[gnu::always_inline]] inline bool gauss_fixed(double* __restrict a, double* __restrict b) {
    if (!gauss_all<M>(a, b, std::make_integer_sequence<int, M>{})) return false;
    for (int k = M - 1; k >= 0; --k) {
        double s = b[k];
        for (int j = k + 1; j < M; ++j) s -= a[k * M + j] * b[j];
        b[k] = s * a[k * M + k];
    }
    return true;
}

// The reduced Newton target for a circuit with M ports: solve the port
// system (I + Z G) v = v0 - Z c, then every node from its responses.
// G is diagonal except for each triode's plate current depending on its grid
// voltage; `zcross` holds Z's plate columns moved onto the grid columns.
template <int M>
bool port_target_fixed(TubeCircuit& c) {
    c.evaluate_devices_fast();
    const size_t nt = c.triode_comp.size();
    const uint32_t nn = c.unknowns();
    const double* __restrict z = c.zport.data();
    const double* __restrict zx = c.zcross.data();
    double gd[M], gx[M], cv[M], a[M * M], r[M];
    for (int q = 0; q < M; ++q) {
        gd[q] = c.gdiag[q];
        gx[q] = 0.0;
        cv[q] = c.j0[q] - gd[q] * c.vport[q];
    }
    for (size_t t = 0; t < nt; ++t) {
        gx[nt + t] = c.gcross[t];
        cv[t] -= c.gcross[t] * c.vport[nt + t];
    }
    for (int i = 0; i < M; ++i) {
        double acc = c.v0[i];
        for (int q = 0; q < M; ++q) {
            acc -= z[i * M + q] * cv[q];
            a[i * M + q] = z[i * M + q] * gd[q] + zx[i * M + q] * gx[q];
        }
        a[i * M + i] += 1.0;
        r[i] = acc;
    }
    if (!gauss_fixed<M>(a, r)) return false;
    for (int q = 0; q < M; ++q) cv[q] += gd[q] * r[q];
    for (size_t t = 0; t < nt; ++t) cv[t] += c.gcross[t] * r[nt + t];
    const double* __restrict k = c.port_resp.data();
    const double* __restrict x0 = c.x0.data();
    double* __restrict xhat = c.xhat.data();
    for (uint32_t i = 0; i < nn; ++i) {
        double acc = x0[i];
        for (int q = 0; q < M; ++q) acc -= k[i * M + q] * cv[q];
        xhat[i] = acc;
    }
    xhat[nn] = 0.0;
    return true;
}

template <int... Ms>
PortTarget pick_port_target(size_t ports, std::integer_sequence<int, Ms...>) {
    PortTarget found = nullptr;
    ((ports == static_cast<size_t>(Ms + 1) ? (found = &port_target_fixed<Ms + 1>, 0) : 0), ...);
    return found;
}

PortTarget port_target_for(size_t ports) { return pick_port_target(ports, std::make_integer_sequence<int, 16>{}); }

}  // namespace

// ---------------------------------------------------------------- Newton targets

// ---------------------------------------------------------------- Newton targets

bool TubeCircuit::prepare_solve(SolveKind kind, double hh, double s, double u) {
    if (method == SolveMethod::sparse) return prepare_sparse(kind, hh, s, u);
    if (method == SolveMethod::full) return true;
    if (!refresh_linear_part(kind, hh)) return false;
    fill_excitations(kind, hh, s, u);
    const uint32_t nn = unknowns();
    const size_t ne = exc_nodes.size();
    for (uint32_t i = 0; i < nn; ++i) {
        const double* r = exc_resp.data() + i * ne;
        double acc = 0.0;
        for (size_t q = 0; q < ne; ++q) acc += r[q] * exc[q];
        x0[i] = acc;
    }
    x0[nn] = 0.0;
    for (size_t q = 0; q < ports.size(); ++q) v0[q] = x0[ports[q].a] - x0[ports[q].b];
    return true;
}

bool TubeCircuit::newton_target(SolveKind kind, double hh, double s, double u) {
    switch (method) {
        case SolveMethod::sparse:
            return sparse_kernel != nullptr ? sparse_kernel(*this, kind, hh, s, u)
                                            : newton_target_sparse(kind, hh, s, u);
        case SolveMethod::full:
            return newton_target_full(kind, hh, s, u);
        case SolveMethod::reduced:
            break;
    }
    return port_target != nullptr ? port_target(*this) : newton_target_reduced();
}

bool TubeCircuit::prepare_sparse(SolveKind kind, double hh, double s, double u) {
    if (!refresh_linear_part(kind, hh)) return false;
    fill_excitations(kind, hh, s, u);
    std::fill(sp_rhs.begin(), sp_rhs.end(), 0.0);
    for (size_t q = 0; q < exc_nodes.size(); ++q) {
        sp_rhs[exc_nodes[q].a] += exc[q];
        sp_rhs[exc_nodes[q].b] -= exc[q];
    }
    // Forward substitution through the linear variables, once per solve.
    for (uint32_t st = 0; st < plan->prefix; ++st) {
        const double bk = sp_rhs[plan->order[st]];
        for (uint32_t q = plan->nb_begin[st]; q < plan->nb_begin[st + 1]; ++q)
            sp_rhs[plan->nb_var[q]] -= sp_base[plan->nb_l[q]] * bk;
    }
    return true;
}

bool TubeCircuit::newton_target_reduced() {
    evaluate_devices_fast();
    const size_t mp = ports.size();
    const size_t nt = triode_comp.size();
    const uint32_t nn = unknowns();
    // Linearised device currents j = c + G v; c is the part independent of v.
    for (size_t q = 0; q < mp; ++q) cvec[q] = j0[q] - gdiag[q] * vport[q];
    for (size_t t = 0; t < nt; ++t) cvec[t] -= gcross[t] * vport[nt + t];
    // (I + Z G) v = v0 - Z c
    for (size_t r = 0; r < mp; ++r) {
        const double* z = zport.data() + r * mp;
        double* row = msys.data() + r * mp;
        double acc = v0[r];
        for (size_t q = 0; q < mp; ++q) {
            acc -= z[q] * cvec[q];
            row[q] = z[q] * gdiag[q];
        }
        for (size_t t = 0; t < nt; ++t) row[nt + t] += z[t] * gcross[t];
        row[r] += 1.0;
        rsys[r] = acc;
    }
    if (!lu_factor(msys.data(), static_cast<int>(mp), mperm.data())) return false;
    lu_substitute(msys.data(), static_cast<int>(mp), mperm.data(), rsys.data());
    // Port currents at the new voltages, then every node from its responses.
    for (size_t q = 0; q < mp; ++q) cvec[q] += gdiag[q] * rsys[q];
    for (size_t t = 0; t < nt; ++t) cvec[t] += gcross[t] * rsys[nt + t];
    for (uint32_t i = 0; i < nn; ++i) {
        const double* kr = port_resp.data() + i * mp;
        double acc = x0[i];
        for (size_t q = 0; q < mp; ++q) acc -= kr[q] * cvec[q];
        xhat[i] = acc;
    }
    xhat[nn] = 0.0;
    return true;
}

namespace {

// The device companions into the sparse system a, b of plan p: conductance g
// and current j0 - g v across each port, and each plate current's
// dependence on its grid voltage.
void stamp_sparse_devices(const SparsePlan& p, const double* gdiag, const double* gcross, const double* j0,
                          const double* vport, double* __restrict a, double* __restrict b) {
    const size_t nt = p.triodes;
    for (size_t q = 0; q < p.ports; ++q) {
        const SparsePlan::Slots& ps = p.port[q];
        const double g = gdiag[q];
        ps.stamp(a, g);
        const double c = j0[q] - g * vport[q];
        b[p.port_a[q]] -= c;
        b[p.port_b[q]] += c;
    }
    // Each plate current's dependence on its grid voltage.
    for (size_t t = 0; t < nt; ++t) {
        const SparsePlan::Slots& ps = p.cross[t];
        const double g = gcross[t];
        ps.stamp(a, g);
        const double c = g * vport[nt + t];
        b[p.port_a[t]] += c;
        b[p.port_b[t]] -= c;
    }
}

}  // namespace

bool TubeCircuit::newton_target_sparse(SolveKind kind, double hh, double s, double u) {
    evaluate_devices_fast();
    const SparsePlan& p = *plan;
    const uint32_t nn = unknowns();
    double* __restrict a = sp_a.data();
    double* __restrict b = xhat.data();  // right side, solved in place
    std::copy(sp_base.begin(), sp_base.end(), sp_a.begin());
    std::copy(sp_rhs.begin(), sp_rhs.end(), xhat.begin());
    ++factorisations;
    stamp_sparse_devices(p, gdiag.data(), gcross.data(), j0.data(), vport.data(), a, b);
    if (!sp_prefix_ok) {
        ++pivot_fallbacks;
        return newton_target_full(kind, hh, s, u);
    }
    // Elimination in the planned order after the linear variables, forward
    // substitution alongside.
    for (uint32_t st = p.prefix; st < nn; ++st) {
        const uint32_t n0 = p.nb_begin[st], n1 = p.nb_begin[st + 1];
        const double piv = a[p.pivot[st]];
        double col_max = 0.0;
        for (uint32_t q = n0; q < n1; ++q) col_max = std::max(col_max, std::fabs(a[p.nb_l[q]]));
        if (!(std::fabs(piv) >= TUBE_PIVOT_MIN && std::fabs(piv) >= TUBE_SPARSE_PIVOT_RATIO * col_max)) {
            ++pivot_fallbacks;
            return newton_target_full(kind, hh, s, u);
        }
        const double inv = 1.0 / piv;
        sp_inv[st] = inv;
        const double bk = b[p.order[st]];
        for (uint32_t q = n0; q < n1; ++q) {
            const double l = a[p.nb_l[q]] * inv;
            a[p.nb_l[q]] = l;
            b[p.nb_var[q]] -= l * bk;
        }
        for (uint32_t q = p.upd_begin[st]; q < p.upd_begin[st + 1]; ++q)
            a[p.upd[q].dst] -= a[p.upd[q].l] * a[p.upd[q].u];
    }
    for (uint32_t st = nn; st-- > 0;) {
        const uint32_t k = p.order[st];
        double v = b[k];
        for (uint32_t q = p.nb_begin[st]; q < p.nb_begin[st + 1]; ++q) v -= a[p.nb_u[q]] * b[p.nb_var[q]];
        b[k] = v * sp_inv[st];
    }
    b[nn] = 0.0;
    return true;
}

}  // namespace solka
