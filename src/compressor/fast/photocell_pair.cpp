// Two channels' photocells updated side by side (Photocell::update_pair):
// the laws of Photocell::update with the vector exp and log. The resistance
// is the one thing the circuits wait for, so what depends only on the
// illumination (its logarithm, and the step fraction of the time law in the
// direction the light moved last) is worked out for the next sample once this
// one's resistance is under way; between the LED voltage and the resistance
// there remain one exponential, one logarithm and one more exponential, and
// the time law only on the samples where the light turns. Clamping commutes
// with the logarithm, so the clamps act on ln E.

#include <cfloat>

#include "compressor/fast/simd.h"
#include "compressor/photocell.h"

namespace solka {

namespace {

using simd::f64x2;
using simd::i64x2;

SOLKA_SIMD_INLINE f64x2 pair(double x, double y) { return f64x2{x, y}; }
SOLKA_SIMD_INLINE f64x2 clamp(f64x2 v, f64x2 lo, f64x2 hi) { return simd::vmin(simd::vmax(v, lo), hi); }
// The logarithm's domain: positive normal numbers (a NaN reads as the floor too).
SOLKA_SIMD_INLINE f64x2 ln(f64x2 e) { return simd::vlog(simd::vmax(e, f64x2{DBL_MIN, DBL_MIN})); }

// Below this, 1 - exp(-x) is its Taylor series to x^7, within 1e-15 relative:
// every cell's time constants at 44.1 kHz and above.
constexpr double SERIES_LIMIT = 1.0 / 32.0;

// 1 - exp(-dt / tau) with tau = exp(k2 l^2 + k1 l + k0) ms, l = ln E in the
// clamp of the attack law where `attack` is set and of the release law elsewhere.
SOLKA_SIMD_INLINE f64x2 step_fraction(const Photocell& a, const Photocell& b, f64x2 ln_e, i64x2 attack) {
    const OptoCellSpec& ca = *a.cell;
    const OptoCellSpec& cb = *b.cell;
    const f64x2 lo = attack ? pair(a.logs.rise_lo, b.logs.rise_lo) : pair(a.logs.fall_lo, b.logs.fall_lo);
    const f64x2 hi = attack ? pair(a.logs.rise_hi, b.logs.rise_hi) : pair(a.logs.fall_hi, b.logs.fall_hi);
    const f64x2 k2 = attack ? pair(ca.a2, cb.a2) : pair(ca.r2, cb.r2);
    const f64x2 k1 = attack ? pair(ca.a1, cb.a1) : pair(ca.r1, cb.r1);
    const f64x2 k0 = attack ? pair(ca.a0, cb.a0) : pair(ca.r0, cb.r0);
    const f64x2 l = clamp(ln_e, lo, hi);
    const f64x2 x = pair(a.dt_ms, b.dt_ms) * simd::vexp(-(l * (k2 * l + k1) + k0));  // dt / tau
    if (!simd::all_below(x, SERIES_LIMIT)) return 1.0 - simd::vexp(-x);
    const f64x2 p =
        1.0 -
        x * (1.0 / 2 - x * (1.0 / 6 - x * (1.0 / 24 - x * (1.0 / 120 - x * (1.0 / 720 - x * (1.0 / 5040))))));
    return x * p;
}

}  // namespace

void Photocell::update_pair(Photocell& a, Photocell& b, double va, double vb) {
    const bool memory_a = a.memory_spec != nullptr && a.memory_on;
    const bool memory_b = b.memory_spec != nullptr && b.memory_on;
    if (!a.dynamic || !b.dynamic || memory_a != memory_b) {
        a.update(va, false);
        b.update(vb, false);
        return;
    }
    const OptoCellSpec& ca = *a.cell;
    const OptoCellSpec& cb = *b.cell;

    const f64x2 u = (pair(va, vb) - LED_KNEE) * (1.0 / LED_SLOPE);
    const f64x2 light = u < 8.0 ? simd::vexp(simd::vmin(u, f64x2{8.0, 8.0})) : E8 * (u - 7.0);
    f64x2 illum = pair(a.illum, b.illum);
    const i64x2 attack = light > illum;
    const bool ahead = a.ahead_of == a.illum && b.ahead_of == b.illum;
    f64x2 fraction;
    if (ahead && (attack[0] != 0) == a.ahead_attack && (attack[1] != 0) == b.ahead_attack)
        fraction = pair(a.ahead_fraction, b.ahead_fraction);
    else
        fraction = step_fraction(a, b, ahead ? pair(a.ahead_ln, b.ahead_ln) : ln(illum), attack);
    illum += fraction * (light - illum);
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
    a.resistance = a.transmission_of = r[0];
    b.resistance = b.transmission_of = r[1];
    // relative_transmission's arithmetic, both lanes in one division.
    const f64x2 t = r / (r + pair(ca.r_series, cb.r_series)) * pair(a.logs.transmission_scale, b.logs.transmission_scale);
    a.transmission = t[0] < 1.0 ? t[0] : 1.0;
    b.transmission = t[1] < 1.0 ? t[1] : 1.0;
    a.light = light[0];
    b.light = light[1];
    a.illum = a.ahead_of = illum[0];
    b.illum = b.ahead_of = illum[1];

    const f64x2 next = step_fraction(a, b, ln_e, attack);
    a.ahead_ln = ln_e[0];
    b.ahead_ln = ln_e[1];
    a.ahead_fraction = next[0];
    b.ahead_fraction = next[1];
    a.ahead_attack = attack[0] != 0;
    b.ahead_attack = attack[1] != 0;
}

}  // namespace solka
