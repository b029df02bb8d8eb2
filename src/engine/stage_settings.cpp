/*
 * Turns parameter values into the settings and gains the chain runs with, using fixed tables per
 * capsule. stage_settings_from_params builds the record, with indices already brought into range,
 * and preamp_settings_from copies the preamp's share out of it. trim_gains works apart from that
 * record, chaining the trim conversions into one gain before the preamp and one after it. Nothing
 * here keeps state between calls.
 */
#include "engine/stage_settings.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace solka {

namespace {

constexpr uint8_t SUPPLY_5V1 = 0;  // "5.1 V / 560 ohm" has its own level column

// Level correction in dB: {5.1 V supply, every other supply}.
constexpr std::array<std::array<float, 2>, CAPSULE_KINDS> CAPSULE_LEVEL_DB{{
    {7.9f, -3.8f},   // T1
    {10.3f, -2.3f},  // F1
    {14.6f, 2.2f},   // 387 push-pull
    {1.9f, -9.8f},   // Inset No. 16
    {5.2f, -6.8f},   // Inset No. 13C
    {12.0f, 0.0f},   // 4 FE 560 01
    {13.4f, 1.7f},   // 4 FE 560 07
    {4.5f, -8.0f},   // RLA 204
    {14.3f, 1.6f},   // MK-16
    {25.9f, 7.6f},   // MM-2
}};

// Trim compensation in dB at trim levels -18, -15, ..., +18 dB.
constexpr std::array<std::array<float, 13>, CAPSULE_KINDS> TRIM_COMPENSATION_DB{{
    {27.63f, 24.20f, 19.48f, 14.49f, 9.26f, 4.23f, 0.0f, -4.26f, -8.13f, -12.02f, -16.72f, -20.50f, -19.62f},
    {18.12f, 15.13f, 12.13f, 9.08f, 6.04f, 3.01f, 0.0f, -2.88f, -5.59f, -8.17f, -10.57f, -12.76f, -14.54f},
    {17.96f, 14.96f, 11.97f, 8.97f, 5.98f, 2.99f, 0.0f, -3.03f, -6.11f, -9.15f, -12.10f, -14.90f, -17.67f},
    {17.88f, 14.89f, 11.89f, 8.85f, 5.80f, 2.83f, 0.0f, -2.83f, -5.73f, -8.79f, -12.04f, -13.81f, -10.24f},
    {23.73f, 20.75f, 17.30f, 13.11f, 8.64f, 4.06f, 0.0f, -4.11f, -8.48f, -12.38f, -16.02f, -16.96f, -10.97f},
    {26.53f, 23.54f, 19.90f, 15.14f, 10.09f, 4.85f, 0.0f, -4.25f, -8.40f, -12.29f, -16.05f, -20.37f, -23.72f},
    {25.05f, 22.06f, 19.07f, 15.16f, 10.35f, 5.28f, 0.0f, -4.65f, -8.90f, -12.85f, -16.77f, -20.51f, -24.73f},
    {27.74f, 22.76f, 17.54f, 12.47f, 8.26f, 3.94f, 0.0f, -3.84f, -8.43f, -13.30f, -12.17f, -14.34f, -16.76f},
    {26.67f, 23.69f, 19.85f, 15.05f, 9.98f, 4.71f, 0.0f, -4.29f, -8.52f, -12.50f, -16.24f, -20.82f, -25.41f},
    {17.44f, 14.45f, 11.47f, 8.51f, 5.59f, 2.73f, 0.0f, -2.54f, -4.79f, -6.68f, -8.20f, -9.36f, -10.18f},
}};

// The preamp models' own delay in samples at 48 kHz.
constexpr std::array<int, CAPSULE_KINDS> CAPSULE_DELAY_48K{5, 3, 0, 3, 4, 2, 2, 2, 2, 1};

// Callers may pass any byte, so an unknown capsule reads row 0 instead of running past the tables.
uint8_t capsule_index(uint8_t capsule) { return capsule < CAPSULE_KINDS ? capsule : 0; }

}  // namespace

