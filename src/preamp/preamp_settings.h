#pragma once
// What the signal chain hands the preamp stage.

#include <cstdint>

namespace solka {

struct PreampSettings {
    double v_stage = 13.0;        // V, supply of the transistor stage
    double load_pot = 0.7;        // collector load pot position, 0..1
    uint8_t feed = 4;             // SupplyFeed index 0..6
    float shape_a = 2.0f;         // first capsule shape setting ("F1")
    float shape_b = 0.0f;         // second capsule shape setting ("F1", "MK-16")
    float level_db = 104.0f;      // dB SPL of a full-scale sample
    float exponent_scale = 1.0f;  // the capsule's alpha-scale setting
    float imbalance = 0.03f;      // push-pull imbalance, limited to 0..1
    uint8_t capsule = 5;          // CapsuleType index 0..9
    bool operator==(const PreampSettings&) const = default;
};

}  // namespace solka
