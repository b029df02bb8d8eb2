/*
 * Turns a capsule number into its filter cascade, constants and cold resistance, and steps the
 * carbon chamber whose resistance follows drive and voltage. CapsuleResponse::design builds the
 * biquads from a table row, then measures their 1 kHz gain by running them. Chamber::update works
 * in two halves around cached roots and powers, and the resistance it leaves behind sets the
 * heating of the next sample. Set r_cold before set_rate, reset or a rest call, because they start
 * from it; set_rate ends in a reset, so the rest point comes after it.
 */
#include "preamp/capsule.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "preamp/chamber_steps.h"

namespace solka {

namespace {

// none is the zero-initialised default, so a table row with fewer than six sections is padded with
// it at the end.
enum class SectionKind : uint8_t { none, low_shelf, high_shelf, peak, low_pass, high_pass, high_pass_1 };

// Shelves leave q at 0 because their slope is fixed; the kinds that list q divide by it and need
// it above zero.
struct SectionSpec {
    SectionKind kind = SectionKind::none;
    double f = 0.0;     // Hz
    double q = 0.0;     // PK, LP2, HP2
    double gain = 0.0;  // dB as 40 log10 A (LS, HS, PK)
};

using S = SectionKind;
// The second argument is a gain in dB for LS and HS but a Q for LP2 and HP2.
constexpr SectionSpec LS(double f, double g) { return {S::low_shelf, f, 0.0, g}; }
constexpr SectionSpec HS(double f, double g) { return {S::high_shelf, f, 0.0, g}; }
constexpr SectionSpec PK(double f, double q, double g) { return {S::peak, f, q, g}; }
constexpr SectionSpec LP2(double f, double q) { return {S::low_pass, f, q, 0.0}; }
constexpr SectionSpec HP2(double f, double q) { return {S::high_pass, f, q, 0.0}; }
constexpr SectionSpec HP1(double f) { return {S::high_pass_1, f, 0.0, 0.0}; }

// The capsules' acoustic responses, in cascade order.
constexpr std::array<std::array<SectionSpec, 6>, CAPSULE_COUNT> RESPONSES = {{
    // T1
    {LS(598, -4.50), PK(1476, 2.32, 3.60), PK(3077, 3.06, 3.73), PK(4536, 3.65, 10.00), LP2(4200, 0.82)},
    // F1
    {LS(1152.4, -2.52), PK(1091.3, 3.054, 0.73), PK(1081.9, 28.287, -9.57), PK(1400.2, 3.213, 20.00),
     PK(2400, 2.777, 7.63), LP2(2202.7, 1.404)},
    // 387 push-pull
    {LS(83.2, 6.14), PK(628.3, 1.208, 3.33), HS(1659.4, -1.06), PK(9000, 1.164, 1.59), HP1(25),
     LP2(12000, 0.707)},
    // Inset No. 16
    {LS(134.8, 1.98), PK(2810.8, 4.066, 1.61), PK(4852.3, 5.108, -2.33), PK(8132.2, 2.94, 4.35),
     LP2(18865.8, 0.83)},
    // Inset No. 13C
    {LS(965.3, -2.78), PK(1444.6, 1.013, 13.25), PK(2600, 3.455, -2.27), PK(2986.6, 3.368, 7.96),
     LP2(3253.5, 0.728)},
    // 4 FE 560 01
    {LS(200.7, -2.44), PK(2125.4, 1.469, 8.41), PK(2579.4, 9.865, -7.82), PK(2672.8, 1.255, 12.00),
     LP2(5981.8, 1.933)},
    // 4 FE 560 07
    {HP2(288.5, 1.565), HP1(243), PK(1861.7, 1.364, 11.53), LP2(3119.8, 1.173), PK(301.1, 1.618, 0.45)},
    // RLA 204
    {LS(151.9, -7.76), HS(1433.8, 8.67), PK(3359.1, 1.265, 4.94), LP2(3000.9, 0.446), HP1(63.1)},
    // MK-16
    {LS(150.1, -8.33), HS(1443.9, 10.00), PK(3388.2, 1.036, 4.76), LP2(2604.4, 0.431), HP1(53.4)},
    // MM-2
    {HP2(140.9, 0.691), HS(980.4, 4.19), PK(4062.7, 1.929, 4.28), LP2(4370.1, 0.654)},
}};

// Static storage matters here: the 13C row below holds a span onto these points, not a copy. The
// last two exponents are equal, so the curve is flat between them.
constexpr std::array<ExponentPoint, 5> INSET_13C_EXPONENTS = {{
    {0.0122f, 0.155f}, {0.0386f, 0.26f}, {0.122f, 0.43f}, {0.386f, 0.60f}, {1.22f, 0.60f}}};

// Row order is the capsule number. It must match RESPONSES, the cases of capsule_base_resistance
// and CAPSULE_PUSH_PULL (row 2).
constexpr std::array<CapsuleSpec, CAPSULE_COUNT> CAPSULES = {{
    {"t1", "T1", 0.2f, true, 0.0f, 0.0f, {}},
    {"f1", "F1", 0.187f, false, 0.5f, 1.0f, {}},
    {"n387", "387 push-pull", 0.0217f, false, 0.0f, 0.0f, {}},
    {"no16", "Inset No. 16", 0.243f, false, 0.0f, 0.0f, {}},
    {"no13c", "Inset No. 13C", 0.122f, false, 0.0f, 0.0f, INSET_13C_EXPONENTS},
    {"fe56001", "4 FE 560 01", 0.155f, true, 0.0f, 0.0f, {}},
    {"fe56007", "4 FE 560 07", 0.11625f, true, 0.0f, 0.0f, {}},
    {"rla204", "RLA 204", 0.2f, true, 0.0f, 0.0f, {}},
    {"mk16", "MK-16", 0.177f, true, 0.0f, 0.0f, {}},
    {"mm2", "MM-2", 0.00915f, false, 0.0124f, 0.0f, {}},
}};

// Computes in double and rounds to float only at the end. A none section returns the default
// coefficients (b0 = 1, the rest 0), which pass the signal through.
CapsuleResponse::Section design_section(const SectionSpec& section, double fs) {
    CapsuleResponse::Section s;
    if (section.kind == SectionKind::none) return s;
    // Keeps the corner below half the rate. Above it sin(w0) turns negative, and with it alpha,
    // which makes the section unstable. At 16 kHz the limit is 7200 Hz, so the 9000 Hz peak moves
    // there.
    const double f = std::min(section.f, 0.45 * fs);
    const double w0 = 2.0 * std::numbers::pi * f / fs;
    const double cw = std::cos(w0), sw = std::sin(w0);
    double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    switch (section.kind) {
        case SectionKind::low_shelf:
        case SectionKind::high_shelf: {
            // A is the square root of the linear gain, and the shelf reaches A * A on its plateau:
            // 6.14 dB gives A = 1.424 and a low-frequency gain of 2.03.
            const double A = std::pow(10.0, section.gain / 40.0);
            const double alpha = sw / 2.0 * std::sqrt(2.0);
            const double t = 2.0 * std::sqrt(A) * alpha;
            if (section.kind == SectionKind::low_shelf) {
                b0 = A * ((A + 1) - (A - 1) * cw + t);
                b1 = 2 * A * ((A - 1) - (A + 1) * cw);
                b2 = A * ((A + 1) - (A - 1) * cw - t);
                a0 = (A + 1) + (A - 1) * cw + t;
                a1 = -2 * ((A - 1) + (A + 1) * cw);
                a2 = (A + 1) + (A - 1) * cw - t;
            } else {
                b0 = A * ((A + 1) + (A - 1) * cw + t);
                b1 = -2 * A * ((A - 1) + (A + 1) * cw);
                b2 = A * ((A + 1) + (A - 1) * cw - t);
                a0 = (A + 1) - (A - 1) * cw + t;
                a1 = 2 * ((A - 1) - (A + 1) * cw);
                a2 = (A + 1) - (A - 1) * cw - t;
            }
            break;
        }
        case SectionKind::peak: {
            const double A = std::pow(10.0, section.gain / 40.0);
            // At the centre frequency the gain is (alpha * A) / (alpha / A) = A * A, so 20 dB
            // gives A = 3.162 and a gain of 10.
            const double alpha = sw / (2.0 * section.q);
            b0 = 1 + alpha * A;
            b1 = -2 * cw;
            b2 = 1 - alpha * A;
            a0 = 1 + alpha / A;
            a1 = -2 * cw;
            a2 = 1 - alpha / A;
            break;
        }
        case SectionKind::low_pass:
        case SectionKind::high_pass: {
            const double alpha = sw / (2.0 * section.q);
            if (section.kind == SectionKind::low_pass) {
                b0 = (1 - cw) / 2;
                b1 = 1 - cw;
                b2 = (1 - cw) / 2;
            } else {
                b0 = (1 + cw) / 2;
                b1 = -(1 + cw);
                b2 = (1 + cw) / 2;
            }
            a0 = 1 + alpha;
            a1 = -2 * cw;
            a2 = 1 - alpha;
            break;
        }
        case SectionKind::high_pass_1: {
            // First-order section by the bilinear transform: zero gain at DC, unity at half the
            // rate. It is already normalised, so a0 stays 1 and the division below changes
            // nothing.
            const double K = std::tan(std::numbers::pi * f / fs);
            b0 = 1.0 / (1.0 + K);
            b1 = -1.0 / (1.0 + K);
            b2 = 0.0;
            a1 = (K - 1.0) / (K + 1.0);
            a2 = 0.0;
            break;
        }
        case SectionKind::none: break;
    }
    // The run loop has no a0 term, so the other coefficients are scaled to make it 1.
    s.b0 = static_cast<float>(b0 / a0);
    s.b1 = static_cast<float>(b1 / a0);
    s.b2 = static_cast<float>(b2 / a0);
    s.a1 = static_cast<float>(a1 / a0);
    s.a2 = static_cast<float>(a2 / a0);
    return s;
}

// Linear interpolation through points, held constant outside them.
template <size_t N>
float read_points(const std::array<std::pair<float, float>, N>& p, float v) {
    // Points must ascend in their first member. For example, 0.5 between {0, 30} and {1, 55} reads
    // 42.5. The return after the loop is reached only by NaN.
    if (v <= p.front().first) return p.front().second;
    if (v > p.back().first) return p.back().second;
    for (size_t i = 1; i < N; ++i)
        if (v <= p[i].first)
            return p[i - 1].second + (v - p[i - 1].first) * (p[i].second - p[i - 1].second) / (p[i].first - p[i - 1].first);
    return p.back().second;
}

// R0 such that a chamber heated by v sits at r_nom.
float rest_compensated(float r_nom, float v) {
    // Inverts the rest equation r = R0 * g(v) * F^-0.43 with r held at r_nom. For 107 ohms at 4.28
    // V, F is 1.161 and g is 0.640, so R0 comes out near 178 ohms.
    const float f = 1.0f + 0.94f * v * v / r_nom;
    return r_nom / (std::pow(f, -0.43f) * chamber_field(v));
}

}  // namespace

const CapsuleSpec& capsule_spec(uint8_t capsule) { return CAPSULES[capsule < CAPSULE_COUNT ? capsule : 0]; }

// Even in v: 1 at zero volts, 0.452 at 7.12 V, and falling towards 1 / 6.65 for large voltages.
// The floor on v avoids 0 / 0.
float chamber_field(float v) {
    if (std::fabs(v) < 1e-6f) v = 1e-6f;
    const float r = v / 7.12f;
    return 1.0f / (6.65f - 5.65f * std::atan(r) / r);
}

float capsule_base_resistance(uint8_t capsule, float shape_a, float shape_b) {
    switch (capsule < CAPSULE_COUNT ? capsule : 0) {
        case 1: {
            constexpr std::array<std::pair<float, float>, 4> A = {{{0, 30}, {1, 55}, {2, 63}, {4, 72}}};
            constexpr std::array<std::pair<float, float>, 5> B = {{{-90, 39}, {-45, 33}, {0, 28}, {45, 28}, {90, 31}}};
            // B is divided by its value at shape_b = 0, so that setting leaves A alone; shape_a =
            // 1 with shape_b = -90 gives 55 * 39 / 28 = 76.6 ohms. The next line takes the voltage
            // this resistance gets from 20.5 V behind 513 ohms.
            const float r_nom = read_points(A, shape_a) * read_points(B, shape_b) / 28.0f;
            return rest_compensated(r_nom, 20.5f * r_nom / (513.0f + r_nom));
        }
        case 2: return 108.35394f;
        case 3:
        case 4: return 418.2139f;
        case 5: return 112.573265f;
        case 6: return rest_compensated(107.0f, 4.28f);
        case 7: return rest_compensated(60.0f, 2.4f);
        case 8: {
            // Grows from 50 to 75 ohms with the size of shape_b, whatever its sign, and stops at
            // 90. The voltage below corresponds to 56 mA, so 50 ohms rests at 2.8 V.
            const float r_nom = 50.0f * (1.0f + 0.5f * std::min(std::fabs(shape_b) / 90.0f, 1.0f));
            return rest_compensated(r_nom, 0.056f * r_nom);
        }
        case 9: return 1360.7471f;
        default: return 111.0f;
    }
}

// The sections, active and a unit norm must be in place before the measuring loop, since process
// uses all three.
CapsuleResponse CapsuleResponse::design(uint8_t capsule, double fs) {
    CapsuleResponse r;
    const auto& specs = RESPONSES[capsule < CAPSULE_COUNT ? capsule : 0];
    for (size_t i = 0; i < specs.size(); ++i) r.sections[i] = design_section(specs[i], fs);
    r.active = static_cast<uint8_t>(specs.size());
    while (r.active > 0 && specs[r.active - 1u].kind == SectionKind::none) --r.active;
    // Gain at 1 kHz, measured on a sine from zero state.
    r.norm = 1.0f;
    const long n = static_cast<long>(std::floor(fs));
    const double w = 2.0 * std::numbers::pi * 1000.0 / fs;
    double c = 0.0, s = 0.0;
    // Runs a quarter second of sine and correlates only the second half, so the filters' onset has
    // died down. At 48 kHz that is 6000 samples, exactly 125 periods. Using both cosine and sine
    // makes the result independent of phase.
    for (long k = 0; k < n / 4; ++k) {
        const float y = r.process(static_cast<float>(std::sin(w * static_cast<double>(k))));
        if (k >= n / 8) {
            c += static_cast<double>(y) * std::cos(w * static_cast<double>(k));
            s += static_cast<double>(y) * std::sin(w * static_cast<double>(k));
        }
    }
    const double m = 2.0 * std::sqrt(c * c + s * s) / static_cast<double>(n / 8);
    r.norm = static_cast<float>(1.0 / m);
    // The measuring tone has left its tail in the section states; coefficients and norm stay.
    r.clear();
    return r;
}

void CapsuleResponse::clear() {
    for (auto& s : sections) s.s1 = s.s2 = 0.0f;
}

// Evaluates the transfer function on the unit circle without touching the states. fs must be the
// rate given to design. Identity sections multiply by 1, so active is not needed.
double CapsuleResponse::magnitude(double f, double fs) const {
    const double w = 2.0 * std::numbers::pi * f / fs;
    std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2.0 * w);
    std::complex<double> h = norm;
    for (const auto& s : sections)
        h *= (double(s.b0) + double(s.b1) * z1 + double(s.b2) * z2) / (1.0 + double(s.a1) * z1 + double(s.a2) * z2);
    return std::abs(h);
}

