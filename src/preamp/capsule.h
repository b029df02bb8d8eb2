#pragma once
// The carbon capsule: per-model acoustic response and the carbon chamber whose
// resistance follows diaphragm drive, heat and granule memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace solka {

inline constexpr size_t CAPSULE_COUNT = 10;
inline constexpr uint8_t CAPSULE_PUSH_PULL = 2;  // "387 push-pull", the two-chamber capsule

// One (rms, exponent) point of a chamber's exponent curve.
struct ExponentPoint {
    float rms;
    float exponent;
};

// Six biquads (transposed direct form II) and a normalising gain.
struct CapsuleResponse {
    struct Section {
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
        float s1 = 0.0f, s2 = 0.0f;
    };
    std::array<Section, 6> sections{};
    float norm = 1.0f;  // 1 / cascade gain at 1 kHz
    // Sections before the trailing identity ones, which pass a finite sample
    // unchanged and are skipped (design sets it; 6 runs every section).
    uint8_t active = 6;

    // Sections of capsule at fs (Hz), states zeroed, norm measured. Never allocates.
    static CapsuleResponse design(uint8_t capsule, double fs);
    // One sample through the cascade, times norm. Never allocates.
    float process(float u) {
        switch (active) {
            case 4: return run<4>(u);
            case 5: return run<5>(u);
            default: return run<6>(u);
        }
    }
    // Zeroes every section state. Never allocates.
    void clear();
    // Magnitude of the designed cascade (with norm) at f Hz for rate fs; for
    // plots and tests. Never allocates.
    double magnitude(double f, double fs) const;

private:
    // The first N sections, unrolled. Never allocates.
    template <size_t N>
    float run(float u) {
        float y = u;
        for (size_t i = 0; i < N; ++i) {
            Section& s = sections[i];
            float in = y;
            y = s.b0 * in + s.s1;
            s.s1 = s.b1 * in - s.a1 * y + s.s2;
            s.s2 = s.b2 * in - s.a2 * y;
        }
        return y * norm;
    }
};

// One carbon chamber. All quantities single precision.
struct Chamber {
    std::array<float, 16> cells{};             // granule contact cells (play elements)
    std::span<const ExponentPoint> exponent_table{};  // empty: built-in curve
    float rate = 48000.0f;
    float heat = 0.0f;        // W, smoothed electrical power
    float heat_coef = 0.0f;
    float power = 0.0f;       // smoothed drive square
    float power_coef = 0.0f;
    float cell_decay = 1.0f;
    float resistance = 111.0f;  // ohms, the output
    float voltage = 0.0f;       // V, last voltage used
    float field_slow = 1.0f;
    float field_fast = 1.0f;
    float field_coef = 0.0f;
    float r_cold = 111.0f;      // ohms, R0
    float env_depth = 0.0f;
    float env_gain = 0.02f;
    float env_ref = 0.1f;
    float soft_limit = 0.0f;    // 0 = off
    float envelope = 0.0f;
    float env_coef = 0.0f;
    float exponent_scale = 0.0f;
    float heat_factor_of = 0.0f;  // F the cached F^-0.43 belongs to (0: none)
    float heat_factor = 1.0f;
    float field_of = -1.0f;       // voltage the cached sqrt(g) belongs to (-1: none)
    float field_root = 1.0f;

    // Recomputes the rate coefficients and resets. Never allocates.
    void set_rate(float fs);
    // Clears the memories; resistance back to R0. Never allocates.
    void reset();
    // One internal sample: drive x, chamber voltage v (V) -> resistance (ohms). Never allocates.
    float update(float x, float v);

    // The plain update in two halves around its arctangent and powers:
    // update(x, v) is begin_update, the functions of what it returns, then
    // end_update. update_chambers takes the same steps in lanes. Defined
    // (inline) in the capsule's source only. Never allocate.
    struct Pending {
        float field_voltage;  // a' = max(a, 1e-6); field_root is to be sqrt(g(a'))
        float heat_factor;    // F, to be raised to -0.43
        float compression;    // 1 + c, to be raised to -alpha
        float alpha;
        float envelope_ratio;  // w (env_depth > 0 only), to be raised to 1.6 and 1.1
    };
    inline Pending begin_update(float x, float v);
    // Takes field_root for the field voltage (cached in field_of when it was
    // new), heat_factor for F and the powers; the rest of the update.
    inline float end_update(float compression_power, float envelope_rise, float envelope_fall);
    // The exponent alpha at a drive rms (table or built-in curve). Never allocates.
    float exponent(float rms) const;
    // Thermal rest point for a supply v_supply (V) behind r_total (ohms). Never allocates.
    void rest(float v_supply, float r_total);
    // Rest-point steps with a known chamber voltage. Never allocates.
    void rest_at_voltage(float v_star);
};

// chambers[k]->update(x[k], v[k]) into r[k] for k < n (0..4 distinct
// chambers), bit for bit: the chambers' arithmetic side by side in the lanes
// of one register, their library functions (tanh, atan, pow) and exponent
// curves lane by lane. The chambers' dependency chains (each waits for its
// voltage, and each function for the one before it) overlap instead of
// running one after the other. Defined in chamber_lanes.cpp. Never allocates.
void update_chambers(Chamber* const chambers[], size_t n, const float x[], const float v[], float r[]);

// g(v) of the chamber's field factor (v in volts). Never allocates.
float chamber_field(float v);

// The per-model constants of one capsule.
struct CapsuleSpec {
    const char* id;
    const char* name;
    float sensitivity;
    bool uses_scale_setting;  // alpha-scale from the settings, else 0
    float soft_limit;
    float env_depth;
    std::span<const ExponentPoint> exponent_table;
};
// The row of a capsule; an index out of range reads as 0. Never allocates.
const CapsuleSpec& capsule_spec(uint8_t capsule);
// R0 of capsule for the shape settings (ohms). Never allocates.
float capsule_base_resistance(uint8_t capsule, float shape_a, float shape_b);

}  // namespace solka
