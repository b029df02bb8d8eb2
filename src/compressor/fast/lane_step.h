#pragma once
// A fixed circuit stepped with everything known while the program is
// compiled: the plan's slots, the devices' constants and the excitations are
// constants, so the Newton iteration is straight-line code over local arrays.
// It runs one channel, or two channels' copies of the circuit together, in
// the lanes of lanes.h. Per lane it solves what TubeCircuit::step solves with
// the sparse solve, to the same Newton tolerance, with two savings: an
// iteration that follows a small step keeps the last factorisation, and the
// linear variables are solved once at the end instead of in every iteration.
// A lane whose first attempt at a sample fails (no convergence, a pivot the
// fixed order makes too small, a non-finite value) is dropped and its channel
// steps through the ordinary path, sub-steps and all.

#include <cmath>
#include <cstdint>

#include "compressor/fast/device_set.h"
#include "compressor/fast/kernel.h"
#include "compressor/fast/lanes.h"
#include "compressor/fast/sparse_plan.h"
#include "compressor/fast/steps.h"
#include "compressor/tube_circuit.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// The matrix is always factorised in the first iteration before it is read;
// the compiler cannot always see that through the unrolled loop.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace solka {
inline namespace SOLKA_FEATURE_LEVEL_NS {

namespace lane_detail {

// One sample's working state and its phases, in the order step_tube_lanes
// runs them. Every member function is inlined into the step, so the arrays
// stay the step's own locals.
template <const SparsePlan& P, const TubeDeviceSet& D, const TubeExcitationSet& X, int L>
struct LaneStep {
    using Ln = Lanes<L>;
    using T = typename Ln::T;
    using M = typename Ln::M;
    static constexpr int NS = P.slots + 1, NN = P.vars, NP = P.ports, NT = P.triodes, NL = P.prefix;
    static constexpr int NV = D.vacuum_diodes, NE = D.exp_diodes, NF = D.fixed, NC = X.capacitors;
    static constexpr int NT1 = NT > 0 ? NT : 1, NF1 = NF > 0 ? NF : 1, NC1 = NC > 0 ? NC : 1;

    TubeCircuit* const* c;
    const T* __restrict base;  // the linear part's stamps, its linear variables eliminated

    // The circuits' state and this sample's constants.
    T x[NN + 1], x_prev[NN + 1], rhs[NN + 1], inv[NN], g_fixed[NF1], i_cap[NC1], cap_c[NC1];
    T h, f, input, tolerance;
    M trapezoidal;
    // Device companions: conductance g and current j0 - g ve across each
    // port, linearised at the port voltages ve. Like the conductances
    // below, written in the first iteration before anything reads them
    // (which always factorises), so left unset: clearing them costs the
    // joint step stores the compiler no longer sees are dead.
    T ve[NP], j0[NP], gd[NP], gx[NT1];
    // The conductances in the factorised matrix a. Once the step is small,
    // an iteration keeps the factorisation and only moves the companion
    // currents to the new evaluation (a chord step): the matrix's
    // conductances lag by one iteration, which slows convergence only where
    // it has nearly converged anyway.
    T gdm[NP], gxm[NT1];
    T a[NS];
    M ok = Ln::all;
    // Lane by lane from the circuits: f(circuit) for each.
    template <class F>
    SOLKA_SIMD_INLINE T gather(F fn) const {
        double v[L];
        for (int l = 0; l < L; ++l) v[l] = fn(*c[l]);
        return Ln::make(v);
    }
    // v[0 .. N) from the arrays field(circuit) of the circuits, a row at a
    // time (Lanes::join).
    template <int N, class F>
    SOLKA_SIMD_INLINE void gather_rows(F field, T* v) const {
        const double* src[L];
        for (int l = 0; l < L; ++l) src[l] = field(*c[l]);
        Ln::template join<N>(src, v);
    }

    SOLKA_SIMD_INLINE void load(const LinearPart<L>& lin, const double u[L]) {
        using kernel_detail::unroll;
        unroll<0, NL>([&]<int S>() __attribute__((always_inline)) { inv[S] = lin.inv[S]; });
        gather_rows<NN>([](const TubeCircuit& k) { return k.x.data(); }, x);
        gather_rows<NN>([](const TubeCircuit& k) { return k.x_prev.data(); }, x_prev);
        x[NN] = x_prev[NN] = T{} + 0.0;
        gather_rows<NC>([](const TubeCircuit& k) { return k.i_cap.data(); }, i_cap);
        h = gather([](const TubeCircuit& k) { return k.h; });
        f = gather([](const TubeCircuit& k) { return k.first_step ? 1.0 : 2.0; }) / h;
        trapezoidal = gather([](const TubeCircuit& k) { return k.first_step ? 0.0 : 1.0; }) > 0.0;
        input = Ln::make(u);
    }

    // The right side: sources, sinks and capacitor histories (list order, as
    // the ordinary solve adds them), then the forward substitution through
    // the linear variables.
    SOLKA_SIMD_INLINE void right_side() {
        using kernel_detail::unroll;
        unroll<0, NN + 1>([&]<int I>() __attribute__((always_inline)) { rhs[I] = T{} + 0.0; });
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
        unroll<0, NL>([&]<int S>() __attribute__((always_inline)) {
            const T bk = rhs[P.order[S]];
            unroll<P.nb_begin[S], P.nb_begin[S + 1]>([&]<int Q>() __attribute__((always_inline)) {
                rhs[P.nb_var[Q]] = simd::vfnma(base[P.nb_l[Q]], bk, rhs[P.nb_var[Q]]);
            });
        });
        unroll<0, NF>([&]<int F>() __attribute__((always_inline)) {
            g_fixed[F] =
                1.0 / gather([](const TubeCircuit& k) { return std::max(k.var_r[D.fixed_k[F]], 0.001); });
        });
        tolerance = gather([](const TubeCircuit& k) { return k.tolerance; });
    }

    // The devices linearised at the port voltages vp: evaluated, or (the
    // first iteration, when every lane has it) the last sample's last
    // evaluation with this sample's fixed resistors.
    SOLKA_SIMD_INLINE void linearise(const T* vp, bool reuse) {
        using kernel_detail::unroll;
        if (!reuse) {
            unroll<0, NP>([&]<int Q>() __attribute__((always_inline)) { ve[Q] = vp[Q]; });
            evaluate<P, D, L>(vp, g_fixed, j0, gd, gx);
            return;
        }
        gather_rows<NP - NF>([](const TubeCircuit& k) { return k.last_eval.vp.data(); }, ve);
        gather_rows<NP - NF>([](const TubeCircuit& k) { return k.last_eval.j0.data(); }, j0);
        gather_rows<NP - NF>([](const TubeCircuit& k) { return k.last_eval.gd.data(); }, gd);
        gather_rows<NT>([](const TubeCircuit& k) { return k.last_eval.gx.data(); }, gx);
        unroll<NP - NF, NP>([&]<int Q>() __attribute__((always_inline)) {
            ve[Q] = vp[Q];
            j0[Q] = g_fixed[Q - (NP - NF)] * vp[Q];
            gd[Q] = g_fixed[Q - (NP - NF)];
        });
    }

    // The matrix with the present conductances, in the lanes that do not
    // keep theirs (`chord`: those keep their old ones, which gives them the
    // same factors), eliminated in the planned order after the linear
    // variables; a pivot too small for the fixed order drops its lane.
    static constexpr int PIVOTS = NN - NL;
    SOLKA_SIMD_INLINE void stamp(M chord) {
        using kernel_detail::unroll;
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
        unroll<0, NP>([&]<int Q>()
                          __attribute__((always_inline)) { stamp.template operator()<P.port[Q]>(gdm[Q]); });
        // Each plate current's dependence on its grid voltage.
        unroll<0, NT>([&]<int K>()
                          __attribute__((always_inline)) { stamp.template operator()<P.cross[K]>(gxm[K]); });
        ok = Ln::all;
    }
    // Elimination step K: the pivot of order position NL + K.
    template <int K>
    SOLKA_SIMD_INLINE void eliminate() {
        using kernel_detail::unroll;
        constexpr int S = NL + K;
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
            a[up.dst] = simd::vfnma(a[up.l], a[up.u], a[up.dst]);
        });
    }
    SOLKA_SIMD_INLINE void factorise(M chord) {
        stamp(chord);
        kernel_detail::unroll<0, PIVOTS>([&]<int K>() __attribute__((always_inline)) { eliminate<K>(); });
    }

    // The Newton target of the nonlinear variables into b (which holds the
    // right side): the companion currents with the matrix's conductances,
    // then forward and back substitution through the nonlinear block. The
    // linear variables wait for the end of the iteration: they are a passive
    // network's weighted means of the nonlinear ones, so they never move
    // further than those, and neither the limits nor the convergence test
    // needs them.
    SOLKA_SIMD_INLINE void inject(T* b) const {
        using kernel_detail::unroll;
        // The companion currents out of node A into node B: j0 - g ve.
        auto inject = [&]<int A, int B>(T cur) __attribute__((always_inline)) {
            b[A] -= cur;
            b[B] += cur;
        };
        unroll<0, NP>([&]<int Q>() __attribute__((always_inline)) {
            inject.template operator()<P.port_a[Q], P.port_b[Q]>(simd::vfnma(gdm[Q], ve[Q], j0[Q]));
        });
        unroll<0, NT>([&]<int K>() __attribute__((always_inline)) {
            inject.template operator()<P.port_b[K], P.port_a[K]>(gxm[K] * ve[NT + K]);
        });
    }
    template <int K>
    SOLKA_SIMD_INLINE void forward(T* b) const {
        constexpr int S = NL + K;
        const T bk = b[P.order[S]];
        kernel_detail::unroll<P.nb_begin[S], P.nb_begin[S + 1]>([&]<int Q>() __attribute__((always_inline)) {
            b[P.nb_var[Q]] = simd::vfnma(a[P.nb_l[Q]], bk, b[P.nb_var[Q]]);
        });
    }
    template <int K>
    SOLKA_SIMD_INLINE void backward(T* b) const {
        constexpr int S = NN - 1 - K;
        T v = b[P.order[S]];
        kernel_detail::unroll<P.nb_begin[S], P.nb_begin[S + 1]>([&]<int Q>() __attribute__((always_inline)) {
            v = simd::vfnma(a[P.nb_u[Q]], b[P.nb_var[Q]], v);
        });
        b[P.order[S]] = v * inv[S];
    }
    // What the limits make of one iteration's full step d.
    struct Move {
        T alpha;       // the factor on the step
        T big;         // the largest node move of the full step
        T diode_move;  // the largest move across a vacuum diode
        M nan;         // lanes whose step is not a number
    };

    // The step d to the target b, its global limit and the junction limits,
    // lane by lane.
    SOLKA_SIMD_INLINE Move limit(const T* b, const T* vp, T* d) const {
        using kernel_detail::unroll;
        Move mv{T{} + 0.0, T{} + 0.0, T{} + 0.0, Ln::none};
        d[NN] = T{} + 0.0;  // ground
        unroll<NL, NN>([&]<int S>() __attribute__((always_inline)) {
            constexpr int I = P.order[S];
            d[I] = b[I] - x[I];
            const T m = Ln::abs(d[I]);
            mv.big = m > mv.big ? m : mv.big;
            mv.nan = mv.nan | (m != m);
        });
        mv.alpha = mv.big <= TUBE_NEWTON_LIMIT ? T{} + 1.0 : TUBE_NEWTON_LIMIT / mv.big;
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
            const M limit = (dj > 0.0) & (v_old + mv.alpha * dj > crit) & (mv.alpha * dj > allowed);
            mv.alpha = limit ? allowed / dj : mv.alpha;
            // A diode that stays far below conduction adds next to nothing to
            // the matrix, however far it moves.
            if constexpr (vacuum) {
                const M off = (v_old < TUBE_CHORD_DIODE_OFF) & (v_old + mv.alpha * dj < TUBE_CHORD_DIODE_OFF);
                mv.diode_move = Ln::max(mv.diode_move, Ln::keep(Ln::andnot(Ln::all, off), Ln::abs(dj)));
            }
        });
        return mv;
    }

    // Moves the lanes in `moving` by alpha d; returns the lanes whose move
    // passed the tolerance (none in the first iteration, which is never
    // accepted).
    SOLKA_SIMD_INLINE M move(const T* d, T alpha, M moving, bool first) {
        using kernel_detail::unroll;
        M converged = first ? Ln::none : Ln::all;
        unroll<NL, NN>([&]<int S>() __attribute__((always_inline)) {
            constexpr int I = P.order[S];
            const T step = alpha * d[I];
            if (!first) converged = converged & (Ln::abs(step) < tolerance * (Ln::abs(x[I]) + 1.0));
            x[I] += Ln::keep(moving, step);
        });
        return converged;
    }

    // The linear variables from the final nonlinear ones; returns the lanes
    // whose voltages are not all finite.
    SOLKA_SIMD_INLINE M solve_linear_variables() {
        using kernel_detail::unroll;
        unroll<0, NL>([&]<int R>() __attribute__((always_inline)) {
            constexpr int S = NL - 1 - R;
            T v = rhs[P.order[S]];
            unroll<P.nb_begin[S], P.nb_begin[S + 1]>([&]<int Q>() __attribute__((always_inline)) {
                v = simd::vfnma(base[P.nb_u[Q]], x[P.nb_var[Q]], v);
            });
            x[P.order[S]] = v * inv[S];
        });
        M blown = Ln::none;
        unroll<0, NN>([&]<int I>()
                          __attribute__((always_inline)) { blown = blown | ((x[I] - x[I]) != 0.0); });
        return blown;
    }

    // The capacitor histories after the step; the trapezoidal rule alone
    // where every lane runs it (all but the first step after settling).
    SOLKA_SIMD_INLINE void capacitor_currents(T* i_new) const {
        using kernel_detail::unroll;
        if (Ln::every(trapezoidal)) {
            int ci = 0;
            unroll<0, X.count>([&]<int E>() __attribute__((always_inline)) {
                constexpr TubeExcitationSet::Excitation e = X.excitation[E];
                if constexpr (e.kind == TubeExcitationSet::capacitor) {
                    const T dv = (x[e.a] - x[e.b]) - (x_prev[e.a] - x_prev[e.b]);
                    i_new[ci] = (2.0 * cap_c[ci] / h) * dv - i_cap[ci];
                    ++ci;
                }
            });
            return;
        }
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

    // Lane l's circuit takes the step: voltages, histories and the last
    // device evaluation.
    SOLKA_SIMD_INLINE void store(int l, double u_l, const T* i_new) const {
        using kernel_detail::unroll;
        TubeCircuit& k = *c[l];
        double* const kx = k.x.data();
        double* const kx_prev = k.x_prev.data();
        unroll<0, NN>([&]<int I>() __attribute__((always_inline)) { kx[I] = kx_prev[I] = Ln::at(x[I], l); });
        kx[NN] = kx_prev[NN] = 0.0;
        double* const ki = k.i_cap.data();
        unroll<0, NC>([&]<int C>() __attribute__((always_inline)) { ki[C] = Ln::at(i_new[C], l); });
        unroll<0, NP>([&]<int Q>() __attribute__((always_inline)) {
            k.last_eval.vp[Q] = Ln::at(ve[Q], l);
            k.last_eval.j0[Q] = Ln::at(j0[Q], l);
            k.last_eval.gd[Q] = Ln::at(gd[Q], l);
        });
        unroll<0, NT>([&]<int K>() __attribute__((always_inline)) { k.last_eval.gx[K] = Ln::at(gx[K], l); });
        k.last_eval.valid = true;
        k.first_step = false;
        k.u_prev = u_l;
    }
    // Both lanes' circuits take the step, as store(0) and store(1) would,
    // the values moving a row at a time (Lanes::split).
    SOLKA_SIMD_INLINE void store_both(const double u[L], const T* i_new) const {
        static_assert(L == 2);
        TubeCircuit& k0 = *c[0];
        TubeCircuit& k1 = *c[1];
        auto put = [](double* dst, auto w) __attribute__((always_inline)) { __builtin_memcpy(dst, &w, sizeof w); };
        Ln::template split<NN>(x, [&](int i, auto w0, auto w1) __attribute__((always_inline)) {
            put(k0.x.data() + i, w0);
            put(k0.x_prev.data() + i, w0);
            put(k1.x.data() + i, w1);
            put(k1.x_prev.data() + i, w1);
        });
        k0.x[NN] = k0.x_prev[NN] = k1.x[NN] = k1.x_prev[NN] = 0.0;
        // Each array of both circuits from the rows of v.
        auto rows = [&]<int N>(const T* v, auto field) __attribute__((always_inline)) {
            double* d0 = field(k0);
            double* d1 = field(k1);
            Ln::template split<N>(v, [&](int i, auto w0, auto w1) __attribute__((always_inline)) {
                put(d0 + i, w0);
                put(d1 + i, w1);
            });
        };
        rows.template operator()<NC>(i_new, [](TubeCircuit& k) { return k.i_cap.data(); });
        rows.template operator()<NP>(ve, [](TubeCircuit& k) { return k.last_eval.vp.data(); });
        rows.template operator()<NP>(j0, [](TubeCircuit& k) { return k.last_eval.j0.data(); });
        rows.template operator()<NP>(gd, [](TubeCircuit& k) { return k.last_eval.gd.data(); });
        rows.template operator()<NT>(gx, [](TubeCircuit& k) { return k.last_eval.gx.data(); });
        for (TubeCircuit* k : {&k0, &k1}) {
            k->last_eval.valid = true;
            k->first_step = false;
        }
        k0.u_prev = u[0];
        k1.u_prev = u[1];
    }

    // The Newton iteration's state from one iteration to the next, a small
    // record apart from the step's arrays, so that it stays in registers.
    struct Iteration {
        bool reuse;  // the first iteration takes the last evaluation
        M active = Ln::all, failed = Ln::none;
        // Lanes whose next iteration keeps the factorisation.
        M chord = Ln::none;
        // Per lane: iterations, and factorisations with new conductances.
        uint64_t iterations[L]{}, factorisations[L]{};
        // The lanes that failed (a bad pivot, a step that is not a number,
        // or no convergence): the active ones ran out of iterations.
        M failures() const { return failed | active; }
    };

    // The state before the first iteration.
    SOLKA_SIMD_INLINE Iteration begin_iteration() const {
        Iteration st;
        st.reuse = true;
        for (int l = 0; l < L; ++l) st.reuse = st.reuse && c[l]->last_eval.valid;
        return st;
    }

    // Newton iteration `it` (below c[0]->max_iter) in its phases, which a
    // caller may alternate with another circuit's: the devices linearised at
    // the port voltages vp, the matrix factorised, the Newton target into b,
    // the move. `advance` returns whether some lane is still active.
    using Ports = T[NP];
    using Vars = T[NN + 1];
    SOLKA_SIMD_INLINE void linearise_at_x(int it, Iteration& st, Ports& vp) {
        using kernel_detail::unroll;
        for (int l = 0; l < L; ++l) st.iterations[l] += Ln::on(st.active, l);
        unroll<0, NP>([&]<int Q>()
                          __attribute__((always_inline)) { vp[Q] = x[P.port_a[Q]] - x[P.port_b[Q]]; });
        linearise(vp, it == 0 && st.reuse);
    }
    // Whether iteration `it` factorises (some lane takes new conductances),
    // and the count when it does.
    SOLKA_SIMD_INLINE static bool factorises(int it, const Iteration& st) {
        return it == 0 || Ln::any(Ln::andnot(Ln::all, st.chord));
    }
    SOLKA_SIMD_INLINE static void count_factorisation(Iteration& st) {
        for (int l = 0; l < L; ++l) st.factorisations[l] += Ln::on(Ln::andnot(st.active, st.chord), l);
    }
    SOLKA_SIMD_INLINE void factorise_if_needed(int it, Iteration& st) {
        if (factorises(it, st)) {
            factorise(st.chord);
            count_factorisation(st);
        }
    }
    // The right side with the companion currents into b; the target
    // follows by the substitutions.
    SOLKA_SIMD_INLINE void begin_target(Vars& b) const {
        kernel_detail::unroll<0, NN + 1>([&]<int I>() __attribute__((always_inline)) { b[I] = rhs[I]; });
        inject(b);
    }
    SOLKA_SIMD_INLINE void target(Vars& b) const {
        using kernel_detail::unroll;
        begin_target(b);
        unroll<0, PIVOTS>([&]<int K>() __attribute__((always_inline)) { forward<K>(b); });
        unroll<0, PIVOTS>([&]<int K>() __attribute__((always_inline)) { backward<K>(b); });
    }
    SOLKA_SIMD_INLINE bool advance(int it, Iteration& st, const Ports& vp, const Vars& b) {
        T d[NN + 1];
        const Move mv = limit(b, vp, d);
        const M bad = mv.nan | Ln::andnot(Ln::all, ok);
        const M converged = move(d, mv.alpha, Ln::andnot(st.active, bad), it == 0);
        st.failed = st.failed | (st.active & bad);
        st.active = Ln::andnot(Ln::andnot(st.active, bad), converged);
        if (!Ln::any(st.active)) return false;
        // A lane's next iteration keeps this factorisation when its full
        // step was taken and was small.
        st.chord = (mv.alpha == 1.0) & (mv.big < TUBE_CHORD_STEP) & (mv.diode_move < TUBE_CHORD_DIODE_STEP);
        return true;
    }
    SOLKA_SIMD_INLINE bool iteration(int it, Iteration& st) {
        Ports vp;
        Vars b;
        linearise_at_x(it, st, vp);
        factorise_if_needed(it, st);
        target(b);
        return advance(it, st, vp, b);
    }

    // The circuits before the step, their linear parts in lin; right_side
    // follows.
    SOLKA_SIMD_INLINE void begin(TubeCircuit* const circuits[L], const LinearPart<L>& lin,
                                 const double u[L]) {
        c = circuits;
        base = lin.base;
        load(lin, u);
    }

    // After the iterations: the lanes to drop (failed, or with voltages not
    // all finite) and the capacitor histories of the others.
    struct Outcome {
        M dropped;
        T i_new[NC1];
    };
    SOLKA_SIMD_INLINE Outcome conclude(const Iteration& st) {
        Outcome out;
        out.dropped = st.failures();
        out.dropped = out.dropped | solve_linear_variables();
        capacitor_currents(out.i_new);
        return out;
    }

    // Accepted lanes take the step; a dropped one steps alone (its circuit
    // still holds the last accepted step: a fresh start).
    SOLKA_SIMD_INLINE void commit(const Iteration& st, const Outcome& out, const double u[L]) {
        if constexpr (L == 2) {
            if (!Ln::any(out.dropped)) {
                for (int l = 0; l < L; ++l) {
                    c[l]->iterations += st.iterations[l];
                    c[l]->factorisations += st.factorisations[l];
                }
                store_both(u, out.i_new);
                return;
            }
        }
        for (int l = 0; l < L; ++l) {
            TubeCircuit& k = *c[l];
            k.iterations += st.iterations[l];
            k.factorisations += st.factorisations[l];
            if (Ln::on(out.dropped, l)) {
                ++k.retries;
                k.step(u[l]);
                continue;
            }
            store(l, u[l], out.i_new);
        }
    }

    // Whether circuits c can take the compiled step: each runs the sparse
    // solve of plan P with a factorised linear part for this step (refreshed
    // here when a value changed). Never allocates.
    static bool ready(TubeCircuit* const circuits[L]) {
        using Kind = TubeCircuit::SolveKind;
        bool r = true;
        for (int l = 0; l < L; ++l) {
            TubeCircuit& k = *circuits[l];
            const Kind kind = k.first_step ? Kind::backward_euler : Kind::trapezoidal;
            r = r && k.max_iter == circuits[0]->max_iter && k.i_cap.size() == NC &&
                (k.linear_key_same(kind, k.h) ? k.cache_ok : k.refresh_linear_part(kind, k.h)) &&
                k.sp_prefix_ok;
        }
        return r;
    }

    // One sample of circuits that are ready.
    SOLKA_SIMD_INLINE static void run(TubeCircuit* const circuits[L], const double u[L],
                                      TubeLaneCache* cache) {
        const LinearPart<L> lin(circuits, NS, NL, cache);
        LaneStep s;
        s.begin(circuits, lin, u);
        s.right_side();
        Iteration st = s.begin_iteration();
        for (int it = 0; it < circuits[0]->max_iter; ++it)
            if (!s.iteration(it, st)) break;
        s.commit(st, s.conclude(st), u);
    }
};