// Each coefficient is a one-pole step 1 - exp(-1 / (tau * fs)), with tau in seconds; cell_decay is
// the bare exponential. Double is used because heat_coef is only about 1.5e-5 at 48 kHz, and a
// float difference from 1 would lose digits.
void Chamber::set_rate(float fs) {
    rate = fs;
    const double f = fs;
    heat_coef = static_cast<float>(1.0 - std::exp(-1.0 / (1.4 * f)));
    power_coef = static_cast<float>(1.0 - std::exp(-1.0 / (0.02 * f)));
    cell_decay = static_cast<float>(std::exp(-1.0 / (1.4 * f)));
    field_coef = static_cast<float>(1.0 - std::exp(-1.0 / (0.0014 * f)));
    env_coef = static_cast<float>(1.0 - std::exp(-1.0 / (0.0007 * f)));
    reset();
}

// The field parts return to 1, the value of g at zero volts. The cached root and power can stay,
// as they depend only on the inputs stored beside them.
void Chamber::reset() {
    heat = 0.0f;
    power = 0.0f;
    cells.fill(0.0f);
    envelope = 0.0f;
    voltage = 0.0f;
    field_slow = field_fast = 1.0f;
    resistance = r_cold;
}

// Advances heat, power, cells and envelope by one sample, so it must run exactly once per sample.
// begin_lanes repeats these operations in the same order; a change here needs the same change
// there to keep the results bit-identical.
[[gnu::always_inline]] inline Chamber::Pending Chamber::begin_update(float x, float v) {
    const float a = std::min(std::fabs(v), 10.0f);
    // Uses the previous sample's resistance, since the new one depends on this heat. 4.28 V across
    // 107 ohms pulls heat towards 0.171 W.
    heat += (a * a / std::max(resistance, 1.0f) - heat) * heat_coef;
    voltage = a;
    power += (x * x - power) * power_coef;
    const float rms = std::sqrt(std::max(power, 0.0f));
    const float alpha = exponent(rms);
    const float f = 1.0f + 0.94f * heat;
    // The peak of a sine with this rms, capped at 1.
    const float m = std::min(rms * std::numbers::sqrt2_v<float>, 1.0f);
    float sum[4];
    chamber_detail::step_cells(*this, x, sum);
    const float mu = ((sum[0] + sum[1]) + (sum[2] + sum[3])) / 16.0f;
    float c = x + 0.85f * (mu - 0.5f * m * x);
    if (soft_limit > 0.0f) c = soft_limit * std::tanh(c / soft_limit);
    // Keeps 1 + c at 0.05 or more, because a negative base with a fractional exponent gives NaN.
    c = std::max(c / f, -0.95f);
    float w = 0.0f;
    if (env_depth > 0.0f) {
        envelope += (std::fabs(x) - envelope) * env_coef;
        w = envelope / env_ref;
    }
    return {std::max(a, 1e-6f), f, 1.0f + c, alpha, w};
}

