#pragma once
// The per-block record the chain derives from the plain parameter values, and
// the capsule tables that stage the preamp's level around the compressor.

#include <cstdint>

#include "compressor/compressor_settings.h"
#include "engine/params.h"
#include "preamp/preamp_settings.h"

namespace solka {

inline constexpr int CAPSULE_KINDS = 10;  // CapsuleType variants
inline constexpr int SUPPLY_KINDS = 7;     // SupplyFeed variants
inline constexpr float PREAMP_POT = 0.7f;  // collector load pot, fixed

struct StageSettings {
    CompressorSettings compressor{};
    float preamp_pot = PREAMP_POT;
    float level_correction = 1.0f;  // linear, from the capsule level table
    uint8_t capsule = 5;            // CapsuleType index 0..9
    uint8_t supply = 4;             // SupplyFeed index 0..6
    bool feedback = true;
    // Field-wise floating-point equality: a NaN field makes two records unequal.
    bool operator==(const StageSettings&) const = default;
};

// From a set of parameter values; capsules outside 0..9 and supplies above 6 read as 0.
// Never allocates.
StageSettings stage_settings_from_params(const ParamSnapshot& params);
// From the present values, off the audio thread (tests, tools). Never allocates.
inline StageSettings stage_settings_from_params(const PluginParams& params) {
    return stage_settings_from_params(params.snapshot());
}

// The preamp's record: the chain's pot, supply and capsule, every other field fixed. Never allocates.
PreampSettings preamp_settings_from(const StageSettings& s);

// Capsule level correction L in dB (5.1 V supply column or the other one). Never allocates.
float capsule_level_db(uint8_t capsule, uint8_t supply);
// The preamp model's own delay in samples at 48 kHz. Never allocates.
int capsule_delay_48k(uint8_t capsule);
// Trim compensation in dB at trim level x_db (-18..+18), linearly interpolated. Never allocates.
float trim_compensation_db(uint8_t capsule, float trim_level_db);

// Trim level in dB of a trim pot position: (clamp(t, 0, 1) - 0.5) x 36. Never allocates.
float trim_level_db(float trim_position);

struct TrimGains {
    float trim_gain = 1.0f;  // into the capsule
    float comp_gain = 1.0f;  // input x trim compensation, after the preamp
};
// Trim and gain values of a trim position, capsule and `input` in dB. Never allocates.
TrimGains trim_gains(float trim_position, uint8_t capsule, float input_db);

// 10^(db/20), or 0 when db <= -100 (a fader at its bottom). Never allocates.
float db_to_gain_or_zero(float db);

// Normalised GAIN pot position of a pot resistance (ohms), and its inverse (at least 1 ohm).
// Never allocate.
double gain_pot_position(double gain_r);
double gain_pot_resistance(double position);

}  // namespace solka
