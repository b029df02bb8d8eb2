// Every capsule's front end against a reference written here from the
// published formulas: the response sections from the RBJ cookbook, the
// per-model constants from the capsule table and the chamber update step by
// step, in double precision. The stage's own chambers (single precision, with
// their fast forms) must follow it sample by sample while a stage runs a
// signal that sweeps from quiet into the compression floor and back.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <vector>

#include "preamp/capsule.h"
#include "preamp/preamp_stage.h"

namespace solka {
namespace {

constexpr double PI = std::numbers::pi;

// ---- response

struct Biquad {
    // A second-order section with a0 normalized to 1; the defaults pass the signal unchanged. s1
    // and s2 are its delay states, so one object serves one signal.
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, s1 = 0, s2 = 0;
    // Transposed direct form II. The order matters: y needs the old s1, and s1 must take the old
    // s2 before s2 is overwritten.
    double run(double u) {
        const double y = b0 * u + s1;
        s1 = b1 * u - a1 * y + s2;
        s2 = b2 * u - a2 * y;
        return y;
    }
    // Complex gain at w radians per sample, from the coefficients alone; the delay states are
    // neither read nor changed.
    std::complex<double> at(double w) const {
        const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2 * w);
        return (b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2);
    }
};

enum Kind { LS, HS, PK, LP2, HP2, HP1 };
struct Section {
    Kind kind;
    double f = 0, q_or_gain = 0, gain = 0;  // LS/HS: gain in q_or_gain; PK: q, gain; LP2/HP2: q; HP1: -
};

// Turns a section into coefficients for the rate fs. The corner is held below Nyquist at 0.45 fs,
// which is 21600 Hz at 48 kHz.
Biquad design(const Section& s, double fs) {
    const double f = std::min(s.f, 0.45 * fs), w0 = 2 * PI * f / fs, cw = std::cos(w0), sw = std::sin(w0);
    double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    if (s.kind == LS || s.kind == HS) {
        // A is the square root of the linear gain, hence the 40: a -4.5 dB low shelf passes DC at
        // A * A, about 0.596. The alpha is that of shelf slope 1.
        const double A = std::pow(10.0, s.q_or_gain / 40), alpha = sw / 2 * std::sqrt(2.0);
        // One set of formulas serves both shelves, since a high shelf only flips the signs of the
        // cosine terms and of the middle coefficients.
        const double t = 2 * std::sqrt(A) * alpha, sign = s.kind == LS ? 1.0 : -1.0;
        b0 = A * ((A + 1) - sign * (A - 1) * cw + t);
        b1 = sign * 2 * A * ((A - 1) - sign * (A + 1) * cw);
        b2 = A * ((A + 1) - sign * (A - 1) * cw - t);
        a0 = (A + 1) + sign * (A - 1) * cw + t;
        a1 = -sign * 2 * ((A - 1) + sign * (A + 1) * cw);
        a2 = (A + 1) + sign * (A - 1) * cw - t;
    } else if (s.kind == PK) {
        // At the centre frequency the gain is (alpha * A) / (alpha / A) = A * A, so +20 dB gives A
        // = 3.162 and a gain of 10.
        const double A = std::pow(10.0, s.gain / 40), alpha = sw / (2 * s.q_or_gain);
        b0 = 1 + alpha * A, b1 = -2 * cw, b2 = 1 - alpha * A;
        a0 = 1 + alpha / A, a1 = -2 * cw, a2 = 1 - alpha / A;
    } else if (s.kind == LP2 || s.kind == HP2) {
        const double alpha = sw / (2 * s.q_or_gain), k = s.kind == LP2 ? 1 - cw : 1 + cw;
        b0 = k / 2, b1 = s.kind == LP2 ? k : -k, b2 = k / 2;
        a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
    } else {
        // First-order high-pass by the bilinear transform, with the tangent placing the corner
        // exactly at f. These coefficients are already normalized, so this branch returns before
        // the division by a0.
        const double K = std::tan(PI * f / fs);
        return {1 / (1 + K), -1 / (1 + K), 0, (K - 1) / (K + 1), 0};
    }
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// ---- the capsule table

struct CapsuleRow {
    double r0;  // 0: rest-compensated (computed below)
    double sensitivity;
    // True lets the exponent_scale setting stretch the built-in curve; false makes the scale 0,
    // which pins that curve at 0.43.
    bool scale_setting;
    // Zero switches the respective stage of the chamber update off.
    double soft_limit, env_depth;
    std::vector<std::pair<double, double>> exponents;  // (rms, alpha), or empty: built-in curve
    std::vector<Section> sections;
};

// Field factor of the resistance: 1 near 0 V, about 0.452 at 7.12 V, tending to 1 / 6.65 for large
// voltages. The floor of 1e-6 avoids 0 / 0 in atan(r) / r.
double g_field(double v) {
    v = std::max(std::fabs(v), 1e-6);
    const double r = v / 7.12;
    return 1 / (6.65 - 5.65 * std::atan(r) / r);
}
// Inverts the chamber's resting law: returns the cold resistance that settles to r_nom once v has
// heated it. For 50 ohms at 2.8 V the heat is 0.1568 W, the two factors are about 0.943 and 0.789,
// and the result is about 67.2 ohms.
double rest_compensated(double r_nom, double v) {
    return r_nom / (std::pow(1 + 0.94 * v * v / r_nom, -0.43) * g_field(v));
}

// Rows are found by position, so their order must match the stage's capsule numbers.
std::vector<CapsuleRow> capsule_rows() {
    // The rest voltage is that of a divider, 63 ohms under 513 ohms on 20.5 V, about 2.24 V.
    const double r_f1 = rest_compensated(63.0, 20.5 * 63.0 / (513.0 + 63.0));  // a = 63 at 2, b = 28 at 0
    return {
        {111.0, 0.2, true, 0, 0, {},
         {{LS, 598, -4.50}, {PK, 1476, 2.32, 3.60}, {PK, 3077, 3.06, 3.73}, {PK, 4536, 3.65, 10.00}, {LP2, 4200, 0.82}}},
        {r_f1, 0.187, false, 0.5, 1, {},
         {{LS, 1152.4, -2.52}, {PK, 1091.3, 3.054, 0.73}, {PK, 1081.9, 28.287, -9.57}, {PK, 1400.2, 3.213, 20.00},
          {PK, 2400, 2.777, 7.63}, {LP2, 2202.7, 1.404}}},
        {108.35394, 0.0217, false, 0, 0, {},
         {{LS, 83.2, 6.14}, {PK, 628.3, 1.208, 3.33}, {HS, 1659.4, -1.06}, {PK, 9000, 1.164, 1.59}, {HP1, 25},
          {LP2, 12000, 0.707}}},
        {418.2139, 0.243, false, 0, 0, {},
         {{LS, 134.8, 1.98}, {PK, 2810.8, 4.066, 1.61}, {PK, 4852.3, 5.108, -2.33}, {PK, 8132.2, 2.94, 4.35},
          {LP2, 18865.8, 0.83}}},
        {418.2139, 0.122, false, 0, 0, {{0.0122, 0.155}, {0.0386, 0.26}, {0.122, 0.43}, {0.386, 0.60}, {1.22, 0.60}},
         {{LS, 965.3, -2.78}, {PK, 1444.6, 1.013, 13.25}, {PK, 2600, 3.455, -2.27}, {PK, 2986.6, 3.368, 7.96},
          {LP2, 3253.5, 0.728}}},
        {112.573265, 0.155, true, 0, 0, {},
         {{LS, 200.7, -2.44}, {PK, 2125.4, 1.469, 8.41}, {PK, 2579.4, 9.865, -7.82}, {PK, 2672.8, 1.255, 12.00},
          {LP2, 5981.8, 1.933}}},
        {rest_compensated(107.0, 4.28), 0.11625, true, 0, 0, {},
         {{HP2, 288.5, 1.565}, {HP1, 243}, {PK, 1861.7, 1.364, 11.53}, {LP2, 3119.8, 1.173}, {PK, 301.1, 1.618, 0.45}}},
        {rest_compensated(60.0, 2.4), 0.2, true, 0, 0, {},
         {{LS, 151.9, -7.76}, {HS, 1433.8, 8.67}, {PK, 3359.1, 1.265, 4.94}, {LP2, 3000.9, 0.446}, {HP1, 63.1}}},
        {rest_compensated(50.0, 2.8), 0.177, true, 0, 0, {},
         {{LS, 150.1, -8.33}, {HS, 1443.9, 10.00}, {PK, 3388.2, 1.036, 4.76}, {LP2, 2604.4, 0.431}, {HP1, 53.4}}},
        {1360.7471, 0.00915, false, 0.0124, 0, {},
         {{HP2, 140.9, 0.691}, {HS, 980.4, 4.19}, {PK, 4062.7, 1.929, 4.28}, {LP2, 4370.1, 0.654}}},
    };
}

struct RefResponse {
    std::vector<Biquad> sections;
    double norm = 1.0;
    // Multiplies the sections' complex gains at 1 kHz and inverts the magnitude, so the whole
    // chain has unity gain there and the row's sensitivity alone sets the level.
    RefResponse(const CapsuleRow& row, double fs) {
        std::complex<double> h = 1.0;
        for (const Section& s : row.sections) {
            sections.push_back(design(s, fs));
            h *= sections.back().at(2 * PI * 1000 / fs);
        }
        norm = 1 / std::abs(h);
    }
    double run(double u) {
        for (Biquad& b : sections) u = b.run(u);
        return u * norm;
    }
};

// ---- the chamber, step by step

struct RefChamber {
    // Reference state of one chamber. The cells remember past pressure, and resistance is carried
    // over because the next update computes its heating from it.
    std::array<double, 16> cells{};
    double heat = 0, power = 0, field_slow = 1, field_fast = 1, envelope = 0, resistance = 111;
    double r0 = 111, k_alpha = 0, soft_limit = 0, env_depth = 0;
    std::vector<std::pair<double, double>> table;
    double heat_coef, power_coef, cell_decay, field_coef, env_coef;

    // Takes the stage chamber's settled state, so the comparison covers the running update and not
    // the settling. The time constants are 1.4 s for heat, slow field and cells, 20 ms for power,
    // 1.4 ms for the fast field and 0.7 ms for the envelope. The second chamber gets no envelope
    // term.
    RefChamber(double fs, const Chamber& from, double r0_, double k_alpha_, const CapsuleRow& row, bool second)
        : r0(r0_), k_alpha(k_alpha_), soft_limit(row.soft_limit), env_depth(second ? 0 : row.env_depth),
          table(row.exponents) {
        heat_coef = 1 - std::exp(-1 / (1.4 * fs));
        power_coef = 1 - std::exp(-1 / (0.02 * fs));
        cell_decay = std::exp(-1 / (1.4 * fs));
        field_coef = 1 - std::exp(-1 / (0.0014 * fs));
        env_coef = 1 - std::exp(-1 / (0.0007 * fs));
        // The state the stage's reset left.
        for (size_t i = 0; i < 16; ++i) cells[i] = from.cells[i];
        heat = from.heat, power = from.power, field_slow = from.field_slow, field_fast = from.field_fast;
        envelope = from.envelope, resistance = from.resistance;
    }

    // Exponent for the current signal level, by linear interpolation with the end values held
    // outside the table. With the five-point table, rms 0.08 lies between 0.0386 and 0.122 and
    // gives about 0.344.
    double exponent(double rms) const {
        if (!table.empty()) {
            if (rms <= table[0].first) return table[0].second;
            for (size_t i = 1; i < table.size(); ++i)
                if (rms <= table[i].first)
                    return table[i - 1].second + (rms - table[i - 1].first) * (table[i].second - table[i - 1].second) /
                                                     (table[i].first - table[i - 1].first);
            return table.back().second;
        }
        const double pts[7][2] = {{0.5, 0.10}, {2, 0.25}, {4, 0.33}, {7, 0.40}, {12, 0.45}, {16, 0.47}, {20, 0.47}};
        // The built-in curve is indexed by 50 * rms: rms 0.06 gives u = 3 and y = 0.29. Above u =
        // 20 the loop is skipped and y stays 0.47.
        const double u = 50 * rms;
        double y = 0.47;
        if (u <= 0.5) y = 0.10;
        for (int i = 1; i < 7 && u > 0.5 && u <= 20; ++i)
            if (u <= pts[i][0]) {
                y = pts[i - 1][1] + (u - pts[i - 1][0]) * (pts[i][1] - pts[i - 1][1]) / (pts[i][0] - pts[i - 1][0]);
                break;
            }
        // Scales the distance from 0.43: k_alpha 1 returns the curve itself, 0 returns 0.43 at
        // every level.
        return 0.43 + k_alpha * (y - 0.43);
    }

    // Advances one sample with pressure x and voltage v. Heating uses the previous sample's
    // resistance, so the update needs no iteration.
    double update(double x, double v) {
        const double a = std::min(std::fabs(v), 10.0);
        heat += (a * a / std::max(resistance, 1.0) - heat) * heat_coef;
        // Both field followers track the square root of the factor, so their product settles to
        // g_field(a), part of it quickly and part slowly.
        const double q = std::sqrt(g_field(a));
        field_slow += (q - field_slow) * heat_coef;
        field_fast += (q - field_fast) * field_coef;
        power += (x * x - power) * power_coef;
        const double rms = std::sqrt(std::max(power, 0.0));
        const double alpha = exponent(rms);
        const double f = 1 + 0.94 * heat;
        // Peak of a sine with this rms, capped at 1; it sizes the correction applied to the cell
        // average below.
        const double m = std::min(rms * std::sqrt(2.0), 1.0);
        double mu = 0;
        for (size_t i = 0; i < 16; ++i) {
            // Each cell follows x only once x is more than h away, with h from 1/32 to 31/32. A
            // step from 0 to 0.5 pulls the first cell to 0.46875 and leaves the last at 0, which
            // gives the average its hysteresis.
            const double h = (i + 0.5) / 16;
            double c = cells[i] * cell_decay;
            if (std::fabs(c) < 1e-20) c = 0;
            cells[i] = std::min(std::max(c, x - h), x + h);
            mu += cells[i] / 16;
        }
        // Decay aside, a steady sine of peak 0.5 has a cell average of 0.125 at its crest, and 0.5
        // * m * x is also 0.125. The memory thus bends the loop without moving its tips.
        double c = x + 0.85 * (mu - 0.5 * m * x);
        if (soft_limit > 0) c = soft_limit * std::tanh(c / soft_limit);
        // The floor keeps 1 + c at 0.05 or more, so the negative power below stays finite.
        c = std::max(c / f, -0.95);
        double r = std::pow(f, -0.43) * r0 * field_fast * field_slow * std::pow(1 + c, -alpha);
        // Level-dependent rise in resistance: an envelope of 0.1 gives w = 1 and, at depth 1, a
        // factor of 1.01.
        if (env_depth > 0) {
            envelope += (std::fabs(x) - envelope) * env_coef;
            const double w = envelope / 0.1;
            r *= 1 + env_depth * 0.02 * std::pow(w, 1.6) / (1 + std::pow(w, 1.1));
        }
        resistance = std::min(std::max(r, 5.0), 5000.0);
        return resistance;
    }
};

// A quiet passage, a swell into the compression floor, and a quiet tail
// (where the granule memory shows): low and high partials, so that the
// response's shape matters, not only its gain at 1 kHz.
double drive(size_t i, double fs) {
    const double t = i / fs;
    // The swell climbs linearly from 0.05 at 50 ms to just under 4.05 at 250 ms, then drops
    // straight to 0.3.
    const double level = t < 0.05 ? 0.05 : t < 0.25 ? 0.05 + 4.0 * (t - 0.05) / 0.2 : 0.3;
    return level * (0.6 * std::sin(2 * PI * 300 * t) + 0.4 * std::sin(2 * PI * 3000 * t));
}

TEST(CapsuleGolden, ChambersFollowTheFormulasSampleBySample) {
    const double fs = 48000.0;
    const auto rows = capsule_rows();
    for (uint8_t capsule = 0; capsule < CAPSULE_COUNT; ++capsule) {
        SCOPED_TRACE(int(capsule));
        const CapsuleRow& row = rows[capsule];
        PreampSettings s;
        s.capsule = capsule;
        auto stage = std::make_unique<PreampStage>(float(fs), s);
        // The constructor settles at four times the host rate; this brings the stage to the
        // reference's rate and must come before the chambers are copied.
        stage->set_rate(float(fs));
        const bool pair = capsule == CAPSULE_PUSH_PULL;
        const double k_alpha = row.scale_setting ? s.exponent_scale : 0.0;
        // The stage's reset places the chambers; from there on both run free.
        RefChamber a(fs, stage->chamber_a, row.r0, k_alpha, row, false);
        // The halves differ by the imbalance i: this one has (1 + i) times the cold resistance and
        // is driven by -(1 - i) times the pressure.
        RefChamber b(fs, stage->chamber_b, (1 + s.imbalance) * row.r0, k_alpha, row, true);
        RefResponse response(row, fs);
        EXPECT_NEAR(stage->chamber_a.r_cold, row.r0, 1e-5 * row.r0);
        // A level of 94 dB is unity gain; 100 dB gives about 1.995.
        const double input_gain = std::pow(10.0, (s.level_db - 94.0) / 20.0);
        double worst = 0.0, lowest = 5000.0, highest = 0.0;
        for (size_t i = 0; i < size_t(0.4 * fs); ++i) {
            const float u = float(drive(i, fs));
            const double p = response.run(double(u) * input_gain) * row.sensitivity;
            // Must be read before process(), which replaces x with the new solution. The push-pull
            // halves use their constant rest voltages instead.
            const double v = pair ? stage->rest_a : double(float(stage->x[1]));  // the chamber's voltage this sample
            const double r_a = a.update(p, v);
            const double r_b = pair ? b.update(-(1 - s.imbalance) * p, stage->rest_b) : 0.0;
            stage->process(u);
            // Relative error, so low and high resistances count alike; the largest over the run is
            // what gets checked.
            worst = std::max(worst, std::fabs(stage->chamber_a.resistance / r_a - 1));
            if (pair) worst = std::max(worst, std::fabs(stage->chamber_b.resistance / r_b - 1));
            lowest = std::min(lowest, r_a);
            highest = std::max(highest, r_a);
        }
        // Single precision against double: near the -0.95 floor (1 + c)^-alpha
        // magnifies the rounding of c about ninefold.
        EXPECT_LT(worst, 1e-3) << "range " << lowest << " .. " << highest;
        // The signal moved the chamber (the "MM-2" soft limit holds it within 1 %,
        // the "387 push-pull" is the least sensitive of the others).
        EXPECT_GT(highest / lowest, capsule == 9 ? 1.004 : 1.2);
    }
}

}  // namespace
}  // namespace solka
