#pragma once
// The photocell of the opto compressor: LED light from the side chain's LED
// voltage, an illumination that follows it with brightness-dependent attack
// and release times, the per-cell resistance curve, and the light memory of
// the three slow cells. Light and illumination are in mA of LED current.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace solka {

struct OptoCellSpec {
    double c3, c2, c1, c0;          // ln R = c3 l^3 + c2 l^2 + c1 l + c0, l = ln E
    double rise_lo, rise_hi;        // clamp of E for the attack law
    double fall_lo, fall_hi;        // clamp of E for the release law
    double a2, a1, a0;              // attack: ln tau_ms = a2 l^2 + a1 l + a0
    double r2, r1, r0;              // release: ln tau_ms = r2 l^2 + r1 l + r0
    double e_lo, e_hi;              // clamp of E for the resistance curve
    double drive_series, drive_led, drive_shunt;  // LED drive network, ohms
    double r_series;                // series resistor of the attenuator, ohms
    double r_ref;                   // resistance that counts as no gain reduction, ohms
};

struct LightMemorySpec {
    double m0, m1, m2;   // shift of ln R per unit of memory: m0 + m1 l + m2 l^2
    double l_lo, l_hi;   // clamp of l = ln E for the shift
};

inline constexpr int OPTO_CELL_COUNT = 8;

// Index order of the OptoCell enumeration.
inline constexpr std::array<OptoCellSpec, OPTO_CELL_COUNT> OPTO_CELLS = {{
    // VTL5C3
    {-0.005206752867210084, 0.13098620328572486, -1.404747489322459, 10.492396130717973, 0.2, 25, 0.2, 25,
     -0.07576, -0.30218, 2.47401, 0.14455, -1.03442, 2.23813, 0.15, 30, 6520, 180, 531, 220000, 85000},
    // VTL5C1
    {0.012912165879266382, 0.14342994440650594, -2.3242403081234073, 11.552317858955586, 1.127, 23.93, 1.33, 23.45,
     -0.11178868291306439, -0.22693608730361273, 2.1644955927846534, -0.3245366975645525, 0.47067971686122595,
     2.149815668469014, 1.006, 39.76, 6544, 0, 615, 220000, 85000},
    // VTL5C2
    {-0.003160213485134609, 0.18692414892465506, -1.5650936970018499, 8.927673213754966, 0.6915, 24.59, 0.3135,
     20.38, -0.20676589271041115, 0.2932999411519786, 1.9386668132510085, -0.03523357867042891,
     -0.6509226003843472, 3.967322064450071, 0.2484, 39.92, 6489, 921, 519, 220000, 85000},
    // NSL-32SR3
    {-0.0023616654276161714, 0.013080557732473703, -0.5979574941413304, 5.626890739732469, 0.1139, 39.76, 0.1139,
     39.76, 0, 0, 2.127040520479115, 0, 0, -0.13238918804574562, 0.1139, 39.76, 6546, 307, 446, 2071, 800},
    // 3WK 163 41
    {0, 0, -0.43648, 8.006368, 1, 16, 1, 16, 0, 0, 1.25851, 0, 0, 0.61561, 1, 16, 6543, 0, 631, 7305, 2822},
    // 3WK 163 43
    {0, 0, -0.540241, 6.907755, 1, 16, 1, 16, 0, 0, 1.84389, 0, 0, 2.18064, 1, 16, 6543, 0, 631, 2400, 927},
    // 3WK 163 81
    {0, 0, -0.870723, 9.21034, 1, 16, 1, 16, 0, 0, 0.81273, 0, 0, 2.40479, 1, 16, 6543, 0, 631, 22917, 8854},
    // LT 2001
    {-0.010415017184300282, 0.22995307365816847, -1.9409639611305085, 12.184622069785497, 0.3574, 25, 0.3574, 25,
     0, 0, 3.766567099430267, 0, 0, 3.3978308168210027, 0.3574, 25, 6420, 0, 754, 220000, 85000},
}};

// Light memory of the three slow cells (VTL5C3, VTL5C1, VTL5C2); the others have none.
inline constexpr std::array<LightMemorySpec, 3> LIGHT_MEMORY = {{
    {0.23263, -0.040188, 0.0024246, -1.743, 3.2189},
    {1.6775, -0.40634, 0.030443, 0.2231, 3.5553},
    {0.41059, -0.083535, -0.0064498, -1.0498, 2.1401},
}};

