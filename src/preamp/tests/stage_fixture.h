#pragma once
// A settled preamp stage at an internal rate, and the tone the tests drive it with.

#include <cmath>
#include <memory>
#include <numbers>

#include "preamp/preamp_stage.h"

namespace solka::test {

// Constructed and set to `rate` (Hz), so settled there. Allocates.
inline std::unique_ptr<PreampStage> make_stage(float rate, uint8_t capsule = 5, uint8_t feed = 4) {
    PreampSettings s;
    s.capsule = capsule;
    s.feed = feed;
    auto stage = std::make_unique<PreampStage>(rate, s);
    stage->set_rate(rate);
    return stage;
}

// Sample i of a 1 kHz sine at `rate`.
inline float tone(size_t i, float rate, float amplitude) {
    return amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / rate));
}

}  // namespace solka::test
