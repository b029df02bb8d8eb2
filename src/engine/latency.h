#pragma once
// The latency the engine reports to the host: it depends on the host rate only.

#include <cstdint>

namespace solka {

// Largest resampler latency of the rate's three oversampling settings plus
// ceil(fs / 9600) samples for the capsule models. Never allocates.
uint32_t reported_latency(float fs);

}  // namespace solka