// Two circuits' iteration `it` together, phase by phase: each phase of one
// circuit next to the same phase of the other, near enough in the code for
// the processor to run the two side by side. (Alternating their pivots one
// by one as well took more code in a step that already misses the
// processor's decoded-instruction cache, and ran slower.) a_on and s_on say
// which are still iterating, and become whether each goes on (below its
// limit of na or ns iterations).
template <class A, class S>
SOLKA_SIMD_INLINE void joint_iteration(int it, A& sa, typename A::Iteration& ia, S& ss,
                                       typename S::Iteration& is, bool& a_on, bool& s_on, int na, int ns) {
    typename A::Ports vpa;
    typename S::Ports vps;
    typename A::Vars ba;
    typename S::Vars bs;
    if (a_on) sa.linearise_at_x(it, ia, vpa);
    if (s_on) ss.linearise_at_x(it, is, vps);
    if (a_on) sa.factorise_if_needed(it, ia);
    if (s_on) ss.factorise_if_needed(it, is);
    if (a_on) sa.target(ba);
    if (s_on) ss.target(bs);
    if (a_on) a_on = sa.advance(it, ia, vpa, ba) && it + 1 < na;
    if (s_on) s_on = ss.advance(it, is, vps, bs) && it + 1 < ns;
}

}  // namespace lane_detail

