#pragma once
// A fixed circuit stepped with everything known while the program is
// compiled: the plan's slots, the devices' constants and the excitations are
// constants, so the Newton iteration is straight-line code over local arrays.
// It runs one channel, or two channels' copies of the circuit together: then
// every quantity is a pair of doubles, the left channel's in lane 0 and the
// right channel's in lane 1, so one instruction serves both channels. Per lane
// it solves what TubeCircuit::step solves with the sparse solve, to the same
// Newton tolerance, with two savings: an iteration that follows a small step
// keeps the last factorisation, and the linear variables are solved once at
// the end instead of in every iteration. A lane whose first attempt at a
// sample fails (no convergence, a pivot the fixed order makes too small, a
// non-finite value) is dropped and its channel steps through the ordinary
// path, sub-steps and all.

#include <array>
#include <cmath>
#include <cstdint>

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
        if (e.kind == TubeKind::triode && d.triodes < SparsePlan::MAX_TRIODES)
            d.triode[d.triodes++] = e.triode;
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
        uint16_t a = 0, b = 0;  // current into a, out of b
        bool variable = false;  // R is var_r[k], or C is var_c[k]
        uint32_t k = 0;
        double value = 0.0;  // V of a constant source, I of a sink, C of a capacitor
        double r = 0.0;      // R of a source
    };
    uint16_t count = 0, capacitors = 0;
    std::array<Excitation, 32> excitation{};
};

