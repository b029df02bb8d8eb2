#include "compressor/photocell.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "compressor/tube_math.h"

namespace solka {

namespace {

constexpr double LED_KNEE = 1.4638;   // volts
constexpr double LED_SLOPE = 0.0309;  // volts
constexpr double E8 = 2980.9579870417283;
constexpr double MEMORY_CHARGE_MA_S = 7200.0;   // charge rate: light / 7200 per second
constexpr double MEMORY_DISCHARGE_S = 12600.0;  // discharge time constant
constexpr double MEMORY_LIGHT_MAX = 40.0;       // mA
constexpr int BISECTION_STEPS = 48;

double clamp_range(double v, double lo, double hi) {
    if (lo > hi) std::abort();  // a broken cell table
    return std::min(std::max(v, lo), hi);
}

}  // namespace

double led_light_ma(double v_led) {
    const double u = (v_led - LED_KNEE) / LED_SLOPE;
    return u < 8.0 ? std::exp(u) : E8 * (u - 7.0);
}

Photocell::Photocell(double fs) : dt_ms(1000.0 / fs) {}

double Photocell::curve(double e) const {
    const double l = std::log(clamp_range(e, cell->e_lo, cell->e_hi));
    return std::exp(((cell->c3 * l + cell->c2) * l + cell->c1) * l + cell->c0);
}

double Photocell::memory_equilibrium(double light_ma) const {
    const double lc = std::min(std::max(light_ma, 0.0), MEMORY_LIGHT_MAX);
    return (lc / MEMORY_CHARGE_MA_S) / (lc / MEMORY_CHARGE_MA_S + 1.0 / MEMORY_DISCHARGE_S);
}

void Photocell::update(double v_led, bool force) {
    light = led_light_ma(v_led);
    if (force || !dynamic) {
        illum = light;
    } else {
        const bool attack = light > illum;
        const double lo = attack ? cell->rise_lo : cell->fall_lo;
        const double hi = attack ? cell->rise_hi : cell->fall_hi;
        const double k2 = attack ? cell->a2 : cell->r2;
        const double k1 = attack ? cell->a1 : cell->r1;
        const double k0 = attack ? cell->a0 : cell->r0;
        const double l = std::log(clamp_range(illum, lo, hi));
        const double tau_ms = std::exp(l * (k2 * l + k1) + k0);
        illum += (1.0 - std::exp(-dt_ms / tau_ms)) * (light - illum);
    }
    const double l = std::log(clamp_range(illum, cell->e_lo, cell->e_hi));
    double ln_r = ((cell->c3 * l + cell->c2) * l + cell->c1) * l + cell->c0;
    if (memory_spec != nullptr && memory_on) {
        if (!force) {
            const double lc = std::min(std::max(light, 0.0), MEMORY_LIGHT_MAX);
            memory += ((1.0 - memory) * lc / MEMORY_CHARGE_MA_S - memory / MEMORY_DISCHARGE_S) * dt_ms * 0.001;
        }
        const double lm = clamp_range(l, memory_spec->l_lo, memory_spec->l_hi);
        ln_r += (memory_spec->m0 + memory_spec->m1 * lm + memory_spec->m2 * lm * lm) * (memory - memory_ref);
    }
    resistance = std::exp(ln_r);
}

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
    f64x2 ln_r = ((pair(ca.c3, cb.c3) * l + pair(ca.c2, cb.c2)) * l + pair(ca.c1, cb.c1)) * l + pair(ca.c0, cb.c0);
    if (memory_a) {
        const LightMemorySpec& ma = *a.memory_spec;
        const LightMemorySpec& mb = *b.memory_spec;
        const f64x2 lc = clamp(light, f64x2{0.0, 0.0}, f64x2{MEMORY_LIGHT_MAX, MEMORY_LIGHT_MAX});
        f64x2 memory = pair(a.memory, b.memory);
        memory += ((1.0 - memory) * lc / MEMORY_CHARGE_MA_S - memory / MEMORY_DISCHARGE_S) * pair(a.dt_ms, b.dt_ms) *
                  0.001;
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

double Photocell::illum_for(double r_target) const {
    double lo = std::log(cell->e_lo);
    double hi = std::log(cell->e_hi);
    // The curves fall with light; keep the bracket orientation general anyway.
    const bool falling = curve(cell->e_lo) >= curve(cell->e_hi);
    for (int i = 0; i < BISECTION_STEPS; ++i) {
        const double mid = 0.5 * (lo + hi);
        const bool above = curve(std::exp(mid)) > r_target;
        if (above == falling)
            lo = mid;
        else
            hi = mid;
    }
    return std::exp(0.5 * (lo + hi));
}

void Photocell::select_cell(uint8_t index) {
    if (index >= OPTO_CELL_COUNT) index = 0;
    if (index == cell_index) return;
    const double r_target = resistance * OPTO_CELLS[index].r_series / cell->r_series;
    cell_index = index;
    cell = &OPTO_CELLS[index];
    illum = illum_for(r_target);
    resistance = curve(illum);
    memory_spec = index < LIGHT_MEMORY.size() ? &LIGHT_MEMORY[index] : nullptr;
    const double e_ref = illum_for(cell->r_ref);
    memory_ref = memory_equilibrium(e_ref);
    memory = memory_ref;
}

void Photocell::set_memory(bool on) {
    memory_on = on;
    if (!on) memory = memory_ref;
}

void Photocell::settle_memory() {
    memory_ref = memory_equilibrium(light);
    memory = memory_ref;
}

double Photocell::relative_transmission() const {
    const double rs = cell->r_series;
    const double t = resistance / (resistance + rs);
    const double t_ref = cell->r_ref / (cell->r_ref + rs);
    return std::min(1.0, t / t_ref);
}

}  // namespace solka
