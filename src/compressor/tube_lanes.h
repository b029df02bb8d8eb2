#pragma once
// The same fixed circuit of two channels stepped together: every quantity of
// the Newton iteration is a pair of doubles, the left channel's in lane 0 and
// the right channel's in lane 1, so one instruction serves both channels and
// the two channels' long chains of device laws and eliminations run side by
// side. Per lane it computes what TubeCircuit::step computes with the sparse
// solve; a lane whose first attempt at a sample fails (no convergence, a pivot
// the fixed order makes too small, a non-finite value) is dropped and its
// channel steps alone through the ordinary path, sub-steps and all.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "compressor/tube_circuit.h"
#include "compressor/tube_devices.h"
#include "compressor/tube_kernel.h"
#include "compressor/tube_math.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace solka {

// The nonlinear devices of a fixed circuit in the solver's port order.
struct TubeDeviceSet {
    uint16_t triodes = 0, vacuum_diodes = 0, exp_diodes = 0, fixed = 0;
    std::array<TriodeModel, SparsePlan::MAX_TRIODES> triode{};
    std::array<double, SparsePlan::MAX_PORTS> i_s{}, v_knee{}, v_slope{};
    std::array<uint32_t, SparsePlan::MAX_PORTS> fixed_k{};  // var_r index of each fixed resistor
};

constexpr TubeDeviceSet tube_device_set(const TubeComponent* list, size_t count, uint8_t fixed_mask) {
    TubeDeviceSet d{};
    for (size_t i = 0; i < count; ++i) {
        const TubeComponent& e = list[i];
        if (e.kind == TubeKind::triode && d.triodes < SparsePlan::MAX_TRIODES) d.triode[d.triodes++] = e.triode;
        if (e.kind == TubeKind::vacuum_diode) ++d.vacuum_diodes;
        if (e.kind == TubeKind::exp_diode && d.exp_diodes < SparsePlan::MAX_PORTS) {
            d.i_s[d.exp_diodes] = e.i_s;
            d.v_knee[d.exp_diodes] = e.v_knee;
            d.v_slope[d.exp_diodes] = e.v_slope;
            ++d.exp_diodes;
        }
        if (e.kind == TubeKind::variable_resistor && e.k < 8 && ((fixed_mask >> e.k) & 1u) != 0 &&
            d.fixed < SparsePlan::MAX_PORTS)
            d.fixed_k[d.fixed++] = e.k;
    }
    return d;
}

