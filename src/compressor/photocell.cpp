/*
 * Turns the LED voltage into a resistance once per sample. The voltage becomes light, the
 * illumination trails the light, and a cubic in the logarithm of the illumination gives the
 * logarithm of the resistance, which the slow memory can shift by its distance from a reference. A
 * cell change runs the curve backwards by bisection to find the illumination that carries the
 * attenuation over.
 */
#include "compressor/photocell.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace solka {

namespace {

constexpr int BISECTION_STEPS = 48;

double clamp_range(double v, double lo, double hi) {
    if (lo > hi) std::abort();  // a broken cell table
    return std::min(std::max(v, lo), hi);
}

}  // namespace

double led_light_ma(double v_led) {
    const double u = (v_led - Photocell::LED_KNEE) / Photocell::LED_SLOPE;
    // At u = 8 both branches give e^8 with the same slope, so the join is smooth; at u = 10 the
    // line gives about 8943 where the exponential would give 22026.
    return u < 8.0 ? std::exp(u) : Photocell::E8 * (u - 7.0);
}

Photocell::Photocell(double fs) : dt_ms(1000.0 / fs) {}

Photocell::CellLogs Photocell::cell_logs(const OptoCellSpec& c) {
    return {std::log(c.rise_lo), std::log(c.rise_hi), std::log(c.fall_lo), std::log(c.fall_hi),
            std::log(c.e_lo),    std::log(c.e_hi),    (c.r_ref + c.r_series) / c.r_ref};
}

double Photocell::curve(double e) const {
    const double l = std::log(clamp_range(e, cell->e_lo, cell->e_hi));
    return std::exp(((cell->c3 * l + cell->c2) * l + cell->c1) * l + cell->c0);
}

double Photocell::memory_equilibrium(double light_ma) const {
    const double lc = std::min(std::max(light_ma, 0.0), MEMORY_LIGHT_MAX);
    // This is the level at which charge and discharge balance: 1 mA gives 12600 / (12600 + 7200),
    // about 0.636, and no light gives 0.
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
        // The fraction stays between 0 and 1, so the illumination cannot overshoot the light. For
        // cell 0 rising from 1 mA, tau is about 11.9 ms, and at 48 kHz one sample covers about
        // 0.00175 of the gap.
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

// A target beyond the curve's range ends at the nearer limit of the bracket.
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
    // The old cell's series resistor is needed here, before the pointer changes. Going from cell 0
    // at 85000 ohms to cell 3 asks for 85000 * 2071 / 220000, about 800 ohms.
    const double r_target = resistance * OPTO_CELLS[index].r_series / cell->r_series;
    cell_index = index;
    cell = &OPTO_CELLS[index];
    logs = cell_logs(*cell);
    ahead_of = transmission_of = std::numeric_limits<double>::quiet_NaN();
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
    // This reads the light of the last update, so the settling update has to come first.
    memory_ref = memory_equilibrium(light);
    memory = memory_ref;
}

}  // namespace solka