constexpr TubeExcitationSet tube_excitation_set(const TubeComponent* list, size_t count,
                                                const SparsePlan& p) {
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

inline namespace SOLKA_FEATURE_LEVEL_NS {

namespace lane_detail {

using simd::f64x2;
using simd::i64x2;
using namespace device_laws;

// One channel: plain doubles and flags. Two channels: pairs of doubles and
// lane masks. The iteration is written once over these.
template <int L>
struct Lanes;

template <>
struct Lanes<1> {
    using T = double;
    using M = bool;
    static constexpr M all = true, none = false;
    static T make(const double* v) { return v[0]; }
    static double at(T v, int) { return v; }
    static bool on(M m, int) { return m; }
    static bool any(M m) { return m; }
    static M andnot(M a, M b) { return a && !b; }
    static T abs(T v) { return std::fabs(v); }
    static T max(T a, T b) { return a > b ? a : b; }
    static T keep(M m, T v) { return m ? v : 0.0; }
};

template <>
struct Lanes<2> {
    using T = f64x2;
    using M = i64x2;
    static constexpr M all = {-1, -1}, none = {0, 0};
    static T make(const double* v) { return T{v[0], v[1]}; }
    static double at(T v, int l) { return v[l]; }
    static bool on(M m, int l) { return m[l] != 0; }
    static bool any(M m) { return (m[0] | m[1]) != 0; }
    static M andnot(M a, M b) { return a & ~b; }
    static T abs(T v) { return simd::vabs(v); }
    static T max(T a, T b) { return simd::vmax(a, b); }
    static T keep(M m, T v) { return simd::vkeep(m, v); }
};

// Lanes of one device evaluation: four with AVX, two without. One channel
// evaluates that many devices of a kind at once, two channels half as many.
#if defined(__AVX__)
inline constexpr int EVAL_WIDTH = 4;
typedef double f64xw __attribute__((vector_size(32)));
#else
inline constexpr int EVAL_WIDTH = 2;
typedef f64x2 f64xw;
#endif

// The devices of one kind as items (device, lane), device by device, in
// chunks of EVAL_WIDTH; a last chunk that is not full repeats its last item.
template <int L, int N>
struct DeviceItems {
    static constexpr int ITEMS = N * L;
    static constexpr int CHUNKS = (ITEMS + EVAL_WIDTH - 1) / EVAL_WIDTH;
    static constexpr int item(int c, int j) {
        return c * EVAL_WIDTH + j < ITEMS ? c * EVAL_WIDTH + j : ITEMS - 1;
    }
    static constexpr int device(int c, int j) { return item(c, j) / L; }
    static constexpr int lane(int c, int j) { return item(c, j) % L; }
    static constexpr bool real(int c, int j) { return c * EVAL_WIDTH + j < ITEMS; }
};

template <class T>
SOLKA_SIMD_INLINE double lane_of(const T& v, int l) {
    if constexpr (sizeof(T) == sizeof(double))
        return v;
    else
        return v[l];
}

// A vector of one value per lane of chunk C: f(device, lane).
template <class Items, int C, class F>
SOLKA_SIMD_INLINE f64xw chunk_of(F f) {
    return [&]<int... J>(std::integer_sequence<int, J...>) __attribute__((always_inline)) {
        return f64xw{f(Items::device(C, J), Items::lane(C, J))...};
    }
    (std::make_integer_sequence<int, EVAL_WIDTH>{});
}

// Device currents and conductances at the port voltages vp, EVAL_WIDTH
// (device, lane) items at a time.
template <const SparsePlan& P, const TubeDeviceSet& D, int L>
SOLKA_SIMD_INLINE void evaluate(const typename Lanes<L>::T* vp, const typename Lanes<L>::T* g_fixed,
                                typename Lanes<L>::T* j0, typename Lanes<L>::T* gd,
                                typename Lanes<L>::T* gx) {
    using kernel_detail::unroll;
    using V = f64xw;
    constexpr int NT = D.triodes, NV = D.vacuum_diodes, NE = D.exp_diodes, NF = D.fixed;
    static_assert(2 * NT + NV + NE + NF == P.ports, "device set and plan disagree");
    using TI = DeviceItems<L, NT>;
    using VI = DeviceItems<L, NV>;
    using EI = DeviceItems<L, NE>;
    // A chunk holds whole devices (EVAL_WIDTH is a multiple of L): each one's
    // lanes are written at once.
    static_assert(EVAL_WIDTH % L == 0);
    auto scatter = [&]<class Items, int C>(auto* dst, int offset, V v) __attribute__((always_inline)) {
        unroll<0, EVAL_WIDTH>([&]<int J>() __attribute__((always_inline)) {
            if constexpr (Items::real(C, J) && Items::lane(C, J) == 0) {
                if constexpr (L == 1)
                    dst[offset + Items::device(C, J)] = v[J];
                else
                    dst[offset + Items::device(C, J)] = f64x2{v[J], v[J + 1]};
            }
        });
    };
    unroll<0, TI::CHUNKS>([&]<int C>() __attribute__((always_inline)) {
        constexpr auto model = [](int d) { return D.triode[d]; };
        const TriodeLaw<V> law{
            chunk_of<TI, C>([&](int d, int) { return model(d).kp; }),
            chunk_of<TI, C>([&](int d, int) { return 1.0 / model(d).kp; }),
            chunk_of<TI, C>([&](int d, int) { return 1.0 / model(d).mu; }),
            chunk_of<TI, C>([&](int d, int) { return model(d).kvb; }),
            chunk_of<TI, C>([&](int d, int) { return model(d).ex; }),
            chunk_of<TI, C>([&](int d, int) { return 1.0 / model(d).kg1; }),
        };
        const V vpk = chunk_of<TI, C>([&](int d, int l) { return lane_of(vp[d], l); });
        const V vgk = chunk_of<TI, C>([&](int d, int l) { return lane_of(vp[NT + d], l); });
        const TriodeOut<V> r = triode_law(vpk, vgk, law);
        scatter.template operator()<TI, C>(j0, 0, r.ip);
        scatter.template operator()<TI, C>(gd, 0, r.g_pk);
        scatter.template operator()<TI, C>(gx, 0, r.g_gk);
        scatter.template operator()<TI, C>(j0, NT, r.ig);
        scatter.template operator()<TI, C>(gd, NT, r.g_grid);
    });
    unroll<0, VI::CHUNKS>([&]<int C>() __attribute__((always_inline)) {
        constexpr int Q = 2 * NT;
        V i, g;
        vacuum_diode_law(chunk_of<VI, C>([&](int d, int l) { return lane_of(vp[Q + d], l); }), i, g);
        scatter.template operator()<VI, C>(j0, Q, i);
        scatter.template operator()<VI, C>(gd, Q, g);
    });
    unroll<0, EI::CHUNKS>([&]<int C>() __attribute__((always_inline)) {
        constexpr int Q = 2 * NT + NV;
        V i, g;
        exp_diode_law(chunk_of<EI, C>([&](int d, int l) { return lane_of(vp[Q + d], l); }),
                      chunk_of<EI, C>([](int d, int) { return D.i_s[d]; }),
                      chunk_of<EI, C>([](int d, int) { return D.v_knee[d]; }),
                      chunk_of<EI, C>([](int d, int) { return 1.0 / D.v_slope[d]; }), i, g);
        scatter.template operator()<EI, C>(j0, Q, i);
        scatter.template operator()<EI, C>(gd, Q, g);
    });
    unroll<0, NF>([&]<int F>() __attribute__((always_inline)) {
        constexpr int Q = 2 * NT + NV + NE + F;
        j0[Q] = g_fixed[F] * vp[Q];
        gd[Q] = g_fixed[F];
    });
}

// The linear part of the channels as the iteration reads it: one channel's
// own arrays, or both channels' interleaved in the cache.
template <int L>
struct LinearPart;

template <>
struct LinearPart<1> {
    const double* base;
    const double* inv;
    LinearPart(TubeCircuit* const c[1], int, int, TubeLaneCache*)
        : base(c[0]->sp_base.data()), inv(c[0]->sp_inv.data()) {}
};

template <>
struct LinearPart<2> {
    const f64x2* base;
    const f64x2* inv;
    LinearPart(TubeCircuit* const c[2], int ns, int nl, TubeLaneCache* cache)
        : base(cache->base), inv(cache->inv) {
        for (int l = 0; l < 2; ++l) {
            const TubeCircuit& k = *c[l];
            if (cache->circuit[l] == &k && cache->epoch[l] == k.linear_epoch) continue;
            for (int i = 0; i < ns; ++i) cache->base[i][l] = k.sp_base[i];
            for (int s = 0; s < nl; ++s) cache->inv[s][l] = k.sp_inv[s];
            cache->circuit[l] = &k;
            cache->epoch[l] = k.linear_epoch;
        }
    }
};

}  // namespace lane_detail

// One sample of circuit P (devices D, excitations X) for L = 1 or 2
// channels: c[l]->step(u[l]) for each, to its tolerance. The circuits must run the
// sparse solve of plan P (`use_kernel` accepted it); two channels keep their
// interleaved linear parts in `cache`. Never allocates.
template <const SparsePlan& P, const TubeDeviceSet& D, const TubeExcitationSet& X, int L>
void step_tube_lanes(TubeCircuit* const c[L], const double u[L], TubeLaneCache* cache) {
    using namespace lane_detail;
    using kernel_detail::unroll;
    using Kind = TubeCircuit::SolveKind;
    using Ln = Lanes<L>;
    using T = typename Ln::T;
    using M = typename Ln::M;
    constexpr int NS = P.slots + 1, NN = P.vars, NP = P.ports, NT = P.triodes, NL = P.prefix;
    constexpr int NV = D.vacuum_diodes, NE = D.exp_diodes, NF = D.fixed, NC = X.capacitors;

    bool ready = true;
    for (int l = 0; l < L; ++l) {
        TubeCircuit& k = *c[l];
        ready = ready && k.max_iter == c[0]->max_iter && k.i_cap.size() == NC &&
                k.refresh_linear_part(k.first_step ? Kind::backward_euler : Kind::trapezoidal, k.h) &&
                k.sp_prefix_ok;
    }
    if (!ready) {
        for (int l = 0; l < L; ++l) c[l]->step(u[l]);
        return;
    }
    const LinearPart<L> lin(c, NS, NL, cache);
    const auto* __restrict base = lin.base;
    // Lane by lane from the circuits: f(circuit) for each.
    auto gather = [&](auto f) __attribute__((always_inline)) {
        double v[L];
        for (int l = 0; l < L; ++l) v[l] = f(*c[l]);
        return Ln::make(v);
    };

    T x[NN + 1], x_prev[NN + 1], rhs[NN + 1], inv[NN], g_fixed[NF > 0 ? NF : 1], i_cap[NC > 0 ? NC : 1];
    T cap_c[NC > 0 ? NC : 1];
    unroll<0, NL>([&]<int S>() __attribute__((always_inline)) { inv[S] = lin.inv[S]; });
    unroll<0, NN>([&]<int I>() __attribute__((always_inline)) {
        x[I] = gather([](const TubeCircuit& k) { return k.x[I]; });
        x_prev[I] = gather([](const TubeCircuit& k) { return k.x_prev[I]; });
    });
    x[NN] = x_prev[NN] = T{} + 0.0;
    unroll<0, NC>([&]<int C>() __attribute__((always_inline)) {
        i_cap[C] = gather([](const TubeCircuit& k) { return k.i_cap[C]; });
    });
    const T h = gather([](const TubeCircuit& k) { return k.h; });
    const T f = gather([](const TubeCircuit& k) { return k.first_step ? 1.0 : 2.0; }) / h;
    const M trapezoidal = gather([](const TubeCircuit& k) { return k.first_step ? 0.0 : 1.0; }) > 0.0;
    const T input = Ln::make(u);

    // The right side: sources, sinks and capacitor histories (list order, as
    // the ordinary solve adds them), then the forward substitution through
    // the linear variables.
    unroll<0, NN + 1>([&]<int I>() __attribute__((always_inline)) { rhs[I] = T{} + 0.0; });
    {
        int ci = 0;
        unroll<0, X.count>([&]<int E>() __attribute__((always_inline)) {
            constexpr TubeExcitationSet::Excitation e = X.excitation[E];
            T v;
            if constexpr (e.kind == TubeExcitationSet::sink) {
                v = T{} + 1.0 * e.value;
            } else if constexpr (e.kind == TubeExcitationSet::capacitor) {
                const T cv =
                    e.variable ? gather([](const TubeCircuit& k) { return k.var_c[e.k]; }) : T{} + e.value;
                cap_c[ci] = cv;
                const T hist = f * cv * (x_prev[e.a] - x_prev[e.b]);
                v = hist + Ln::keep(trapezoidal, i_cap[ci]);
                ++ci;
            } else {
                const T r = e.variable
                                ? gather([](const TubeCircuit& k) { return std::max(k.var_r[e.k], 0.001); })
                                : T{} + e.r;
                const T num = e.kind == TubeExcitationSet::constant_source ? T{} + 1.0 * e.value : input;
                v = num / r;
            }
            rhs[e.a] += v;
            rhs[e.b] -= v;
        });
    }
    unroll<0, NL>([&]<int S>() __attribute__((always_inline)) {
        const T bk = rhs[P.order[S]];
        unroll<P.nb_begin[S], P.nb_begin[S + 1]>([&]<int Q>() __attribute__((always_inline)) {
            rhs[P.nb_var[Q]] -= base[P.nb_l[Q]] * bk;
        });
    });
    unroll<0, NF>([&]<int F>() __attribute__((always_inline)) {
        g_fixed[F] =
            1.0 / gather([](const TubeCircuit& k) { return std::max(k.var_r[D.fixed_k[F]], 0.001); });
    });
    const T tolerance = gather([](const TubeCircuit& k) { return k.tolerance; });

    // The first iteration may start from the last sample's last device
    // evaluation (in every lane, or in none).
    bool reuse = true;
    for (int l = 0; l < L; ++l) reuse = reuse && c[l]->last_eval.valid;

    M active = Ln::all, failed = Ln::none;
    uint64_t iterations[L] = {};
    // Device companions: conductance g and current j0 - g ve across each
    // port, linearised at the port voltages ve.
    T ve[NP]{}, j0[NP]{}, gd[NP]{}, gx[NT > 0 ? NT : 1]{};
    // The conductances in the factorised matrix a, and its pivots' state.
    // Once the step is small, an iteration keeps the factorisation and only
    // moves the companion currents to the new evaluation (a chord step):
    // the matrix's conductances lag by one iteration, which slows
    // convergence only where it has nearly converged anyway.
    T gdm[NP]{}, gxm[NT > 0 ? NT : 1]{};
    T a[NS];
    M ok = Ln::all;
    M chord = Ln::none;  // lanes whose next iteration keeps the factorisation
    for (int it = 0; it < c[0]->max_iter; ++it) {
        for (int l = 0; l < L; ++l) iterations[l] += Ln::on(active, l);
        T vp[NP];  // port voltages at x
        unroll<0, NP>([&]<int Q>()
                          __attribute__((always_inline)) { vp[Q] = x[P.port_a[Q]] - x[P.port_b[Q]]; });
        if (it == 0 && reuse) {
            unroll<0, NP - NF>([&]<int Q>() __attribute__((always_inline)) {
                ve[Q] = gather([](const TubeCircuit& k) { return k.last_eval.vp[Q]; });
                j0[Q] = gather([](const TubeCircuit& k) { return k.last_eval.j0[Q]; });
                gd[Q] = gather([](const TubeCircuit& k) { return k.last_eval.gd[Q]; });
            });
            unroll<0, NT>([&]<int K>() __attribute__((always_inline)) {
                gx[K] = gather([](const TubeCircuit& k) { return k.last_eval.gx[K]; });
            });
            // The fixed resistors take this sample's values.
            unroll<NP - NF, NP>([&]<int Q>() __attribute__((always_inline)) {
                ve[Q] = vp[Q];
                j0[Q] = g_fixed[Q - (NP - NF)] * vp[Q];
                gd[Q] = g_fixed[Q - (NP - NF)];
            });
        } else {
            unroll<0, NP>([&]<int Q>() __attribute__((always_inline)) { ve[Q] = vp[Q]; });
            evaluate<P, D, L>(vp, g_fixed, j0, gd, gx);
        }
        T b[NN + 1];
        unroll<0, NN + 1>([&]<int I>() __attribute__((always_inline)) { b[I] = rhs[I]; });
        // Unless every lane keeps it, the matrix is factorised again, with
        // the old conductances in the lanes that keep theirs (which gives
        // them the same factors).
        if (it == 0 || Ln::any(Ln::andnot(Ln::all, chord))) {
            unroll<0, NP>([&]<int Q>() __attribute__((always_inline)) { gdm[Q] = chord ? gdm[Q] : gd[Q]; });
            unroll<0, NT>([&]<int K>() __attribute__((always_inline)) { gxm[K] = chord ? gxm[K] : gx[K]; });
            unroll<0, NS>([&]<int I>() __attribute__((always_inline)) { a[I] = base[I]; });
            // A conductance g at the slots PS.
            auto stamp = [&]<SparsePlan::Slots PS>(T g) __attribute__((always_inline)) {
                a[PS.aa] += g;
                a[PS.bb] += g;
                a[PS.ab] -= g;
                a[PS.ba] -= g;
            };
            unroll<0, NP>([&]<int Q>() __attribute__((always_inline)) {
                stamp.template operator()<P.port[Q]>(gdm[Q]);
            });
            // Each plate current's dependence on its grid voltage.
            unroll<0, NT>([&]<int K>() __attribute__((always_inline)) {
                stamp.template operator()<P.cross[K]>(gxm[K]);
            });
            // Elimination in the planned order after the linear variables; a
            // pivot too small for the fixed order drops its lane.
            ok = Ln::all;
            unroll<NL, NN>([&]<int S>() __attribute__((always_inline)) {
                constexpr int N0 = P.nb_begin[S], N1 = P.nb_begin[S + 1];
                const T piv = a[P.pivot[S]];
                T col_max = T{} + 0.0;
                unroll<N0, N1>([&]<int Q>() __attribute__((always_inline)) {
                    col_max = Ln::max(col_max, Ln::abs(a[P.nb_l[Q]]));
                });
                const T mag = Ln::abs(piv);
                ok = ok & (mag >= TUBE_PIVOT_MIN) & (mag >= TUBE_SPARSE_PIVOT_RATIO * col_max);
                inv[S] = 1.0 / piv;
                unroll<N0, N1>([&]<int Q>() __attribute__((always_inline)) { a[P.nb_l[Q]] *= inv[S]; });
                unroll<P.upd_begin[S], P.upd_begin[S + 1]>([&]<int Q>() __attribute__((always_inline)) {
                    constexpr SparsePlan::Update up = P.upd[Q];
                    a[up.dst] -= a[up.l] * a[up.u];
                });
            });
        }
        // The companion currents out of node A into node B: j0 - g ve with the
        // matrix's conductances.
        auto inject = [&]<int A, int B>(T cur) __attribute__((always_inline)) {
            b[A] -= cur;
            b[B] += cur;
        };
        unroll<0, NP>([&]<int Q>() __attribute__((always_inline)) {
            inject.template operator()<P.port_a[Q], P.port_b[Q]>(j0[Q] - gdm[Q] * ve[Q]);
        });
        unroll<0, NT>([&]<int K>() __attribute__((always_inline)) {
            inject.template operator()<P.port_b[K], P.port_a[K]>(gxm[K] * ve[NT + K]);
        });
        // Forward substitution through the nonlinear block, then back substitution.
        unroll<NL, NN>([&]<int S>() __attribute__((always_inline)) {
            const T bk = b[P.order[S]];
            unroll<P.nb_begin[S], P.nb_begin[S + 1]>([&]<int Q>() __attribute__((always_inline)) {
                b[P.nb_var[Q]] -= a[P.nb_l[Q]] * bk;
            });
        });
        // The linear variables wait for the end of the iteration: they are a
        // passive network's weighted means of the nonlinear ones, so they
        // never move further than those, and neither the limits nor the
        // convergence test needs them.
        unroll<NL, NN>([&]<int R>() __attribute__((always_inline)) {
            constexpr int S = NN - 1 - (R - NL);
            T v = b[P.order[S]];
            unroll<P.nb_begin[S], P.nb_begin[S + 1]>([&]<int Q>() __attribute__((always_inline)) {
                v -= a[P.nb_u[Q]] * b[P.nb_var[Q]];
            });
            b[P.order[S]] = v * inv[S];
        });

        // The step, its global limit and the junction limits, lane by lane.
        T d[NN + 1];
        d[NN] = T{} + 0.0;  // ground
        T big = T{} + 0.0;
        M nan = Ln::none;
        unroll<NL, NN>([&]<int S>() __attribute__((always_inline)) {
            constexpr int I = P.order[S];
            d[I] = b[I] - x[I];
            const T m = Ln::abs(d[I]);
            big = m > big ? m : big;
            nan = nan | (m != m);
        });
        T diode_move = T{} + 0.0;  // the largest move across a vacuum diode
        T alpha = big <= TUBE_NEWTON_LIMIT ? T{} + 1.0 : TUBE_NEWTON_LIMIT / big;
        unroll<0, NV + NE>([&]<int J>() __attribute__((always_inline)) {
            constexpr int Q = 2 * NT + J;
            constexpr bool vacuum = J < NV;
            constexpr int K = vacuum ? 0 : J - NV;
            constexpr double lim = vacuum ? 0.5 : 3.0 * D.v_slope[K];
            constexpr double crit = vacuum ? -0.5 : D.v_knee[K] - 5.0 * D.v_slope[K];
            const T v_old = vp[Q];
            const T dj = d[P.port_a[Q]] - d[P.port_b[Q]];
            T allowed = lim + Ln::max(crit - v_old, T{} + 0.0);
            if constexpr (vacuum) allowed += Ln::max(v_old - crit, T{} + 0.0);
            const M limit = (dj > 0.0) & (v_old + alpha * dj > crit) & (alpha * dj > allowed);
            alpha = limit ? allowed / dj : alpha;
            if constexpr (vacuum) diode_move = Ln::max(diode_move, Ln::abs(dj));
        });
        const M bad = nan | Ln::andnot(Ln::all, ok);
        const M moving = Ln::andnot(active, bad);
        M converged = it > 0 ? Ln::all : Ln::none;
        unroll<NL, NN>([&]<int S>() __attribute__((always_inline)) {
            constexpr int I = P.order[S];
            const T step = alpha * d[I];
            if (it > 0) converged = converged & (Ln::abs(step) < tolerance * (Ln::abs(x[I]) + 1.0));
            x[I] += Ln::keep(moving, step);
        });
        failed = failed | (active & bad);
        active = Ln::andnot(Ln::andnot(active, bad), converged);
        if (!Ln::any(active)) break;
        // A lane's next iteration keeps this factorisation when its full step
        // was taken and was small.
        chord = (alpha == 1.0) & (big < TUBE_CHORD_STEP) & (diode_move < TUBE_CHORD_DIODE_STEP);
    }
    failed = failed | active;  // out of iterations
    // The linear variables from the final nonlinear ones.
    unroll<0, NL>([&]<int R>() __attribute__((always_inline)) {
        constexpr int S = NL - 1 - R;
        T v = rhs[P.order[S]];
        unroll<P.nb_begin[S], P.nb_begin[S + 1]>([&]<int Q>() __attribute__((always_inline)) {
            v -= base[P.nb_u[Q]] * x[P.nb_var[Q]];
        });
        x[P.order[S]] = v * inv[S];
    });
    // A lane whose voltages are not all finite steps alone (and keeps its state).
    M blown = Ln::none;
    unroll<0, NN>([&]<int I>() __attribute__((always_inline)) { blown = blown | ((x[I] - x[I]) != 0.0); });

    // Accepted lanes take the step: capacitor histories, then the voltages.
    T i_new[NC > 0 ? NC : 1];
    {
        int ci = 0;
        unroll<0, X.count>([&]<int E>() __attribute__((always_inline)) {
            constexpr TubeExcitationSet::Excitation e = X.excitation[E];
            if constexpr (e.kind == TubeExcitationSet::capacitor) {
                const T dv = (x[e.a] - x[e.b]) - (x_prev[e.a] - x_prev[e.b]);
                i_new[ci] = trapezoidal ? (2.0 * cap_c[ci] / h) * dv - i_cap[ci] : (cap_c[ci] / h) * dv;
                ++ci;
            }
        });
    }
    for (int l = 0; l < L; ++l) {
        TubeCircuit& k = *c[l];
        k.iterations += iterations[l];
        if (Ln::on(failed, l) || Ln::on(blown, l)) {
            ++k.retries;
            k.step(u[l]);  // k.x still holds the last accepted step: a fresh start
            continue;
        }
        for (int i = 0; i < NN; ++i) k.x[i] = k.x_prev[i] = Ln::at(x[i], l);
        k.x[NN] = k.x_prev[NN] = 0.0;
        for (int ci = 0; ci < NC; ++ci) k.i_cap[ci] = Ln::at(i_new[ci], l);
        for (int q = 0; q < NP; ++q) {
            k.last_eval.vp[q] = Ln::at(ve[q], l);
            k.last_eval.j0[q] = Ln::at(j0[q], l);
            k.last_eval.gd[q] = Ln::at(gd[q], l);
        }
        for (int t = 0; t < NT; ++t) k.last_eval.gx[t] = Ln::at(gx[t], l);
        k.last_eval.valid = true;
        k.first_step = false;
        k.u_prev = u[l];
    }
}

}  // namespace SOLKA_FEATURE_LEVEL_NS

}  // namespace solka

#pragma GCC diagnostic pop