namespace lane_detail {

using simd::f64x2;
using simd::i64x2;
using simd::vabs;

SOLKA_SIMD_INLINE f64x2 pair(double a, double b) { return f64x2{a, b}; }
SOLKA_SIMD_INLINE f64x2 both(double v) { return f64x2{v, v}; }

// Device currents and conductances at the port voltages vp, lane by lane;
// the triodes' stages are written across all of them so that their chains of
// exponentials and logarithms overlap.
template <const SparsePlan& P, const TubeDeviceSet& D>
SOLKA_SIMD_INLINE void evaluate(const f64x2* vp, const f64x2* g_fixed, f64x2* j0, f64x2* gd, f64x2* gx) {
    using kernel_detail::unroll;
    constexpr int NT = D.triodes, NV = D.vacuum_diodes, NE = D.exp_diodes, NF = D.fixed;
    static_assert(2 * NT + NV + NE + NF == P.ports, "device set and plan disagree");
    f64x2 inv_root[NT], a[NT], ea[NT], inv_ua[NT], ew[NT], inv_uw[NT], sp[NT], sig[NT], vpos[NT], e1s[NT], lg[NT];
    i64x2 on[NT];
    unroll<0, NT>([&]<int T>() {
        constexpr TriodeModel m = D.triode[T];
        const f64x2 vpk = vp[T], vgk = vp[NT + T];
        inv_root[T] = 1.0 / simd::vsqrt(m.kvb + vpk * vpk);
        a[T] = m.kp * ((1.0 / m.mu) + vgk * inv_root[T]);
    });
    unroll<0, NT>([&]<int T>() {
        ea[T] = simd::vexp(simd::vmin(a[T], both(SOFTPLUS_CAP)));
        inv_ua[T] = 1.0 / (1.0 + ea[T]);
        const f64x2 w = (vp[NT + T] - GRID_KNEE) * (1.0 / GRID_SLOPE);
        ew[T] = simd::vexp(simd::vmin(w, both(SOFTPLUS_CAP)));
        inv_uw[T] = 1.0 / (1.0 + ew[T]);
    });
    unroll<0, NT>([&]<int T>() {
        constexpr TriodeModel m = D.triode[T];
        const i64x2 capped = a[T] > SOFTPLUS_CAP;
        sp[T] = capped ? both(SOFTPLUS_CAP) : simd::vlog1p(ea[T], 1.0 + ea[T], inv_ua[T]);
        sig[T] = capped ? both(0.0) : ea[T] * inv_ua[T];
        vpos[T] = simd::vmax(vp[T], both(0.0));
        const f64x2 e1 = vpos[T] * (1.0 / m.kp) * sp[T];
        // Below 1e-250 the plate current is far under any resolution; the
        // threshold also keeps subnormal numbers away from the logarithm.
        on[T] = e1 > 1e-250;
        e1s[T] = on[T] ? e1 : both(1.0);
    });
    unroll<0, NT>([&]<int T>() { lg[T] = simd::vlog(e1s[T]); });
    unroll<0, NT>([&]<int T>() {
        constexpr TriodeModel m = D.triode[T];
        constexpr double kp = m.kp, inv_kp = 1.0 / m.kp;
        const f64x2 vpk = vp[T], vgk = vp[NT + T];
        const f64x2 ip = on[T] ? simd::vexp(m.ex * lg[T]) * (1.0 / m.kg1) : both(0.0);
        const f64x2 ir = inv_root[T];
        const f64x2 da_dvpk = -kp * vgk * vpk * ir * ir * ir;
        const f64x2 de1_dvpk = (vpk > 0.0 ? sp[T] * inv_kp : both(0.0)) + vpos[T] * inv_kp * sig[T] * da_dvpk;
        const f64x2 de1_dvgk = vpos[T] * sig[T] * ir;
        const f64x2 dip_de1 = m.ex * ip * (1.0 / e1s[T]);
        const f64x2 e = ew[T];
        // Grids well below conduction (the usual case): the series of
        // ln(1 + t) to t^5 is exact to 1e-16 there and saves a logarithm.
        const f64x2 lw = simd::all_below(e, 1e-3) ? e * (1.0 - e * (0.5 - e * (1.0 / 3.0 - e * (0.25 - e * 0.2))))
                                                  : simd::vlog1p(e, 1.0 + e, inv_uw[T]);
        const i64x2 gcap = (vgk - GRID_KNEE) * (1.0 / GRID_SLOPE) > SOFTPLUS_CAP;
        j0[T] = ip;
        gd[T] = dip_de1 * de1_dvpk;
        gx[T] = dip_de1 * de1_dvgk;
        j0[NT + T] = GRID_SCALE * (gcap ? both(SOFTPLUS_CAP) : lw);
        gd[NT + T] = gcap ? both(0.0) : (GRID_SCALE / GRID_SLOPE) * e * inv_uw[T];
    });
    unroll<0, NV>([&]<int V>() {
        constexpr int Q = 2 * NT + V;
        const f64x2 w = (vp[Q] + VDIODE_OFFSET) * (1.0 / VDIODE_SLOPE);
        const i64x2 capped = w > SOFTPLUS_CAP;
        const f64x2 e = simd::vexp(simd::vmin(w, both(SOFTPLUS_CAP)));
        const f64x2 s = capped ? both(VDIODE_SLOPE * SOFTPLUS_CAP) : VDIODE_SLOPE * simd::vlog1p(e);
        const f64x2 sig = capped ? both(0.0) : e / (1.0 + e);
        const i64x2 conducts = s > 0.0;
        const f64x2 rs = simd::vsqrt(simd::vmax(s, both(0.0)));
        j0[Q] = conducts ? VDIODE_PERVEANCE * s * rs : both(0.0);
        gd[Q] = conducts ? (VDIODE_PERVEANCE * 1.5) * rs * sig : both(0.0);
    });
    unroll<0, NE>([&]<int E>() {
        constexpr int Q = 2 * NT + NV + E;
        constexpr double is = D.i_s[E], inv_slope = 1.0 / D.v_slope[E];
        const f64x2 w = (vp[Q] - D.v_knee[E]) * inv_slope;
        const i64x2 expo = w < EXP_LINEAR_FROM;
        const f64x2 e = simd::vexp(simd::vmin(w, both(EXP_LINEAR_FROM)));
        j0[Q] = expo ? is * e : is * EXP_8 * (w - 7.0);
        gd[Q] = expo ? is * e * inv_slope : both(is * EXP_8 * inv_slope);
    });
    unroll<0, NF>([&]<int F>() {
        constexpr int Q = 2 * NT + NV + NE + F;
        j0[Q] = g_fixed[F] * vp[Q];
        gd[Q] = g_fixed[F];
    });
}

}  // namespace lane_detail

