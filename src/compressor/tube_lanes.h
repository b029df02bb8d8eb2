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

// The excitations of a fixed circuit (sources, sinks, capacitor histories)
// in list order, with their nodes as variable positions.
struct TubeExcitationSet {
    enum Kind : uint8_t { constant_source, input_source, sink, capacitor };
    struct Excitation {
        Kind kind = constant_source;
        uint16_t a = 0, b = 0;     // current into a, out of b
        bool variable = false;     // R is var_r[k], or C is var_c[k]
        uint32_t k = 0;
        double value = 0.0;        // V of a constant source, I of a sink, C of a capacitor
        double r = 0.0;            // R of a source
    };
    uint16_t count = 0, capacitors = 0;
    std::array<Excitation, 32> excitation{};
};

constexpr TubeExcitationSet tube_excitation_set(const TubeComponent* list, size_t count, const SparsePlan& p) {
    TubeExcitationSet x{};
    const uint16_t ground = p.vars;
    for (size_t i = 0; i < count && x.count < x.excitation.size(); ++i) {
        const TubeComponent& e = list[i];
        TubeExcitationSet::Excitation q{};
        switch (e.kind) {
            case TubeKind::source:
            case TubeKind::variable_source:
                q.kind = e.k == 0 ? TubeExcitationSet::constant_source : TubeExcitationSet::input_source;
                q.a = p.node_map[e.a];
                q.b = ground;
                q.variable = e.kind == TubeKind::variable_source;
                q.k = e.j;
                q.value = e.value;
                q.r = e.r;
                break;
            case TubeKind::current_sink:
                q.kind = TubeExcitationSet::sink;
                q.a = p.node_map[e.b];
                q.b = p.node_map[e.a];
                q.value = e.value;
                break;
            case TubeKind::capacitor:
            case TubeKind::variable_capacitor:
                q.kind = TubeExcitationSet::capacitor;
                q.a = p.node_map[e.a];
                q.b = p.node_map[e.b];
                q.variable = e.kind == TubeKind::variable_capacitor;
                q.k = e.k;
                q.value = e.value;
                ++x.capacitors;
                break;
            default:
                continue;
        }
        x.excitation[x.count++] = q;
    }
    return x;
}

