#pragma once
// Sparse Newton target compiled for one fixed circuit: the plan of
// sparse_plan.h is a compile-time constant, so the stamping, the
// elimination and the substitutions below unroll into straight-line code
// with every slot a constant (the matrix lives in registers and a stack
// array, no index is loaded and no loop branches). It computes exactly what
// TubeCircuit::newton_target_sparse computes by walking the same plan.

#include <cmath>
#include <utility>

#include "compressor/fast/sparse_plan.h"
#include "compressor/tube_circuit.h"

namespace solka {
inline namespace SOLKA_FEATURE_LEVEL_NS {

namespace kernel_detail {

template <int B, class F, int... I>
[[gnu::always_inline]] inline void unroll(F& f, std::integer_sequence<int, I...>) {
    (f.template operator()<B + I>(), ...);
}

// f.operator()<I>() for I = B ... E - 1, each I a constant.
template <int B, int E, class F>
[[gnu::always_inline]] inline void unroll(F&& f) {
    if constexpr (E > B) unroll<B>(f, std::make_integer_sequence<int, E - B>{});
}

}  // namespace kernel_detail

namespace kernel_detail {

// The linear part of plan P with the device companions of c's present
// evaluation added: conductance g and current j0 - g v across each port,
// and each plate current's dependence on its grid voltage.
template <const SparsePlan& P>
[[gnu::always_inline]] inline void stamp_devices(const TubeCircuit& c, double* a, double* b) {
    constexpr int NS = P.slots + 1, NN = P.vars, NP = P.ports, NT = P.triodes;
    const double* __restrict base = c.sp_base.data();
    const double* __restrict rhs = c.sp_rhs.data();
    const double* __restrict gd = c.gdiag.data();
    const double* __restrict gx = c.gcross.data();
    const double* __restrict j0 = c.j0.data();
    const double* __restrict vp = c.vport.data();
    unroll<0, NS>([&]<int I>() { a[I] = base[I]; });
    unroll<0, NN + 1>([&]<int I>() { b[I] = rhs[I]; });
    unroll<0, NP>([&]<int Q>() {
        constexpr SparsePlan::Slots ps = P.port[Q];
        const double g = gd[Q];
        ps.stamp(a, g);
        const double cur = j0[Q] - g * vp[Q];
        b[P.port_a[Q]] -= cur;
        b[P.port_b[Q]] += cur;
    });
    unroll<0, NT>([&]<int T>() {
        constexpr SparsePlan::Slots ps = P.cross[T];
        const double g = gx[T];
        ps.stamp(a, g);
        const double cur = g * vp[NT + T];
        b[P.port_a[T]] += cur;
        b[P.port_b[T]] -= cur;
    });
}

// Elimination in the planned order, forward substitution alongside; the
// linear variables were eliminated with the linear part and their
// substitution ran with the solve's excitations. The pivot checks are
// gathered, not branched on: a failed one leaves only numbers that are
// thrown away. False when a pivot is too small for the fixed order.
template <const SparsePlan& P>
[[gnu::always_inline]] inline bool eliminate(const TubeCircuit& c, double* a, double* b, double* inv) {
    constexpr int NN = P.vars, NL = P.prefix;
    const double* __restrict inv_linear = c.sp_inv.data();
    unroll<0, NL>([&]<int S>() { inv[S] = inv_linear[S]; });
    bool ok = c.sp_prefix_ok;
    unroll<NL, NN>([&]<int S>() {
        constexpr int N0 = P.nb_begin[S], N1 = P.nb_begin[S + 1];
        const double piv = a[P.pivot[S]];
        double col_max = 0.0;
        unroll<N0, N1>([&]<int Q>() {
            const double m = std::fabs(a[P.nb_l[Q]]);
            col_max = m > col_max ? m : col_max;
        });
        ok = ok & (std::fabs(piv) >= TUBE_PIVOT_MIN) & (std::fabs(piv) >= TUBE_SPARSE_PIVOT_RATIO * col_max);
        inv[S] = 1.0 / piv;
        const double bk = b[P.order[S]];
        unroll<N0, N1>([&]<int Q>() {
            const double l = a[P.nb_l[Q]] * inv[S];
            a[P.nb_l[Q]] = l;
            b[P.nb_var[Q]] -= l * bk;
        });
        unroll<P.upd_begin[S], P.upd_begin[S + 1]>([&]<int Q>() {
            constexpr SparsePlan::Update up = P.upd[Q];
            a[up.dst] -= a[up.l] * a[up.u];
        });
    });
    return ok;
}

}  // namespace kernel_detail

// The Newton target of the circuit whose plan is P, into c.xhat; a pivot
// the plan's order makes too small sends the iteration to the dense LU with
// partial pivoting. Never allocates.
template <const SparsePlan& P>
bool sparse_target_fixed(TubeCircuit& c, TubeCircuit::SolveKind kind, double hh, double s, double u) {
    using kernel_detail::unroll;
    static_assert(P.fits, "the circuit exceeds the plan's capacities");
    constexpr int NS = P.slots + 1, NN = P.vars;
    c.evaluate_devices_fast();
    double a[NS], b[NN + 1], inv[NN];
    ++c.factorisations;
    kernel_detail::stamp_devices<P>(c, a, b);
    if (!kernel_detail::eliminate<P>(c, a, b, inv)) {
        ++c.pivot_fallbacks;
        return c.newton_target_full(kind, hh, s, u);
    }
    unroll<0, NN>([&]<int R>() {
        constexpr int S = NN - 1 - R;
        double v = b[P.order[S]];
        unroll<P.nb_begin[S], P.nb_begin[S + 1]>([&]<int Q>() { v -= a[P.nb_u[Q]] * b[P.nb_var[Q]]; });
        b[P.order[S]] = v * inv[S];
    });
    double* __restrict xhat = c.xhat.data();
    unroll<0, NN>([&]<int I>() { xhat[I] = b[I]; });
    xhat[NN] = 0.0;
    return true;
}

}  // namespace SOLKA_FEATURE_LEVEL_NS
}  // namespace solka