// One sample of circuit P (devices D) for two channels: the same as
// c[0]->step(u[0]) and c[1]->step(u[1]). Both circuits must run the sparse
// solve of plan P (`use_kernel` accepted it). Never allocates.
template <const SparsePlan& P, const TubeDeviceSet& D>
void step_tube_pair(TubeCircuit* const c[2], const double u[2], TubeLaneCache& cache) {
    using namespace lane_detail;
    using kernel_detail::unroll;
    using Kind = TubeCircuit::SolveKind;
    constexpr int NS = P.slots + 1, NN = P.vars, NP = P.ports, NT = P.triodes, NL = P.prefix;
    constexpr int NV = D.vacuum_diodes, NE = D.exp_diodes, NF = D.fixed;

    bool ready = c[0]->max_iter == c[1]->max_iter;
    for (int l = 0; l < 2; ++l) {
        TubeCircuit& k = *c[l];
        ready = ready && k.prepare_sparse(k.first_step ? Kind::backward_euler : Kind::trapezoidal, k.h, 1.0, u[l]) &&
                k.sp_prefix_ok;
    }
    if (!ready) {
        c[0]->step(u[0]);
        c[1]->step(u[1]);
        return;
    }
    for (int l = 0; l < 2; ++l) {
        const TubeCircuit& k = *c[l];
        if (cache.circuit[l] == &k && cache.epoch[l] == k.linear_epoch) continue;
        for (int i = 0; i < NS; ++i) cache.base[2 * i + l] = k.sp_base[i];
        for (int s = 0; s < NL; ++s) cache.inv[2 * s + l] = k.sp_inv[s];
        cache.circuit[l] = &k;
        cache.epoch[l] = k.linear_epoch;
    }

    const TubeCircuit& c0 = *c[0];
    const TubeCircuit& c1 = *c[1];
    f64x2 x[NN + 1], rhs[NN + 1], base[NS], inv[NN], g_fixed[NF > 0 ? NF : 1];
    std::memcpy(base, cache.base.data(), sizeof base);
    std::memcpy(inv, cache.inv.data(), sizeof(f64x2) * NL);
    unroll<0, NN>([&]<int I>() { x[I] = pair(c0.x[I], c1.x[I]); });
    x[NN] = both(0.0);
    unroll<0, NN + 1>([&]<int I>() { rhs[I] = pair(c0.sp_rhs[I], c1.sp_rhs[I]); });
    unroll<0, NF>([&]<int F>() {
        constexpr uint32_t k = D.fixed_k[F];
        g_fixed[F] = 1.0 / pair(std::max(c0.var_r[k], 0.001), std::max(c1.var_r[k], 0.001));
    });
    const f64x2 tolerance = pair(c0.tolerance, c1.tolerance);

    i64x2 active = {-1, -1}, failed = {0, 0};
    uint64_t iterations[2] = {0, 0};
    for (int it = 0; it < c0.max_iter; ++it) {
        iterations[0] += active[0] != 0;
        iterations[1] += active[1] != 0;
        // Device companions: conductance g and current j0 - g v across each port.
        f64x2 vp[NP], j0[NP], gd[NP], gx[NT > 0 ? NT : 1];
        unroll<0, NP>([&]<int Q>() { vp[Q] = x[P.port_a[Q]] - x[P.port_b[Q]]; });
        evaluate<P, D>(vp, g_fixed, j0, gd, gx);
        f64x2 a[NS], b[NN + 1];
        unroll<0, NS>([&]<int I>() { a[I] = base[I]; });
        unroll<0, NN + 1>([&]<int I>() { b[I] = rhs[I]; });
        unroll<0, NP>([&]<int Q>() {
            constexpr SparsePlan::Slots ps = P.port[Q];
            const f64x2 g = gd[Q];
            a[ps.aa] += g;
            a[ps.bb] += g;
            a[ps.ab] -= g;
            a[ps.ba] -= g;
            const f64x2 cur = j0[Q] - g * vp[Q];
            b[P.port_a[Q]] -= cur;
            b[P.port_b[Q]] += cur;
        });
        // Each plate current's dependence on its grid voltage.
        unroll<0, NT>([&]<int T>() {
            constexpr SparsePlan::Slots ps = P.cross[T];
            const f64x2 g = gx[T];
            a[ps.aa] += g;
            a[ps.bb] += g;
            a[ps.ab] -= g;
            a[ps.ba] -= g;
            const f64x2 cur = g * vp[NT + T];
            b[P.port_a[T]] += cur;
            b[P.port_b[T]] -= cur;
        });
        // Elimination in the planned order after the linear variables, forward
        // substitution alongside; a pivot too small for the fixed order drops
        // its lane.
        i64x2 ok = {-1, -1};
        unroll<NL, NN>([&]<int S>() {
            constexpr int N0 = P.nb_begin[S], N1 = P.nb_begin[S + 1];
            const f64x2 piv = a[P.pivot[S]];
            f64x2 col_max = both(0.0);
            unroll<N0, N1>([&]<int Q>() { col_max = simd::vmax(col_max, vabs(a[P.nb_l[Q]])); });
            const f64x2 mag = vabs(piv);
            ok &= (mag >= TUBE_PIVOT_MIN) & (mag >= TUBE_SPARSE_PIVOT_RATIO * col_max);
            inv[S] = 1.0 / piv;
            const f64x2 bk = b[P.order[S]];
            unroll<N0, N1>([&]<int Q>() {
                const f64x2 lq = a[P.nb_l[Q]] * inv[S];
                a[P.nb_l[Q]] = lq;
                b[P.nb_var[Q]] -= lq * bk;
            });
            unroll<P.upd_begin[S], P.upd_begin[S + 1]>([&]<int Q>() {
                constexpr SparsePlan::Update up = P.upd[Q];
                a[up.dst] -= a[up.l] * a[up.u];
            });
        });
        unroll<0, NN>([&]<int R>() {
            constexpr int S = NN - 1 - R;
            f64x2 v = b[P.order[S]];
            unroll<P.nb_begin[S], P.nb_begin[S + 1]>([&]<int Q>() { v -= a[P.nb_u[Q]] * b[P.nb_var[Q]]; });
            b[P.order[S]] = v * inv[S];
        });

        // The step, its global limit and the junction limits, lane by lane.
        f64x2 d[NN + 1];
        d[NN] = both(0.0);  // ground
        f64x2 big = both(0.0);
        i64x2 nan = {0, 0};
        unroll<0, NN>([&]<int I>() {
            d[I] = b[I] - x[I];
            const f64x2 m = vabs(d[I]);
            big = m > big ? m : big;
            nan |= m != m;
        });
        f64x2 alpha = big <= TUBE_NEWTON_LIMIT ? both(1.0) : TUBE_NEWTON_LIMIT / big;
        unroll<0, NV + NE>([&]<int J>() {
            constexpr int Q = 2 * NT + J;
            constexpr bool vacuum = J < NV;
            constexpr double lim = vacuum ? 0.5 : 3.0 * D.v_slope[vacuum ? 0 : J - NV];
            constexpr double crit = vacuum ? -0.5 : D.v_knee[vacuum ? 0 : J - NV] - 5.0 * D.v_slope[vacuum ? 0 : J - NV];
            const f64x2 v_old = vp[Q];
            const f64x2 dj = d[P.port_a[Q]] - d[P.port_b[Q]];
            f64x2 allowed = lim + simd::vmax(crit - v_old, both(0.0));
            if constexpr (vacuum) allowed += simd::vmax(v_old - crit, both(0.0));
            const i64x2 limit = (dj > 0.0) & (v_old + alpha * dj > crit) & (alpha * dj > allowed);
            alpha = limit ? allowed / dj : alpha;
        });
        const i64x2 bad = nan | ~ok;
        const i64x2 moving = active & ~bad;
        i64x2 converged = {-1, -1};
        unroll<0, NN>([&]<int I>() {
            const f64x2 step = alpha * d[I];
            converged &= vabs(step) < tolerance * (vabs(x[I]) + 1.0);
            x[I] = moving ? x[I] + step : x[I];
        });
        failed |= active & bad;
        active &= ~bad & ~(converged & (it > 0 ? -1L : 0L));
        if ((active[0] | active[1]) == 0) break;
    }
    failed |= active;  // out of iterations

    for (int l = 0; l < 2; ++l) {
        TubeCircuit& k = *c[l];
        k.iterations += iterations[l];
        bool finite = failed[l] == 0;
        for (int i = 0; finite && i < NN; ++i) finite = std::isfinite(x[i][l]);
        if (!finite) {
            k.step(u[l]);  // k.x still holds the last accepted step: a fresh start
            continue;
        }
        for (int i = 0; i < NN; ++i) k.x[i] = x[i][l];
        k.x[NN] = 0.0;
        k.accept_step(k.h);
        k.u_prev = u[l];
    }
}

}  // namespace solka

#pragma GCC diagnostic pop
