// Two channels' photocells updated side by side (Photocell::update_pair):
// the laws of Photocell::update with the vector exp and log.

#include "compressor/fast/simd.h"
#include "compressor/photocell.h"

namespace solka {

void Photocell::update_pair(Photocell& a, Photocell& b, double va, double vb) {
    using simd::f64x2;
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
    auto pair = [](double x, double y) { return f64x2{x, y}; };
    auto clamp = [](f64x2 v, f64x2 lo, f64x2 hi) { return simd::vmin(simd::vmax(v, lo), hi); };

    const f64x2 u = (pair(va, vb) - LED_KNEE) * (1.0 / LED_SLOPE);
    const f64x2 light = u < 8.0 ? simd::vexp(simd::vmin(u, f64x2{8.0, 8.0})) : E8 * (u - 7.0);
    f64x2 illum = pair(a.illum, b.illum);
    const i64x2 attack = light > illum;
    const f64x2 lo = attack ? pair(ca.rise_lo, cb.rise_lo) : pair(ca.fall_lo, cb.fall_lo);
    const f64x2 hi = attack ? pair(ca.rise_hi, cb.rise_hi) : pair(ca.fall_hi, cb.fall_hi);
    const f64x2 k2 = attack ? pair(ca.a2, cb.a2) : pair(ca.r2, cb.r2);
    const f64x2 k1 = attack ? pair(ca.a1, cb.a1) : pair(ca.r1, cb.r1);
    const f64x2 k0 = attack ? pair(ca.a0, cb.a0) : pair(ca.r0, cb.r0);
    const f64x2 lt = simd::vlog(clamp(illum, lo, hi));
    const f64x2 tau_ms = simd::vexp(lt * (k2 * lt + k1) + k0);
    illum += (1.0 - simd::vexp(-pair(a.dt_ms, b.dt_ms) / tau_ms)) * (light - illum);
    const f64x2 l = simd::vlog(clamp(illum, pair(ca.e_lo, cb.e_lo), pair(ca.e_hi, cb.e_hi)));
    f64x2 ln_r =
        ((pair(ca.c3, cb.c3) * l + pair(ca.c2, cb.c2)) * l + pair(ca.c1, cb.c1)) * l + pair(ca.c0, cb.c0);
    if (memory_a) {
        const LightMemorySpec& ma = *a.memory_spec;
        const LightMemorySpec& mb = *b.memory_spec;
        const f64x2 lc = clamp(light, f64x2{0.0, 0.0}, f64x2{MEMORY_LIGHT_MAX, MEMORY_LIGHT_MAX});
        f64x2 memory = pair(a.memory, b.memory);
        memory += ((1.0 - memory) * lc / MEMORY_CHARGE_MA_S - memory / MEMORY_DISCHARGE_S) *
                  pair(a.dt_ms, b.dt_ms) * 0.001;
        const f64x2 lm = clamp(l, pair(ma.l_lo, mb.l_lo), pair(ma.l_hi, mb.l_hi));
        ln_r += (pair(ma.m0, mb.m0) + pair(ma.m1, mb.m1) * lm + pair(ma.m2, mb.m2) * lm * lm) *
                (memory - pair(a.memory_ref, b.memory_ref));
        a.memory = memory[0];
        b.memory = memory[1];
    }
    const f64x2 r = simd::vexp(ln_r);
    a.light = light[0];
    b.light = light[1];
    a.illum = illum[0];
    b.illum = illum[1];
    a.resistance = r[0];
    b.resistance = r[1];
}

}  // namespace solka
