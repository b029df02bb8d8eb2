// Two channels' photocells updated side by side (Photocell::update_pair):
// the laws of Photocell::update with the vector exp and log. The resistance
// is the one thing the circuits wait for, so the work that depends only on
// the illumination (its logarithm, and both time laws' step fractions, whose
// choice waits for the light) is done for the next sample once this one's
// resistance is under way; what remains between the LED voltage and the
// resistance is one exponential, one logarithm and one more exponential.
// Clamping commutes with the logarithm, so the clamps act on ln E.

#include <cfloat>

#include "compressor/fast/simd.h"
#include "compressor/photocell.h"

namespace solka {

namespace {

using simd::f64x2;

struct Ahead {
    f64x2 ln_e, attack, release;
};

f64x2 pair(double x, double y) { return f64x2{x, y}; }
f64x2 clamp(f64x2 v, f64x2 lo, f64x2 hi) { return simd::vmin(simd::vmax(v, lo), hi); }
// The logarithm's domain: positive normal numbers (a NaN reads as the floor too).
f64x2 ln(f64x2 e) { return simd::vlog(simd::vmax(e, f64x2{DBL_MIN, DBL_MIN})); }

// 1 - exp(-dt / tau), tau = exp(k2 l^2 + k1 l + k0) ms at l = ln E in the law's clamp.
f64x2 step_fraction(f64x2 ln_e, f64x2 lo, f64x2 hi, f64x2 k2, f64x2 k1, f64x2 k0, f64x2 dt_ms) {
    const f64x2 l = clamp(ln_e, lo, hi);
    const f64x2 inv_tau = simd::vexp(-(l * (k2 * l + k1) + k0));
    return 1.0 - simd::vexp(-dt_ms * inv_tau);
}

Ahead work_ahead(const Photocell& a, const Photocell& b, f64x2 ln_e) {
    const OptoCellSpec& ca = *a.cell;
    const OptoCellSpec& cb = *b.cell;
    const f64x2 dt = pair(a.dt_ms, b.dt_ms);
    return {ln_e,
            step_fraction(ln_e, pair(a.logs.rise_lo, b.logs.rise_lo), pair(a.logs.rise_hi, b.logs.rise_hi),
                          pair(ca.a2, cb.a2), pair(ca.a1, cb.a1), pair(ca.a0, cb.a0), dt),
            step_fraction(ln_e, pair(a.logs.fall_lo, b.logs.fall_lo), pair(a.logs.fall_hi, b.logs.fall_hi),
                          pair(ca.r2, cb.r2), pair(ca.r1, cb.r1), pair(ca.r0, cb.r0), dt)};
}

}  // namespace

void Photocell::update_pair(Photocell& a, Photocell& b, double va, double vb) {
    using simd::i64x2;
    const bool memory_a = a.memory_spec != nullptr && a.memory_on;
    const bool memory_b = b.memory_spec != nullptr && b.memory_on;
    if (!a.dynamic || !b.dynamic || memory_a != memory_b) {
        a.update(va, false);
        b.update(vb, false);
        return;
    }
    const OptoCellSpec& ca = *a.cell;
    const OptoCellSpec& cb = *b.cell;

    f64x2 illum = pair(a.illum, b.illum);
    const Ahead now = a.ahead_of == a.illum && b.ahead_of == b.illum
                          ? Ahead{pair(a.ahead_ln, b.ahead_ln), pair(a.ahead_attack, b.ahead_attack),
                                  pair(a.ahead_release, b.ahead_release)}
                          : work_ahead(a, b, ln(illum));

    const f64x2 u = (pair(va, vb) - LED_KNEE) * (1.0 / LED_SLOPE);
    const f64x2 light = u < 8.0 ? simd::vexp(simd::vmin(u, f64x2{8.0, 8.0})) : E8 * (u - 7.0);
    const i64x2 attack = light > illum;
    illum += (attack ? now.attack : now.release) * (light - illum);
    const f64x2 ln_e = ln(illum);
    const f64x2 l = clamp(ln_e, pair(a.logs.e_lo, b.logs.e_lo), pair(a.logs.e_hi, b.logs.e_hi));
    f64x2 ln_r =
        ((pair(ca.c3, cb.c3) * l + pair(ca.c2, cb.c2)) * l + pair(ca.c1, cb.c1)) * l + pair(ca.c0, cb.c0);
    if (memory_a) {
        const LightMemorySpec& ma = *a.memory_spec;
        const LightMemorySpec& mb = *b.memory_spec;
        const f64x2 lc = clamp(light, f64x2{0.0, 0.0}, f64x2{MEMORY_LIGHT_MAX, MEMORY_LIGHT_MAX});
        f64x2 memory = pair(a.memory, b.memory);
        memory += ((1.0 - memory) * lc * (1.0 / MEMORY_CHARGE_MA_S) - memory * (1.0 / MEMORY_DISCHARGE_S)) *
                  pair(a.dt_ms, b.dt_ms) * 0.001;
        const f64x2 lm = clamp(l, pair(ma.l_lo, mb.l_lo), pair(ma.l_hi, mb.l_hi));
        ln_r += (pair(ma.m0, mb.m0) + pair(ma.m1, mb.m1) * lm + pair(ma.m2, mb.m2) * lm * lm) *
                (memory - pair(a.memory_ref, b.memory_ref));
        a.memory = memory[0];
        b.memory = memory[1];
    }
    const f64x2 r = simd::vexp(ln_r);
    a.resistance = r[0];
    b.resistance = r[1];
    a.light = light[0];
    b.light = light[1];
    a.illum = a.ahead_of = illum[0];
    b.illum = b.ahead_of = illum[1];

    const Ahead next = work_ahead(a, b, ln_e);
    a.ahead_ln = next.ln_e[0];
    b.ahead_ln = next.ln_e[1];
    a.ahead_attack = next.attack[0];
    b.ahead_attack = next.attack[1];
    a.ahead_release = next.release[0];
    b.ahead_release = next.release[1];
}

}  // namespace solka
