#include "compressor/tube_circuit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "compressor/tube_devices.h"
#include "compressor/tube_math.h"

// The four-lane helpers are all inlined; the note about the calling convention
// of 32-byte vectors without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace solka {

// ---------------------------------------------------------------- dense LU

namespace {

[[noreturn]] void fatal_mismatch() { std::abort(); }

// In-place LU with partial pivoting of an n x n row-major matrix; perm[k] is
// the row swapped into row k at column k.
bool lu_factor(double* a, int n, int* perm) {
    for (int k = 0; k < n; ++k) {
        int p = k;
        double best = std::fabs(a[k * n + k]);
        for (int i = k + 1; i < n; ++i) {
            const double m = std::fabs(a[i * n + k]);
            if (m > best) {
                best = m;
                p = i;
            }
        }
        if (!(best >= TUBE_PIVOT_MIN)) return false;  // also catches NaN
        perm[k] = p;
        if (p != k)
            for (int j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
        const double inv = 1.0 / a[k * n + k];
        for (int i = k + 1; i < n; ++i) {
            const double f = a[i * n + k] * inv;
            a[i * n + k] = f;
            if (f == 0.0) continue;
            for (int j = k + 1; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
        }
    }
    return true;
}

void lu_substitute(const double* a, int n, const int* perm, double* b) {
    // Whole rows were swapped during the factorisation, multipliers included,
    // so the right side takes every swap before the forward substitution.
    for (int k = 0; k < n; ++k)
        if (perm[k] != k) std::swap(b[k], b[perm[k]]);
    for (int i = 1; i < n; ++i) {
        double s = b[i];
        for (int k = 0; k < i; ++k) s -= a[i * n + k] * b[k];
        b[i] = s;
    }
    for (int k = n - 1; k >= 0; --k) {
        double s = b[k];
        for (int j = k + 1; j < n; ++j) s -= a[k * n + j] * b[j];
        b[k] = s / a[k * n + k];
    }
}

// Conductance g between variable positions a and b of an n x n matrix; the
// ground slot (position n) is dropped.
void stamp_g(double* m, uint32_t n, uint32_t a, uint32_t b, double g) {
    if (a < n) m[a * n + a] += g;
    if (b < n) m[b * n + b] += g;
    if (a < n && b < n) {
        m[a * n + b] -= g;
        m[b * n + a] -= g;
    }
}

// Transconductance: current a -> b controlled by the voltage c - d.
void stamp_gm(double* m, uint32_t n, uint32_t a, uint32_t b, uint32_t c, uint32_t d, double g) {
    if (a < n && c < n) m[a * n + c] += g;
    if (a < n && d < n) m[a * n + d] -= g;
    if (b < n && c < n) m[b * n + c] -= g;
    if (b < n && d < n) m[b * n + d] += g;
}

}  // namespace

bool lu_solve(std::vector<double>& a, std::vector<double>& b, std::vector<int>& perm) {
    const size_t n = b.size();
    if (a.size() != n * n || perm.size() != n) fatal_mismatch();
    if (!lu_factor(a.data(), static_cast<int>(n), perm.data())) return false;
    lu_substitute(a.data(), static_cast<int>(n), perm.data(), b.data());
    return true;
}

// ---------------------------------------------------------------- compile

namespace {
using PortTarget = bool (*)(TubeCircuit&);
PortTarget port_target_for(size_t ports);

// Linear parts are named by a number no other circuit's linear part has, so
// that copies taken of one (two channels' interleaved) know when they are stale.
std::atomic<uint64_t> next_linear_epoch{0};
}  // namespace

TubeCircuit TubeCircuit::compile(std::vector<TubeComponent> list, uint32_t n, double fs,
                                 std::vector<uint32_t> fixed) {
    TubeCircuit c;
    c.components = std::move(list);
    c.node_count = n;
    c.fixed_list = std::move(fixed);
    c.h = 1.0 / fs;
    const uint32_t nn = n - 1;
    for (uint32_t k : c.fixed_list) {
        if (k >= 8) fatal_mismatch();
        c.fixed_mask = static_cast<uint8_t>(c.fixed_mask | (1u << k));
    }

    for (const auto& e : c.components) {
        const uint32_t top = std::max({e.a, e.b, e.c});
        if (top >= n) fatal_mismatch();
        if ((e.kind == TubeKind::variable_resistor || e.kind == TubeKind::variable_source) &&
            std::max(e.k, e.j) >= 8)
            fatal_mismatch();
        if (e.kind == TubeKind::variable_capacitor && e.k >= 2) fatal_mismatch();
    }

    std::vector<bool> nonlinear(n, false);
    for (const auto& e : c.components) {
        switch (e.kind) {
            case TubeKind::triode:
                nonlinear[e.a] = nonlinear[e.b] = nonlinear[e.c] = true;
                break;
            case TubeKind::vacuum_diode:
            case TubeKind::exp_diode:
                nonlinear[e.a] = nonlinear[e.b] = true;
                break;
            case TubeKind::variable_resistor:
                if (c.linear_value_fixed(e.k)) nonlinear[e.a] = nonlinear[e.b] = true;
                break;
            default:
                break;
        }
    }
    c.node_map.assign(n, nn);  // ground reads the zero slot
    uint32_t pos = 0;
    for (uint32_t node = 1; node < n; ++node)
        if (!nonlinear[node]) c.node_map[node] = pos++;
    for (uint32_t node = 1; node < n; ++node)
        if (nonlinear[node]) c.node_map[node] = pos++;

    c.x.assign(nn + 1, 0.0);
    c.x_prev = c.x;
    for (auto& s : c.save) s = c.x;
    c.xhat = c.x;
    c.delta = c.x;

    // Ports, in the order the device evaluation fills them.
    const auto& m = c.node_map;
    for (uint32_t i = 0; i < c.components.size(); ++i) {
        const auto& e = c.components[i];
        if (e.kind == TubeKind::triode) c.triode_comp.push_back(i);
        if (e.kind == TubeKind::vacuum_diode) c.vdiode_comp.push_back(i);
        if (e.kind == TubeKind::exp_diode) c.ediode_comp.push_back(i);
        if (e.kind == TubeKind::variable_resistor && c.linear_value_fixed(e.k)) c.fixed_comp.push_back(i);
    }
    for (uint32_t i : c.triode_comp) c.ports.push_back({m[c.components[i].a], m[c.components[i].c]});
    for (uint32_t i : c.triode_comp) c.ports.push_back({m[c.components[i].b], m[c.components[i].c]});
    for (uint32_t i : c.vdiode_comp) c.ports.push_back({m[c.components[i].a], m[c.components[i].b]});
    for (uint32_t i : c.ediode_comp) c.ports.push_back({m[c.components[i].a], m[c.components[i].b]});
    for (uint32_t i : c.fixed_comp) c.ports.push_back({m[c.components[i].a], m[c.components[i].b]});
    for (uint32_t i : c.vdiode_comp)
        c.junctions.push_back({m[c.components[i].a], m[c.components[i].b], 0.5, -0.5, true});
    for (uint32_t i : c.ediode_comp) {
        const TubeComponent& e = c.components[i];
        c.junctions.push_back({m[e.a], m[e.b], 3.0 * e.v_slope, e.v_knee - 5.0 * e.v_slope, false});
    }

    // Excitations (sources, sinks, capacitor histories) in list order.
    for (uint32_t i = 0; i < c.components.size(); ++i) {
        const TubeComponent& e = c.components[i];
        const auto q = static_cast<uint32_t>(c.exc_nodes.size());
        switch (e.kind) {
            case TubeKind::source:
            case TubeKind::variable_source:
                c.exc_nodes.push_back({m[e.a], nn});
                c.exc_sources.push_back({q, i});
                break;
            case TubeKind::current_sink:
                c.exc_nodes.push_back({m[e.b], m[e.a]});
                c.exc_sources.push_back({q, i});
                break;
            case TubeKind::capacitor:
                c.exc_nodes.push_back({m[e.a], m[e.b]});
                c.caps.push_back({m[e.a], m[e.b], e.value, 0});
                c.cap_exc.push_back(q);
                break;
            case TubeKind::variable_capacitor:
                c.exc_nodes.push_back({m[e.a], m[e.b]});
                c.caps.push_back({m[e.a], m[e.b], -1.0, e.k});
                c.cap_exc.push_back(q);
                break;
            default:
                break;
        }
    }
    c.i_cap.assign(c.caps.size(), 0.0);

    const size_t mp = c.ports.size();
    const size_t ne = c.exc_nodes.size();
    c.vport.assign(mp, 0.0);
    c.j0.assign(mp, 0.0);
    c.gdiag.assign(mp, 0.0);
    c.gcross.assign(c.triode_comp.size(), 0.0);
    c.lin.assign(size_t(nn) * nn, 0.0);
    c.lin_perm.assign(nn, 0);
    c.exc_resp.assign(size_t(nn + 1) * ne, 0.0);
    c.port_resp.assign(size_t(nn + 1) * mp, 0.0);
    c.zport.assign(mp * mp, 0.0);
    c.zcross.assign(mp * mp, 0.0);
    c.exc.assign(ne, 0.0);
    c.x0.assign(nn + 1, 0.0);
    c.v0.assign(mp, 0.0);
    c.msys.assign(mp * mp, 0.0);
    c.rsys.assign(mp, 0.0);
    c.cvec.assign(mp, 0.0);
    c.mperm.assign(mp, 0);
    c.full_a.assign(size_t(nn) * nn, 0.0);
    c.full_b.assign(nn, 0.0);
    c.full_perm.assign(nn, 0);
    c.col.assign(nn, 0.0);

    for (size_t first = 0; first < c.triode_comp.size(); first += 4) {
        TriodeLanes t{};
        for (size_t l = 0; l < 4; ++l) {
            const size_t i = first + l < c.triode_comp.size() ? first + l : first;  // spare lanes repeat the first
            const TriodeModel& m = c.components[c.triode_comp[i]].triode;
            t.inv_mu[l] = 1.0 / m.mu;
            t.ex[l] = m.ex;
            t.inv_kg1[l] = 1.0 / m.kg1;
            t.kp[l] = m.kp;
            t.inv_kp[l] = 1.0 / m.kp;
            t.kvb[l] = m.kvb;
        }
        c.triode_lanes.push_back(t);
    }
    for (size_t first = 0; first < c.ediode_comp.size(); first += 4) {
        DiodeLanes d{};
        for (size_t l = 0; l < 4; ++l) {
            const size_t i = first + l < c.ediode_comp.size() ? first + l : first;
            const TubeComponent& e = c.components[c.ediode_comp[i]];
            d.i_s[l] = e.i_s;
            d.v_knee[l] = e.v_knee;
            d.inv_slope[l] = 1.0 / e.v_slope;
        }
        c.ediode_lanes.push_back(d);
    }
    c.port_target = port_target_for(mp);
    c.plan = plan_sparse(c.components.data(), c.components.size(), n, c.fixed_mask);
    if (c.plan.fits) {
        // The plan orders variables and ports itself; both must be the solver's.
        for (uint32_t node = 0; node < n; ++node)
            if (c.plan.node_map[node] != c.node_map[node]) fatal_mismatch();
        if (c.plan.ports != mp) fatal_mismatch();
        for (size_t q = 0; q < mp; ++q)
            if (c.plan.port_a[q] != c.ports[q].a || c.plan.port_b[q] != c.ports[q].b) fatal_mismatch();
        c.sp_base.assign(c.plan.slots + 1u, 0.0);
        c.sp_a.assign(c.plan.slots + 1u, 0.0);
        c.sp_rhs.assign(nn + 1, 0.0);
        c.sp_inv.assign(nn, 0.0);
    } else {
        c.method = SolveMethod::reduced;  // too large for the plan's capacities
    }
    return c;
}

bool TubeCircuit::use_kernel(const SparsePlan& p, SparseKernel kernel) {
    if (!plan.fits || !(p == plan)) return false;
    sparse_kernel = kernel;
    return true;
}


// ---------------------------------------------------------------- linear part


void TubeCircuit::stamp_linear(double* a, SolveKind kind, double hh) const {
    const uint32_t nn = unknowns();
    const auto& m = node_map;
    for (const auto& e : components) {
        switch (e.kind) {
            case TubeKind::resistor:
                stamp_g(a, nn, m[e.a], m[e.b], 1.0 / std::max(e.value, 1e-6));
                break;
            case TubeKind::variable_resistor:
                if (!linear_value_fixed(e.k)) stamp_g(a, nn, m[e.a], m[e.b], 1.0 / std::max(var_r[e.k], 0.001));
                break;
            case TubeKind::source:
                stamp_g(a, nn, m[e.a], nn, 1.0 / e.r);
                break;
            case TubeKind::variable_source:
                stamp_g(a, nn, m[e.a], nn, 1.0 / std::max(var_r[e.j], 0.001));
                break;
            default:
                break;
        }
    }
    if (kind != SolveKind::dc) {
        const double f = (kind == SolveKind::backward_euler ? 1.0 : 2.0) / hh;
        for (const auto& cap : caps) stamp_g(a, nn, cap.a, cap.b, f * cap_value(cap));
    }
    for (uint32_t i = 0; i < nn; ++i) a[i * nn + i] += TUBE_GMIN;
}

bool TubeCircuit::refresh_linear_part(SolveKind kind, double hh) {
    // The key holds the kind of solve: a DC matrix has no capacitor terms and
    // must never serve the first transient step, whose h may be the same.
    bool same = cache_valid && method == cache_method && kind == cache_kind &&
                (kind == SolveKind::dc || hh == cache_h) && var_c == cache_var_c;
    for (uint32_t k = 0; same && k < 8; ++k)
        if (!linear_value_fixed(k) && !(var_r[k] == cache_var_r[k])) same = false;
    if (same) return cache_ok;

    ++refactorisations;
    linear_epoch = next_linear_epoch.fetch_add(1, std::memory_order_relaxed) + 1;
    cache_valid = true;
    cache_kind = kind;
    cache_h = hh;
    cache_var_r = var_r;
    cache_var_c = var_c;
    cache_method = method;

    const uint32_t nn = unknowns();
    std::fill(lin.begin(), lin.end(), 0.0);
    stamp_linear(lin.data(), kind, hh);
    if (method == SolveMethod::sparse) {
        // The stamps with the linear variables eliminated; the rest of the
        // elimination runs with the devices.
        for (size_t q = 0; q < plan.slots; ++q) sp_base[q] = lin[plan.dense[q]];
        double* a = sp_base.data();
        sp_prefix_ok = true;
        for (uint32_t st = 0; st < plan.prefix; ++st) {
            const double piv = a[plan.pivot[st]];
            if (!(std::fabs(piv) >= TUBE_PIVOT_MIN)) sp_prefix_ok = false;
            const double inv = 1.0 / piv;
            sp_inv[st] = inv;
            for (uint32_t q = plan.nb_begin[st]; q < plan.nb_begin[st + 1]; ++q) a[plan.nb_l[q]] *= inv;
            for (uint32_t q = plan.upd_begin[st]; q < plan.upd_begin[st + 1]; ++q)
                a[plan.upd[q].dst] -= a[plan.upd[q].l] * a[plan.upd[q].u];
        }
        cache_ok = true;
        return true;
    }
    cache_ok = lu_factor(lin.data(), static_cast<int>(nn), lin_perm.data());
    if (!cache_ok) return false;

    const size_t ne = exc_nodes.size();
    const size_t mp = ports.size();
    for (size_t q = 0; q < ne; ++q) {
        std::fill(col.begin(), col.end(), 0.0);
        if (exc_nodes[q].a < nn) col[exc_nodes[q].a] += 1.0;
        if (exc_nodes[q].b < nn) col[exc_nodes[q].b] -= 1.0;
        lu_substitute(lin.data(), static_cast<int>(nn), lin_perm.data(), col.data());
        for (uint32_t i = 0; i < nn; ++i) exc_resp[i * ne + q] = col[i];
        exc_resp[nn * ne + q] = 0.0;
    }
    for (size_t q = 0; q < mp; ++q) {
        std::fill(col.begin(), col.end(), 0.0);
        if (ports[q].a < nn) col[ports[q].a] += 1.0;
        if (ports[q].b < nn) col[ports[q].b] -= 1.0;
        lu_substitute(lin.data(), static_cast<int>(nn), lin_perm.data(), col.data());
        for (uint32_t i = 0; i < nn; ++i) port_resp[i * mp + q] = col[i];
        port_resp[nn * mp + q] = 0.0;
    }
    for (size_t r = 0; r < mp; ++r)
        for (size_t q = 0; q < mp; ++q)
            zport[r * mp + q] = port_resp[ports[r].a * mp + q] - port_resp[ports[r].b * mp + q];
    const size_t nt = triode_comp.size();
    std::fill(zcross.begin(), zcross.end(), 0.0);
    for (size_t r = 0; r < mp; ++r)
        for (size_t t = 0; t < nt; ++t) zcross[r * mp + nt + t] = zport[r * mp + t];
    return true;
}

void TubeCircuit::fill_excitations(SolveKind kind, double hh, double s, double u) {
    for (const SourceRef& src : exc_sources) {
        const TubeComponent& e = components[src.comp];
        double v;
        if (e.kind == TubeKind::current_sink)
            v = s * e.value;
        else
            v = (e.k == 0 ? s * e.value : u) / (e.kind == TubeKind::source ? e.r : std::max(var_r[e.j], 0.001));
        exc[src.q] = v;
    }
    const double f = (kind == SolveKind::backward_euler ? 1.0 : 2.0) / hh;
    const bool trapezoidal = kind == SolveKind::trapezoidal;
    for (size_t ci = 0; ci < caps.size(); ++ci) {
        const CapRef& cap = caps[ci];
        double hist = 0.0;
        if (kind != SolveKind::dc) {
            const double vp = x_prev[cap.a] - x_prev[cap.b];
            hist = f * cap_value(cap) * vp + (trapezoidal ? i_cap[ci] : 0.0);
        }
        exc[cap_exc[ci]] = hist;
    }
}

// ---------------------------------------------------------------- devices

void TubeCircuit::evaluate_devices() {
    const size_t mp = ports.size();
    for (size_t q = 0; q < mp; ++q) vport[q] = x[ports[q].a] - x[ports[q].b];
    const size_t nt = triode_comp.size();
    for (size_t t = 0; t < nt; ++t) {
        const TriodeModel& tm = components[triode_comp[t]].triode;
        const TriodeEval r = triode_eval(tm, vport[t], vport[nt + t]);
        j0[t] = r.ip;
        gdiag[t] = r.dip_dvpk;
        gcross[t] = r.dip_dvgk;
        j0[nt + t] = r.ig;
        gdiag[nt + t] = r.dig_dvgk;
    }
    size_t q = 2 * nt;
    for (size_t i = 0; i < vdiode_comp.size(); ++i, ++q) {
        const DiodeEval r = vacuum_diode_eval(vport[q]);
        j0[q] = r.i;
        gdiag[q] = r.di;
    }
    for (size_t i = 0; i < ediode_comp.size(); ++i, ++q) {
        const TubeComponent& e = components[ediode_comp[i]];
        const DiodeEval r = exp_diode_eval(e.i_s, e.v_knee, e.v_slope, vport[q]);
        j0[q] = r.i;
        gdiag[q] = r.di;
    }
    for (size_t i = 0; i < fixed_comp.size(); ++i, ++q) {
        const double g = 1.0 / std::max(var_r[components[fixed_comp[i]].k], 0.001);
        j0[q] = g * vport[q];
        gdiag[q] = g;
    }
}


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

bool TubeCircuit::newton_target_sparse(SolveKind kind, double hh, double s, double u) {
    evaluate_devices_fast();
    const SparsePlan& p = plan;
    const uint32_t nn = unknowns();
    double* __restrict a = sp_a.data();
    double* __restrict b = xhat.data();  // right side, solved in place
    std::copy(sp_base.begin(), sp_base.end(), sp_a.begin());
    std::copy(sp_rhs.begin(), sp_rhs.end(), xhat.begin());
    const size_t nt = p.triodes;
    // Device companions: conductance g and current j0 - g v across each port.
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

bool TubeCircuit::newton_target_full(SolveKind kind, double hh, double s, double u) {
    evaluate_devices();
    const uint32_t nn = unknowns();
    double* a = full_a.data();
    double* b = full_b.data();
    std::fill(full_a.begin(), full_a.end(), 0.0);
    std::fill(full_b.begin(), full_b.end(), 0.0);
    stamp_linear(a, kind, hh);
    fill_excitations(kind, hh, s, u);
    for (size_t q = 0; q < exc_nodes.size(); ++q) {
        if (exc_nodes[q].a < nn) b[exc_nodes[q].a] += exc[q];
        if (exc_nodes[q].b < nn) b[exc_nodes[q].b] -= exc[q];
    }
    const size_t mp = ports.size();
    const size_t nt = triode_comp.size();
    for (size_t q = 0; q < mp; ++q) {
        const Port& p = ports[q];
        stamp_g(a, nn, p.a, p.b, gdiag[q]);
        double c = j0[q] - gdiag[q] * vport[q];
        if (q < nt) {
            const Port& g = ports[nt + q];
            stamp_gm(a, nn, p.a, p.b, g.a, g.b, gcross[q]);
            c -= gcross[q] * vport[nt + q];
        }
        if (p.a < nn) b[p.a] -= c;
        if (p.b < nn) b[p.b] += c;
    }
    if (!lu_factor(a, static_cast<int>(nn), full_perm.data())) return false;
    lu_substitute(a, static_cast<int>(nn), full_perm.data(), b);
    std::copy(full_b.begin(), full_b.end(), xhat.begin());
    xhat[nn] = 0.0;
    return true;
}

// ---------------------------------------------------------------- Newton iteration

bool TubeCircuit::prepare_sparse(SolveKind kind, double hh, double s, double u) {
    if (!refresh_linear_part(kind, hh)) return false;
    fill_excitations(kind, hh, s, u);
    std::fill(sp_rhs.begin(), sp_rhs.end(), 0.0);
    for (size_t q = 0; q < exc_nodes.size(); ++q) {
        sp_rhs[exc_nodes[q].a] += exc[q];
        sp_rhs[exc_nodes[q].b] -= exc[q];
    }
    // Forward substitution through the linear variables, once per solve.
    for (uint32_t st = 0; st < plan.prefix; ++st) {
        const double bk = sp_rhs[plan.order[st]];
        for (uint32_t q = plan.nb_begin[st]; q < plan.nb_begin[st + 1]; ++q)
            sp_rhs[plan.nb_var[q]] -= sp_base[plan.nb_l[q]] * bk;
    }
    return true;
}

bool TubeCircuit::solve(SolveKind kind, double hh, double s, double u, int iters) {
    const uint32_t nn = unknowns();
    const size_t mp = ports.size();
    if (method == SolveMethod::sparse) {
        if (!prepare_sparse(kind, hh, s, u)) return false;
    } else if (method == SolveMethod::reduced) {
        if (!refresh_linear_part(kind, hh)) return false;
        fill_excitations(kind, hh, s, u);
        const size_t ne = exc_nodes.size();
        for (uint32_t i = 0; i < nn; ++i) {
            const double* r = exc_resp.data() + i * ne;
            double acc = 0.0;
            for (size_t q = 0; q < ne; ++q) acc += r[q] * exc[q];
            x0[i] = acc;
        }
        x0[nn] = 0.0;
        for (size_t q = 0; q < mp; ++q) v0[q] = x0[ports[q].a] - x0[ports[q].b];
    }
    double* xv = x.data();  // the targets read x and write xhat: no restrict here
    double* dv = delta.data();
    const double* xh = xhat.data();
    for (int it = 0; it < iters; ++it) {
        ++iterations;
        const bool ok = method == SolveMethod::sparse
                            ? (sparse_kernel != nullptr ? sparse_kernel(*this, kind, hh, s, u)
                                                        : newton_target_sparse(kind, hh, s, u))
                        : method == SolveMethod::full ? newton_target_full(kind, hh, s, u)
                        : port_target != nullptr      ? port_target(*this)
                                                      : newton_target_reduced();
        if (!ok) return false;
        double big = 0.0;
        for (uint32_t i = 0; i < nn; ++i) {
            const double d = xh[i] - xv[i];
            dv[i] = d;
            const double m = std::fabs(d);
            big = m > big ? m : big;
            if (!(m == m)) big = m;  // NaN from the devices stays visible
        }
        dv[nn] = 0.0;
        if (!(big == big)) return false;
        double alpha = big <= TUBE_NEWTON_LIMIT ? 1.0 : TUBE_NEWTON_LIMIT / big;
        // Junction limits: vacuum diodes, then exponential diodes.
        for (const Junction& jn : junctions) {
            const double v_old = xv[jn.a] - xv[jn.b];
            const double dj = dv[jn.a] - dv[jn.b];
            if (dj > 0.0 && v_old + alpha * dj > jn.crit) {
                double allowed = jn.lim + std::max(jn.crit - v_old, 0.0);
                if (jn.vacuum) allowed += std::max(v_old - jn.crit, 0.0);
                if (alpha * dj > allowed) alpha = allowed / dj;
            }
        }
        // Converged when every |alpha delta_i| / (|x_i| + 1) is below the
        // tolerance, tested without the divisions.
        bool converged = true;
        for (uint32_t i = 0; i < nn; ++i) {
            const double d = alpha * dv[i];
            converged = converged & (std::fabs(d) < tolerance * (std::fabs(xv[i]) + 1.0));
            xv[i] += d;
        }
        if (converged && it > 0) return true;
    }
    return false;
}

// ---------------------------------------------------------------- stepping

bool TubeCircuit::operating_point() {
    last_eval.valid = false;
    bool ok = false;
    for (int i = 1; i <= 20; ++i) ok = solve(SolveKind::dc, h, 0.05 * i, 0.0, 300);
    x_prev = x;
    std::fill(i_cap.begin(), i_cap.end(), 0.0);
    first_step = true;
    u_prev = 0.0;
    return ok;
}

bool TubeCircuit::step(double u) {
    last_eval.valid = false;
    const bool ok = substep(u_prev, u, h, 0);
    u_prev = u;
    return ok;
}

bool TubeCircuit::substep(double u_start, double u_end, double hh, int depth) {
    std::copy(x.begin(), x.end(), save[depth].begin());
    const SolveKind kind = first_step ? SolveKind::backward_euler : SolveKind::trapezoidal;
    bool ok = solve(kind, hh, 1.0, u_end, max_iter);
    if (ok)
        for (double v : x) ok = ok && std::isfinite(v);
    if (ok || depth == TUBE_MAX_DEPTH) {
        if (!ok) ++forced;
        accept_step(hh);
        return ok;
    }
    const auto& from = depth == 0 ? x_prev : save[depth];
    std::copy(from.begin(), from.end(), x.begin());
    const double mid = 0.5 * (u_start + u_end);
    const bool first = substep(u_start, mid, 0.5 * hh, depth + 1);
    const bool second = substep(mid, u_end, 0.5 * hh, depth + 1);
    return first && second;
}

void TubeCircuit::accept_step(double hh) {
    // A blown-up solution is never kept: the circuit holds its last state.
    for (double v : x)
        if (!std::isfinite(v)) {
            std::copy(x_prev.begin(), x_prev.end(), x.begin());
            break;
        }
    for (size_t ci = 0; ci < caps.size(); ++ci) {
        const CapRef& cap = caps[ci];
        const double dv = (x[cap.a] - x[cap.b]) - (x_prev[cap.a] - x_prev[cap.b]);
        const double c = cap_value(cap);
        i_cap[ci] = first_step ? (c / hh) * dv : (2.0 * c / hh) * dv - i_cap[ci];
    }
    std::copy(x.begin(), x.end(), x_prev.begin());
    first_step = false;
}

}  // namespace solka