// Needs field_root and heat_factor already refreshed for this sample.
[[gnu::always_inline]] inline float Chamber::end_update(float compression_power, float envelope_rise,
                                                      float envelope_fall) {
    const float q = field_root;
    // Both followers chase sqrt(g) and are multiplied, so they settle at g. When g drops from 1 to
    // 0.64, the fast one brings the factor to 0.8 within milliseconds and the slow one takes it to
    // 0.64 over seconds.
    field_slow += (q - field_slow) * heat_coef;
    field_fast += (q - field_fast) * field_coef;
    // The order of the factors is part of the result: end_lanes multiplies in the same order to
    // get the same rounding.
    float r = heat_factor * r_cold * field_fast * field_slow * compression_power;
    if (env_depth > 0.0f) r *= 1.0f + env_depth * env_gain * envelope_rise / (1.0f + envelope_fall);
    r = std::min(std::max(r, 5.0f), 5000.0f);
    resistance = r;
    return r;
}

// The plain update: update_chambers (chamber_lanes.cpp) gives the same bits
// for several chambers at once.
float Chamber::update(float x, float v) {
    const Pending p = begin_update(x, v);
    // The push-pull halves see fixed rest voltages: their field factor
    // repeats exactly, sample after sample.
    if (p.field_voltage != field_of) {
        // The initial keys, -1 here and 0 for the heat factor, can't match a real input: the field
        // voltage is at least 1e-6 and F at least 1. The first update therefore fills both caches.
        field_of = p.field_voltage;
        field_root = std::sqrt(chamber_field(p.field_voltage));
    }
    // The heat moves slowly: in single precision F often repeats exactly.
    if (p.heat_factor != heat_factor_of) {
        // p.heat_factor is F itself, while the member heat_factor holds F^-0.43.
        heat_factor_of = p.heat_factor;
        heat_factor = std::pow(p.heat_factor, -0.43f);
    }
    const float compression = std::pow(p.compression, -p.alpha);
    const bool env = env_depth > 0.0f;
    const float rise = env ? std::pow(p.envelope_ratio, 1.6f) : 0.0f;
    const float fall = env ? std::pow(p.envelope_ratio, 1.1f) : 0.0f;
    return end_update(compression, rise, fall);
}

