#pragma once
// The transistor law in its fast form: both junction exponentials in one pass
// of the table exponential, the conductances as slope times a constant
// (is / VT, is / (beta VT)), the polarity as a choice of operand order instead
// of a multiplication by +-1, g_mr + g_mu shared by two entries. Equal to
// evaluate_transistor up to rounding; written once for one transistor and for
// two in the lanes of a register.

#include "circuit/circuit.h"
#include "circuit/fast/exp_table.h"

namespace solka {

namespace circuit_detail {

// An NPN transistor's evaluation from its two junctions' lexp values and
// slopes (base-emitter be, base-collector bc); V is double or a lane vector.
template <class V>
[[gnu::always_inline]] inline TransistorEvalOf<V> transistor_from_junctions(V is, V is_f, V is_r, V be_value,
                                                                            V be_slope, V bc_value, V bc_slope) {
    constexpr double INV_VT = 1.0 / THERMAL_VOLTAGE;
    const V i_t = is * (be_value - bc_value);
    const V i_be = is_f * (be_value - 1.0);
    const V i_bc = is_r * (bc_value - 1.0);
    const V i_c = i_t - i_bc;
    const V i_b = i_be + i_bc;
    const V g_mf = be_slope * (is * INV_VT), g_mr = bc_slope * (is * INV_VT);
    const V g_pi = be_slope * (is_f * INV_VT), g_mu = bc_slope * (is_r * INV_VT);
    TransistorEvalOf<V> t;
    t.f_c = i_c;
    t.f_b = i_b;
    t.f_e = -(i_c + i_b);
    t.jc_c = g_mr + g_mu;
    t.jc_b = g_mf - t.jc_c;
    t.jc_e = -g_mf;
    t.jb_b = g_pi + g_mu;
    t.jb_e = -g_pi;
    t.jb_c = -g_mu;
    t.je_e = g_mf + g_pi;
    t.je_b = g_mr - t.je_e;
    t.je_c = -g_mr;
    return t;
}

// The fast form for a known polarity: a PNP transistor is the NPN one of the
// reversed junctions with its currents turned round.
template <bool Npn>
inline TransistorEval fast_transistor(double is, double is_f, double is_r, double v_c, double v_b, double v_e) {
    Lexp be, bc;
    junction_lexp_pair(Npn ? v_b - v_e : v_e - v_b, Npn ? v_b - v_c : v_c - v_b, be, bc);
    TransistorEval t = transistor_from_junctions(is, is_f, is_r, be.value, be.slope, bc.value, bc.slope);
    if constexpr (!Npn) {
        t.f_c = -t.f_c;
        t.f_b = -t.f_b;
        t.f_e = -t.f_e;
    }
    return t;
}

// TransistorEval of two NPN transistors, one in each lane.
using TransistorEvalLanes = TransistorEvalOf<Double2>;

// fast_transistor<true> per lane, the same operations in the same order, so
// each lane is bit-identical to it. Never allocates.
[[gnu::always_inline]] inline TransistorEvalLanes fast_npn_lanes(Double2 is, Double2 is_f, Double2 is_r, Double2 v_c,
                                                                Double2 v_b, Double2 v_e) {
    Double2 be_value, be_slope, bc_value, bc_slope;
    junction_lexp_lanes(v_b - v_e, be_value, be_slope);
    junction_lexp_lanes(v_b - v_c, bc_value, bc_slope);
    return transistor_from_junctions(is, is_f, is_r, be_value, be_slope, bc_value, bc_slope);
}

}  // namespace circuit_detail

// evaluate_transistor in the fast form. One branch on the polarity (the same
// every call for a given transistor, so it predicts), not a choice per
// quantity. Never allocates.
inline TransistorEval evaluate_transistor_fast(const Element& e, double v_c, double v_b, double v_e) {
    const double is = e.value[0], beta_f = e.value[1], beta_r = e.value[2];
    const double is_f = is / beta_f, is_r = is / beta_r;
    return e.npn ? circuit_detail::fast_transistor<true>(is, is_f, is_r, v_c, v_b, v_e)
                 : circuit_detail::fast_transistor<false>(is, is_f, is_r, v_c, v_b, v_e);
}

}  // namespace solka
