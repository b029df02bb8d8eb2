#pragma once
// The chain benchmarks' input and their rebuild poster, shared by the timed
// benchmark and the fixed-length counting run.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

#include "engine/engine.h"

namespace solka::bench {

// Refuses every rebuild, so the measured loop never waits on a model build.
struct NoBuilds final : RebuildPoster {
    bool post(const RebuildRequest&) noexcept override { return false; }
};

// A few seconds of partials with a slow envelope and a little noise, both channels.
inline std::vector<float> music(double fs, size_t frames, int channel) {
    std::vector<float> s(frames);
    std::mt19937 rng(3 + channel);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (size_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / fs;
        double env = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 1.3 * t);
        double v = 0.45 * std::sin(2.0 * std::numbers::pi * (110.0 + channel) * t) +
                   0.25 * std::sin(2.0 * std::numbers::pi * 440.0 * t + channel) +
                   0.15 * std::sin(2.0 * std::numbers::pi * 1250.0 * t) +
                   0.08 * std::sin(2.0 * std::numbers::pi * 3300.0 * t);
        s[i] = static_cast<float>(0.4 * env * v) + noise(rng);
    }
    return s;
}

}  // namespace solka::bench