// Ids and display names of the OptoCell enumeration.
inline constexpr std::array<const char*, OPTO_CELL_COUNT> OPTO_CELL_IDS = {
    "vtl5c3", "vtl5c1", "vtl5c2", "nsl32sr3", "wk16341", "wk16343", "wk16381", "lt2001"};
inline constexpr std::array<const char*, OPTO_CELL_COUNT> OPTO_CELL_NAMES = {
    "VTL5C3", "VTL5C1", "VTL5C2", "NSL-32SR3", "3WK 163 41", "3WK 163 43", "3WK 163 81", "LT 2001"};

// LED current in mA for the voltage across the LED: exponential, continued as
// a straight line above eight slopes so that an overdriven LED cannot overflow.
double led_light_ma(double v_led);

struct Photocell {
    static constexpr double LED_KNEE = 1.4638;   // volts
    static constexpr double LED_SLOPE = 0.0309;  // volts
    static constexpr double E8 = 2980.9579870417283;
    static constexpr double MEMORY_CHARGE_MA_S = 7200.0;   // charge rate: light / 7200 per second
    static constexpr double MEMORY_DISCHARGE_S = 12600.0;  // discharge time constant
    static constexpr double MEMORY_LIGHT_MAX = 40.0;       // mA

    uint8_t cell_index = 0;
    const OptoCellSpec* cell = &OPTO_CELLS[0];
    const LightMemorySpec* memory_spec = &LIGHT_MEMORY[0];  // nullptr for cells 3 ... 7
    double light = 0.0;          // L, mA
    double illum = 0.56;         // E, mA
    double resistance = 85000.0; // R, ohms
    double memory = 0.0;         // M, 0 ... 1
    double memory_ref = 0.0;     // M0
    bool dynamic = true;
    bool memory_on = false;
    double dt_ms = 1000.0 / 48000.0;
    // Logarithms of the present cell's clamp limits, and the scale of its
    // transmission: set with the cell, read on every sample.
    struct CellLogs {
        double rise_lo, rise_hi, fall_lo, fall_hi, e_lo, e_hi;
        double transmission_scale;  // (r_ref + r_series) / r_ref
    };
    CellLogs logs = cell_logs(OPTO_CELLS[0]);
    // What the next pair update needs of the present E, worked out by the
    // previous one while the circuits step: ln E, and the step fraction
    // 1 - exp(-dt / tau) at E of the law that update used (attack or release:
    // the direction seldom turns from one sample to the next). Valid while
    // ahead_of equals illum: any other writer of `illum` leaves them unequal,
    // and select_cell sets ahead_of to NaN.
    double ahead_ln = 0.0, ahead_fraction = 0.0;
    bool ahead_attack = false;
    double ahead_of = std::numeric_limits<double>::quiet_NaN();
    // relative_transmission at the resistance transmission_of, as update_pair
    // left it for the chain's two readings of each sample.
    double transmission = 1.0;
    double transmission_of = std::numeric_limits<double>::quiet_NaN();

    // Cell 0 at rest; never allocates.
    explicit Photocell(double fs);

    // Once per sample after the side chain's step: new light, illumination and
    // resistance. `force` makes the illumination jump to the light (settling).
    // Never allocates.
    void update(double v_led, bool force);
    // a.update(va, false) and b.update(vb, false) side by side, the two
    // channels in the lanes of one vector register (to within the rounding of
    // the vector exp and log). Never allocates.
    static void update_pair(Photocell& a, Photocell& b, double va, double vb);
    // Changes the cell keeping R / r_series, so the attenuation does not jump;
    // sets the memory reference for the new cell. Never allocates.
    void select_cell(uint8_t index);
    // Light-memory switch; off parks the memory at its reference. Never allocates.
    void set_memory(bool on);
    // Sets memory and its reference to the equilibrium for the present light
    // (done once after the first settling). Never allocates.
    void settle_memory();

    // Attenuation against the series resistor relative to that at r_ref, 0 ... 1
    // (a NaN resistance reads as 1). Never allocates.
    double relative_transmission() const {
        return resistance == transmission_of ? transmission : transmission_at(resistance);
    }
    double transmission_at(double r) const {
        return std::min(1.0, r / (r + cell->r_series) * logs.transmission_scale);
    }
    double r_ref() const { return cell->r_ref; }
    // The cell's static curve (no memory) at illumination e (clamped); ohms.
    double curve(double e) const;

private:
    static CellLogs cell_logs(const OptoCellSpec& c);
    double memory_equilibrium(double light_ma) const;
    double illum_for(double r_target) const;
};

}  // namespace solka