// A table replaces the built-in curve entirely, and exponent_scale then has no effect.
float Chamber::exponent(float rms) const {
    return exponent_table.empty() ? chamber_detail::builtin_exponent(rms, exponent_scale)
                                  : chamber_detail::table_exponent(exponent_table, rms);
}

// The voltage depends on the resistance through the divider, and the resistance on the voltage
// through field and heat. Half steps damp the iteration between them, and the settled voltage is
// handed on.
void Chamber::rest(float v_supply, float r_total) {
    float r = r_cold;
    for (int i = 0; i < 60; ++i) {
        const float v = std::min(v_supply * r / (r_total + r), 10.0f);
        const float r_new = r_cold * chamber_field(v) * std::pow(1.0f + 0.94f * v * v / std::max(r, 1.0f), -0.43f);
        r += 0.5f * (r_new - r);
    }
    rest_at_voltage(std::min(std::fabs(v_supply * r / (r_total + r)), 10.0f));
}

// Sets every state that reset does, so no reset is needed first. With zero drive the compression
// term is 1, and an update at this voltage stays at the resistance found here. v_star is not
// capped; rest limits it to 10 V, as begin_update does.
void Chamber::rest_at_voltage(float v_star) {
    power = 0.0f;
    cells.fill(0.0f);
    envelope = 0.0f;
    const float g = chamber_field(v_star);
    const float r_g = r_cold * g;
    float r = r_g;
    // Heat depends on r and r on heat, so the pair is solved by repeated substitution.
    for (int i = 0; i < 50; ++i) r = r_g * std::pow(1.0f + 0.94f * v_star * v_star / std::max(r, 1.0f), -0.43f);
    heat = v_star * v_star / std::max(r, 1.0f);
    // Each follower gets half of the field factor in the multiplicative sense; otherwise the slow
    // one would drift for seconds after the start.
    field_slow = field_fast = std::sqrt(g);
    resistance = r;
    voltage = v_star;
}

}  // namespace solka
