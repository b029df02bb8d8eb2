/*
 * Maps thread tags to the counts of the allocation counter, and generates a repeatable stereo
 * signal.
 */
#include "engine/tests/realtime_probe.h"

#include <cmath>

#include "core/testing/alloc_counter.h"

namespace {

constexpr int audio_tag = 1;
constexpr int worker_tag = 2;

// The engine names its worker thread; the counter tags it at its first allocation.
struct TagWorker {
    // Runs as a static constructor, so the name is registered before a test starts an engine.
    TagWorker() { solka::test::tag_threads_named("solka-worker", worker_tag); }
} tag_worker;

}  // namespace

namespace solka::test {

uint64_t audio_allocations() { return tagged_allocation_count(audio_tag); }
uint64_t worker_allocations() { return tagged_allocation_count(worker_tag); }
void count_allocations_here(bool on) { set_thread_tag(on ? audio_tag : 0); }

void StereoSource::fill(float* left, float* right, uint32_t frames) {
    // Both n and seed carry over between calls, so the signal doesn't depend on how it is cut into
    // blocks.
    for (uint32_t i = 0; i < frames; ++i, ++n) {
        seed = seed * 1664525u + 1013904223u;
        // Reading the seed as signed and dividing by 2^31 gives noise from -1 to 1.
        const float noise = static_cast<float>(static_cast<int32_t>(seed)) * (1.0f / 2147483648.0f);
        const float t = static_cast<float>(n) / 48000.0f;
        const float tone = 0.5f * std::sin(2.0f * 3.14159265f * 220.0f * t);
        left[i] = tone + 0.1f * noise;
        right[i] = 0.7f * std::sin(2.0f * 3.14159265f * 331.0f * t) - 0.1f * noise;
    }
}

}  // namespace solka::test