namespace lane_detail {

using simd::f64x2;
using simd::i64x2;
using simd::vabs;

SOLKA_SIMD_INLINE f64x2 pair(double a, double b) { return f64x2{a, b}; }
SOLKA_SIMD_INLINE f64x2 both(double v) { return f64x2{v, v}; }

// Device currents and conductances at the port voltages vp, lane by lane.
template <const SparsePlan& P, const TubeDeviceSet& D>
SOLKA_SIMD_INLINE void evaluate(const f64x2* vp, const f64x2* g_fixed, f64x2* j0, f64x2* gd, f64x2* gx) {
    using kernel_detail::unroll;
    constexpr int NT = D.triodes, NV = D.vacuum_diodes, NE = D.exp_diodes, NF = D.fixed;
    static_assert(2 * NT + NV + NE + NF == P.ports, "device set and plan disagree");
    // One triode after the other: few values live at a time (the two-operand
    // instruction set has sixteen registers), and the processor overlaps one
    // triode's chain of exponentials and logarithms with the next one's.
    unroll<0, NT>([&]<int T>() __attribute__((always_inline)) {
        constexpr TriodeModel m = D.triode[T];
        constexpr double kp = m.kp, inv_kp = 1.0 / m.kp;
        const f64x2 vpk = vp[T], vgk = vp[NT + T];
        const f64x2 ir = 1.0 / simd::vsqrt(m.kvb + vpk * vpk);
        const f64x2 a = kp * ((1.0 / m.mu) + vgk * ir);
        const f64x2 ea = simd::vexp(simd::vmin(a, both(SOFTPLUS_CAP)));
        const f64x2 inv_ua = 1.0 / (1.0 + ea);
        const i64x2 capped = a > SOFTPLUS_CAP;
        const f64x2 sp = capped ? both(SOFTPLUS_CAP) : simd::vlog1p(ea, 1.0 + ea, inv_ua);
        const f64x2 sig = capped ? both(0.0) : ea * inv_ua;
        const f64x2 vpos = simd::vmax(vpk, both(0.0));
        const f64x2 e1 = vpos * inv_kp * sp;
        // Below 1e-250 the plate current is far under any resolution; the
        // threshold also keeps subnormal numbers away from the logarithm.
        const i64x2 on = e1 > 1e-250;
        const f64x2 e1s = on ? e1 : both(1.0);
        const f64x2 ip = on ? simd::vexp(m.ex * simd::vlog(e1s)) * (1.0 / m.kg1) : both(0.0);
        const f64x2 da_dvpk = -kp * vgk * vpk * ir * ir * ir;
        const f64x2 de1_dvpk = (vpk > 0.0 ? sp * inv_kp : both(0.0)) + vpos * inv_kp * sig * da_dvpk;
        const f64x2 de1_dvgk = vpos * sig * ir;
        const f64x2 dip_de1 = m.ex * ip * (1.0 / e1s);
        j0[T] = ip;
        gd[T] = dip_de1 * de1_dvpk;
        gx[T] = dip_de1 * de1_dvgk;
        // Grid current. Grids well below conduction (the usual case): the
        // series of ln(1 + t) to t^5 is exact to 1e-16 there and saves a logarithm.
        const f64x2 w = (vgk - GRID_KNEE) * (1.0 / GRID_SLOPE);
        const f64x2 e = simd::vexp(simd::vmin(w, both(SOFTPLUS_CAP)));
        const f64x2 inv_uw = 1.0 / (1.0 + e);
        const f64x2 lw = simd::all_below(e, 1e-3) ? e * (1.0 - e * (0.5 - e * (1.0 / 3.0 - e * (0.25 - e * 0.2))))
                                                  : simd::vlog1p(e, 1.0 + e, inv_uw);
        const i64x2 gcap = w > SOFTPLUS_CAP;
        j0[NT + T] = GRID_SCALE * (gcap ? both(SOFTPLUS_CAP) : lw);
        gd[NT + T] = gcap ? both(0.0) : (GRID_SCALE / GRID_SLOPE) * e * inv_uw;
    });
    unroll<0, NV>([&]<int V>() __attribute__((always_inline)) {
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
    unroll<0, NE>([&]<int E>() __attribute__((always_inline)) {
        constexpr int Q = 2 * NT + NV + E;
        constexpr double is = D.i_s[E], inv_slope = 1.0 / D.v_slope[E];
        const f64x2 w = (vp[Q] - D.v_knee[E]) * inv_slope;
        const i64x2 expo = w < EXP_LINEAR_FROM;
        const f64x2 e = simd::vexp(simd::vmin(w, both(EXP_LINEAR_FROM)));
        j0[Q] = expo ? is * e : is * EXP_8 * (w - 7.0);
        gd[Q] = expo ? is * e * inv_slope : both(is * EXP_8 * inv_slope);
    });
    unroll<0, NF>([&]<int F>() __attribute__((always_inline)) {
        constexpr int Q = 2 * NT + NV + NE + F;
        j0[Q] = g_fixed[F] * vp[Q];
        gd[Q] = g_fixed[F];
    });
}

}  // namespace lane_detail

// One sample of circuit P (devices D, excitations X) for two channels: the
// same as c[0]->step(u[0]) and c[1]->step(u[1]). Both circuits must run the
// sparse solve of plan P (`use_kernel` accepted it). Never allocates.
template <const SparsePlan& P, const TubeDeviceSet& D, const TubeExcitationSet& X>
void step_tube_pair(TubeCircuit* const c[2], const double u[2], TubeLaneCache& cache) {
    using namespace lane_detail;
    using kernel_detail::unroll;
    using Kind = TubeCircuit::SolveKind;
    constexpr int NS = P.slots + 1, NN = P.vars, NP = P.ports, NT = P.triodes, NL = P.prefix;
    constexpr int NV = D.vacuum_diodes, NE = D.exp_diodes, NF = D.fixed;

    bool ready = c[0]->max_iter == c[1]->max_iter && c[0]->i_cap.size() == X.capacitors &&
                 c[1]->i_cap.size() == X.capacitors;
    for (int l = 0; l < 2; ++l) {
        TubeCircuit& k = *c[l];
        ready = ready && k.refresh_linear_part(k.first_step ? Kind::backward_euler : Kind::trapezoidal, k.h) &&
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
        for (int i = 0; i < NS; ++i) cache.base[i][l] = k.sp_base[i];
        for (int s = 0; s < NL; ++s) cache.inv[s][l] = k.sp_inv[s];
        cache.circuit[l] = &k;
        cache.epoch[l] = k.linear_epoch;
    }

    const TubeCircuit& c0 = *c[0];
    const TubeCircuit& c1 = *c[1];
    const f64x2* __restrict base = cache.base;
    f64x2 x[NN + 1], rhs[NN + 1], inv[NN], g_fixed[NF > 0 ? NF : 1];
    unroll<0, NL>([&]<int S>() __attribute__((always_inline)) { inv[S] = cache.inv[S]; });
    unroll<0, NN>([&]<int I>() __attribute__((always_inline)) { x[I] = pair(c0.x[I], c1.x[I]); });
    x[NN] = both(0.0);
    // The right side: sources, sinks and capacitor histories (list order, as
    // the single-channel solve adds them), then the forward substitution
    // through the linear variables.
    f64x2 x_prev[NN + 1], i_cap[X.capacitors > 0 ? X.capacitors : 1];
    unroll<0, NN>([&]<int I>() __attribute__((always_inline)) { x_prev[I] = pair(c0.x_prev[I], c1.x_prev[I]); });
    x_prev[NN] = both(0.0);
    unroll<0, X.capacitors>([&]<int C>() __attribute__((always_inline)) { i_cap[C] = pair(c0.i_cap[C], c1.i_cap[C]); });
    const f64x2 h = pair(c0.h, c1.h);
    const f64x2 f = pair(c0.first_step ? 1.0 : 2.0, c1.first_step ? 1.0 : 2.0) / h;
    const i64x2 trapezoidal = {c0.first_step ? 0 : -1, c1.first_step ? 0 : -1};
    const f64x2 input = pair(u[0], u[1]);
    unroll<0, NN + 1>([&]<int I>() __attribute__((always_inline)) { rhs[I] = both(0.0); });
    f64x2 cap_c[X.capacitors > 0 ? X.capacitors : 1];
    {
        int ci = 0;
        unroll<0, X.count>([&]<int E>() __attribute__((always_inline)) {
            constexpr TubeExcitationSet::Excitation e = X.excitation[E];
            f64x2 v;
            if constexpr (e.kind == TubeExcitationSet::sink) {
                v = both(1.0 * e.value);
            } else if constexpr (e.kind == TubeExcitationSet::capacitor) {
                const f64x2 cv = e.variable ? pair(c0.var_c[e.k], c1.var_c[e.k]) : both(e.value);
                cap_c[ci] = cv;
                const f64x2 hist = f * cv * (x_prev[e.a] - x_prev[e.b]);
                v = hist + (trapezoidal ? i_cap[ci] : both(0.0));
                ++ci;
            } else {
                const f64x2 r = e.variable ? pair(std::max(c0.var_r[e.k], 0.001), std::max(c1.var_r[e.k], 0.001))
                                           : both(e.r);
                const f64x2 num = e.kind == TubeExcitationSet::constant_source ? both(1.0 * e.value) : input;
                v = num / r;
            }
            rhs[e.a] += v;
            rhs[e.b] -= v;
        });
    }
    unroll<0, NL>([&]<int S>() __attribute__((always_inline)) {
        const f64x2 bk = rhs[P.order[S]];
        unroll<P.nb_begin[S], P.nb_begin[S + 1]>(
            [&]<int Q>() __attribute__((always_inline)) { rhs[P.nb_var[Q]] -= base[P.nb_l[Q]] * bk; });
    });
    unroll<0, NF>([&]<int F>() __attribute__((always_inline)) {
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
        unroll<0, NP>([&]<int Q>() __attribute__((always_inline)) { vp[Q] = x[P.port_a[Q]] - x[P.port_b[Q]]; });
        evaluate<P, D>(vp, g_fixed, j0, gd, gx);
        f64x2 a[NS], b[NN + 1];
        unroll<0, NS>([&]<int I>() __attribute__((always_inline)) { a[I] = base[I]; });
        unroll<0, NN + 1>([&]<int I>() __attribute__((always_inline)) { b[I] = rhs[I]; });
        unroll<0, NP>([&]<int Q>() __attribute__((always_inline)) {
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
        unroll<0, NT>([&]<int T>() __attribute__((always_inline)) {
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
        unroll<NL, NN>([&]<int S>() __attribute__((always_inline)) {
            constexpr int N0 = P.nb_begin[S], N1 = P.nb_begin[S + 1];
            const f64x2 piv = a[P.pivot[S]];
            f64x2 col_max = both(0.0);
            unroll<N0, N1>([&]<int Q>() __attribute__((always_inline)) { col_max = simd::vmax(col_max, vabs(a[P.nb_l[Q]])); });
            const f64x2 mag = vabs(piv);
            ok &= (mag >= TUBE_PIVOT_MIN) & (mag >= TUBE_SPARSE_PIVOT_RATIO * col_max);
            inv[S] = 1.0 / piv;
            const f64x2 bk = b[P.order[S]];
            unroll<N0, N1>([&]<int Q>() __attribute__((always_inline)) {
                const f64x2 lq = a[P.nb_l[Q]] * inv[S];
                a[P.nb_l[Q]] = lq;
                b[P.nb_var[Q]] -= lq * bk;
            });
            unroll<P.upd_begin[S], P.upd_begin[S + 1]>([&]<int Q>() __attribute__((always_inline)) {
                constexpr SparsePlan::Update up = P.upd[Q];
                a[up.dst] -= a[up.l] * a[up.u];
            });
        });
        unroll<0, NN>([&]<int R>() __attribute__((always_inline)) {
            constexpr int S = NN - 1 - R;
            f64x2 v = b[P.order[S]];
            unroll<P.nb_begin[S], P.nb_begin[S + 1]>([&]<int Q>() __attribute__((always_inline)) { v -= a[P.nb_u[Q]] * b[P.nb_var[Q]]; });
            b[P.order[S]] = v * inv[S];
        });

        // The step, its global limit and the junction limits, lane by lane.
        f64x2 d[NN + 1];
        d[NN] = both(0.0);  // ground
        f64x2 big = both(0.0);
        i64x2 nan = {0, 0};
        unroll<0, NN>([&]<int I>() __attribute__((always_inline)) {
            d[I] = b[I] - x[I];
            const f64x2 m = vabs(d[I]);
            big = m > big ? m : big;
            nan |= m != m;
        });
        f64x2 alpha = big <= TUBE_NEWTON_LIMIT ? both(1.0) : TUBE_NEWTON_LIMIT / big;
        unroll<0, NV + NE>([&]<int J>() __attribute__((always_inline)) {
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
        unroll<0, NN>([&]<int I>() __attribute__((always_inline)) {
            const f64x2 step = alpha * d[I];
            converged &= vabs(step) < tolerance * (vabs(x[I]) + 1.0);
            x[I] += simd::vkeep(moving, step);
        });
        failed |= active & bad;
        active &= ~bad & ~(converged & (it > 0 ? -1L : 0L));
        if ((active[0] | active[1]) == 0) break;
    }
    failed |= active;  // out of iterations
    // A lane whose voltages are not all finite steps alone (and keeps its state).
    i64x2 blown = {0, 0};
    unroll<0, NN>([&]<int I>() __attribute__((always_inline)) { blown |= (x[I] - x[I]) != 0.0; });

    // Accepted lanes take the step: capacitor histories, then the voltages.
    f64x2 i_new[X.capacitors > 0 ? X.capacitors : 1];
    {
        int ci = 0;
        unroll<0, X.count>([&]<int E>() __attribute__((always_inline)) {
            constexpr TubeExcitationSet::Excitation e = X.excitation[E];
            if constexpr (e.kind == TubeExcitationSet::capacitor) {
                const f64x2 dv = (x[e.a] - x[e.b]) - (x_prev[e.a] - x_prev[e.b]);
                i_new[ci] = trapezoidal ? (2.0 * cap_c[ci] / h) * dv - i_cap[ci] : (cap_c[ci] / h) * dv;
                ++ci;
            }
        });
    }
    for (int l = 0; l < 2; ++l) {
        TubeCircuit& k = *c[l];
        k.iterations += iterations[l];
        if (failed[l] != 0 || blown[l] != 0) {
            k.step(u[l]);  // k.x still holds the last accepted step: a fresh start
            continue;
        }
        for (int i = 0; i < NN; ++i) k.x[i] = k.x_prev[i] = x[i][l];
        k.x[NN] = k.x_prev[NN] = 0.0;
        for (int ci = 0; ci < X.capacitors; ++ci) k.i_cap[ci] = i_new[ci][l];
        k.first_step = false;
        k.u_prev = u[l];
    }
}

}  // namespace solka

#pragma GCC diagnostic pop
