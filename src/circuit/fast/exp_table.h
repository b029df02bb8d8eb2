#pragma once
// The junction exponential of the fast transistor forms: 2^(y / 256) from a
// 256-step table and a short polynomial, two junctions in the lanes of one
// register, within one unit in the last place of the library exponential.

#include <cstdint>

#include "circuit/circuit.h"

namespace solka::circuit_detail {

// Two doubles in one register (SSE2 on x86-64; plain code elsewhere).
using Double2 = double __attribute__((vector_size(16)));
using Int2 = int64_t __attribute__((vector_size(16)));

inline Double2 select(Int2 mask, Double2 a, Double2 b) {
    return reinterpret_cast<Double2>((reinterpret_cast<Int2>(a) & mask) | (reinterpret_cast<Int2>(b) & ~mask));
}

// 2^(j / 256) for j = 0..255, as the bits of the nearest double less j << 44
// (so that adding k << 44 for k = 256 m + j also adds m to the exponent), and
// what the nearest double misses of it, relative to it. Computed at compile
// time in exp_table.cpp.
inline constexpr int EXP2_STEPS = 256;
struct Exp2Table {
    uint64_t bits[EXP2_STEPS];
    double lo[EXP2_STEPS];
};
extern const Exp2Table EXP2_TABLE;

// 2^(y / 256) for both lanes, within one unit in the last place: y = k + f
// with k an integer and |f| <= 1/2 (exact), 2^(k/256) from the table and
// 2^(f/256) - 1 by a cubic-times-f fit (relative error under 5e-18). The
// dependency chain is short: a Newton iteration waits for it. y must lie in
// -1022 * 256 .. 1023 * 256 for a meaningful result; any other y (and NaN)
// still reads the table inside its bounds. Never allocates.
inline Double2 exp2_steps_lanes(Double2 y) {
    constexpr double SHIFT = 0x1.8p52;  // adding it rounds to an integer, kept in the low bits
    constexpr double C1 = 0x1.62e42fefa39d9p-9, C2 = 0x1.ebfbdff82c585p-19;
    constexpr double C3 = 0x1.c6b0902b5a0abp-29, C4 = 0x1.3b2ab83eadfb0p-39;
    const Double2 t = y + SHIFT;
    const Double2 f = y - (t - SHIFT);
    // Unsigned throughout: k may be negative (and for a y outside the range,
    // anything), and the sums wrap into the exponent field.
    using UInt2 = uint64_t __attribute__((vector_size(16)));
    const UInt2 k = reinterpret_cast<UInt2>(t) - reinterpret_cast<UInt2>(Double2{SHIFT, SHIFT});
    const UInt2 j = k & (EXP2_STEPS - 1);
    const UInt2 bits = UInt2{EXP2_TABLE.bits[j[0]], EXP2_TABLE.bits[j[1]]} + (k << 44);
    const Double2 lo = {EXP2_TABLE.lo[j[0]], EXP2_TABLE.lo[j[1]]};
    const Double2 scale = reinterpret_cast<Double2>(bits);
    const Double2 inner = (C1 + C2 * f) + (f * f) * (C3 + C4 * f);
    return scale + (scale * lo + (scale * f) * inner);
}

// lexp(v / VT) of two junction voltages at once, with lexp's branches as
// selects. The exponential is taken as 2^(v * 256 log2(e) / VT / 256): the
// one rounding of that product costs what the rounding of v / VT costs the
// plain form. Where u = v / VT is below -708, e^u is no longer a normal
// double and reads 0 (as flush-to-zero would make it). Never allocates.
inline void junction_lexp_pair(double v0, double v1, Lexp& a, Lexp& b) {
    constexpr double INV_VT = 1.0 / THERMAL_VOLTAGE;
    constexpr double STEPS_PER_VOLT = 0x1.71547652b82fep+0 * EXP2_STEPS / THERMAL_VOLTAGE;
    const double e_limit = std::exp(EXP_LIMIT);  // constant-folded
    const Double2 v = {v0, v1};
    const Double2 u = v * INV_VT;
    const Double2 e_u = exp2_steps_lanes(v * STEPS_PER_VOLT);
    // Both junctions inside the exponential's range (the usual case, and a
    // branch that predicts): e^u as it is, without the selects on the chain.
    if (u[0] >= -708.0 && u[0] <= EXP_LIMIT && u[1] >= -708.0 && u[1] <= EXP_LIMIT) {
        a = {e_u[0], e_u[0]};
        b = {e_u[1], e_u[1]};
        return;
    }
    const Double2 e = select(u < -708.0, Double2{0.0, 0.0}, e_u);
    const Int2 below = u <= EXP_LIMIT;  // false for NaN, as in lexp
    const Double2 value = select(below, e, e_limit * ((u + 1.0) - EXP_LIMIT));
    const Double2 slope = select(below, e, Double2{e_limit, e_limit});
    a = {value[0], slope[0]};
    b = {value[1], slope[1]};
}

// lexp(v / VT) of two junction voltages in the two lanes, as
// junction_lexp_pair computes each: both inside the exponential's range (a
// branch that predicts), e^u as it is; else the selects. Never allocates.
[[gnu::always_inline]] inline void junction_lexp_lanes(Double2 v, Double2& value, Double2& slope) {
    constexpr double INV_VT = 1.0 / THERMAL_VOLTAGE;
    constexpr double STEPS_PER_VOLT = 0x1.71547652b82fep+0 * EXP2_STEPS / THERMAL_VOLTAGE;
    const double e_limit = std::exp(EXP_LIMIT);  // constant-folded
    const Double2 u = v * INV_VT;
    const Double2 e_u = exp2_steps_lanes(v * STEPS_PER_VOLT);
    if (u[0] >= -708.0 && u[0] <= EXP_LIMIT && u[1] >= -708.0 && u[1] <= EXP_LIMIT) {
        value = slope = e_u;
        return;
    }
    const Double2 e = select(u < -708.0, Double2{0.0, 0.0}, e_u);
    const Int2 below = u <= EXP_LIMIT;  // false for NaN, as in lexp
    value = select(below, e, e_limit * ((u + 1.0) - EXP_LIMIT));
    slope = select(below, e, Double2{e_limit, e_limit});
}

}  // namespace solka::circuit_detail