// One sample of circuit P (devices D, excitations X) for L = 1 or 2
// channels: c[l]->step(u[l]) for each, to its tolerance. The circuits must run the
// sparse solve of plan P (`use_kernel` accepted it); two channels keep their
// interleaved linear parts in `cache`. Never allocates.
template <const SparsePlan& P, const TubeDeviceSet& D, const TubeExcitationSet& X, int L>
void step_tube_lanes(TubeCircuit* const c[L], const double u[L], TubeLaneCache* cache) {
    using Step = lane_detail::LaneStep<P, D, X, L>;
    if (Step::ready(c))
        Step::run(c, u, cache);
    else
        for (int l = 0; l < L; ++l) c[l]->step(u[l]);
}

// One sample of two independent circuits, A (the audio circuit) and S (the
// side chain), each as step_tube_lanes steps it, to the bit: their phases
// alternate in one function, so the processor overlaps two dependency
// chains where one alone would leave it waiting. Never allocates.
template <const SparsePlan& PA, const TubeDeviceSet& DA, const TubeExcitationSet& XA, const SparsePlan& PS,
          const TubeDeviceSet& DS, const TubeExcitationSet& XS, int L>
void step_tube_lanes_joint(TubeCircuit* const a[L], const double ua[L], TubeLaneCache* cache_a,
                           TubeCircuit* const s[L], const double us[L], TubeLaneCache* cache_s) {
    using A = lane_detail::LaneStep<PA, DA, XA, L>;
    using S = lane_detail::LaneStep<PS, DS, XS, L>;
    if (!A::ready(a) || !S::ready(s)) {
        // Rare (a linear part that cannot be factorised): each alone, which
        // finds the same answer to the check.
        step_tube_lanes<PA, DA, XA, L>(a, ua, cache_a);
        step_tube_lanes<PS, DS, XS, L>(s, us, cache_s);
        return;
    }
    const lane_detail::LinearPart<L> lin_a(a, A::NS, A::NL, cache_a), lin_s(s, S::NS, S::NL, cache_s);
    A sa;
    S ss;
    sa.begin(a, lin_a, ua);
    ss.begin(s, lin_s, us);
    sa.right_side();
    ss.right_side();
    typename A::Iteration ia = sa.begin_iteration();
    typename S::Iteration is = ss.begin_iteration();
    const int na = a[0]->max_iter, ns = s[0]->max_iter;
    bool a_on = na > 0, s_on = ns > 0;
    for (int it = 0; a_on || s_on; ++it) lane_detail::joint_iteration(it, sa, ia, ss, is, a_on, s_on, na, ns);
    const typename A::Outcome oa = sa.conclude(ia);
    const typename S::Outcome os = ss.conclude(is);
    sa.commit(ia, oa, ua);
    ss.commit(is, os, us);
}

}  // namespace SOLKA_FEATURE_LEVEL_NS
}  // namespace solka

#pragma GCC diagnostic pop
