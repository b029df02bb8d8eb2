#include "engine/latency.h"

#include <algorithm>
#include <cmath>

namespace solka {
namespace {

// Resampler latency in host samples per ratio (x4 down-sampling ... x4 up-sampling).
// The resampler module owns the real figures; this copy keeps the engine's
// reported latency independent of it, and a test of the chain checks the two agree.
struct RatioLatency {
    float ratio;
    uint32_t samples;
};
constexpr RatioLatency RATIO_LATENCY[] = {{0.25f, 181}, {0.5f, 79}, {1.0f, 0}, {2.0f, 39}, {4.0f, 45}};

uint32_t latency_of_ratio(float ratio) {
    for (const auto& r : RATIO_LATENCY)
        if (r.ratio == ratio) return r.samples;
    return 0;
}

}  // namespace

uint32_t reported_latency(float fs) {
    float ratios[3] = {1.0f, 2.0f, 4.0f};
    if (fs >= 132000.0f) {
        ratios[0] = 0.25f, ratios[1] = 0.5f, ratios[2] = 1.0f;
    } else if (fs >= 66000.0f) {
        ratios[0] = 0.5f, ratios[1] = 1.0f, ratios[2] = 2.0f;
    }
    uint32_t largest = 0;
    for (float r : ratios) largest = std::max(largest, latency_of_ratio(r));
    // Single precision on purpose: 96000 Hz gives exactly 10, 192000 Hz exactly 20.
    float capsule = std::ceil(fs * (1.0f / 9600.0f));
    return largest + (capsule > 0.0f ? static_cast<uint32_t>(capsule) : 0u);
}

}  // namespace solka