StageSettings stage_settings_from_params(const ParamSnapshot& params) {
    StageSettings s;
    s.compressor = compressor_settings_from_knobs(params.get(param::gain), params.get(param::ratio),
                                                  params.get(param::thr), params.get(param::time),
                                                  params.get_int(param::opto), params.get_bool(param::lmem));
    s.preamp_pot = PREAMP_POT;
    int caps = params.get_int(param::caps);
    int feed = params.get_int(param::feed);
    // The range is tested on the int, before narrowing: cast first, 261 would pass as capsule 5.
    s.capsule = static_cast<uint8_t>(caps >= 0 && caps < CAPSULE_KINDS ? caps : 0);
    s.supply = static_cast<uint8_t>(feed >= 0 && feed < SUPPLY_KINDS ? feed : 0);
    // Decibels of amplitude, hence the 20: T1 on the 5.1 V supply has 7.9 dB, a factor of about
    // 2.48; on another supply -3.8 dB, about 0.65.
    s.level_correction = std::pow(10.0f, capsule_level_db(s.capsule, s.supply) / 20.0f);
    s.feedback = params.get_bool(param::fb);
    return s;
}

PreampSettings preamp_settings_from(const StageSettings& s) {
    PreampSettings p;
    p.load_pot = s.preamp_pot;
    p.feed = s.supply;
    p.capsule = s.capsule;
    return p;
}

float capsule_level_db(uint8_t capsule, uint8_t supply) {
    return CAPSULE_LEVEL_DB[capsule_index(capsule)][supply == SUPPLY_5V1 ? 0 : 1];
}

int capsule_delay_48k(uint8_t capsule) { return CAPSULE_DELAY_48K[capsule_index(capsule)]; }

float trim_level_db(float trim_position) { return (std::clamp(trim_position, 0.0f, 1.0f) - 0.5f) * 36.0f; }

float trim_compensation_db(uint8_t capsule, float x) {
    const auto& t = TRIM_COMPENSATION_DB[capsule_index(capsule)];
    float u = (x + 18.0f) / 3.0f;
    float fl = std::floor(u);
    // Stopping at 11 keeps i + 1 inside the 13 entries; +18 dB then gives i = 11 with a full step
    // to the last one. For T1 at +4 dB, u is 7.33, so the result lies a third of the way from
    // -4.26 to -8.13, about -5.55 dB.
    int i = fl < 0.0f ? 0 : std::min(static_cast<int>(fl), 11);
    return t[static_cast<size_t>(i)] + (t[static_cast<size_t>(i + 1)] - t[static_cast<size_t>(i)]) * (u - static_cast<float>(i));
}

float db_to_gain_or_zero(float db) { return db <= -100.0f ? 0.0f : std::pow(10.0f, db / 20.0f); }

// For T1 at position 0.75 the trim is +9 dB, a gain of about 2.82, and the table gives -12.02 dB,
// about 0.25 after the preamp when input_db is 0. At 0.5 both are 1 for each capsule.
TrimGains trim_gains(float trim_position, uint8_t capsule, float input_db) {
    float x = trim_level_db(trim_position);
    float c = trim_compensation_db(capsule, x);
    return {std::pow(10.0f, x / 20.0f), std::pow(10.0f, c / 20.0f) * db_to_gain_or_zero(input_db)};
}

// A logarithmic taper over 1 megohm: 100 kilohms gives ln 9 / ln 81 = 0.5. Resistances outside the
// range are clamped to its ends.
double gain_pot_position(double gain_r) {
    return std::log(1.0 + 80.0 * std::clamp(gain_r / 1e6, 0.0, 1.0)) / std::log(81.0);
}

double gain_pot_resistance(double position) {
    // 81^p - 1 as expm1: it runs once a sample while the pot glides, and
    // costs less than the power (and keeps its digits near p = 0).
    constexpr double LN_81 = 4.394449154672439;
    // Position 0.5 gives (9 - 1) / 80 of 1 megohm, or 100 kilohms. The floor makes position 0
    // return 1 ohm, so the two functions are not exact inverses below that.
    return std::max(1.0, std::expm1(std::clamp(position, 0.0, 1.0) * LN_81) / 80.0 * 1e6);
}

}  // namespace solka
