#pragma once
// Test helpers for the engine's real-time path: allocation counts (from the
// counting operator new) of the thread that marks itself as the audio thread
// and of the engine's worker thread, a poster that builds synchronously (so two engines
// adopt models at the same sample), and a block driver.

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "engine/rebuild_executor.h"

namespace solka::test {

// Allocations seen on a marked audio thread, and on the "solka-worker" thread.
uint64_t audio_allocations();
uint64_t worker_allocations();
// Marks (or unmarks) the calling thread as the audio thread. Never allocates.
void count_allocations_here(bool on);

// Builds the models on the posting thread, straight into the engine's slots.
struct SyncPoster final : RebuildPoster {
    ModelSlots* slots = nullptr;
    uint64_t posts = 0;
    bool post(const RebuildRequest& r) noexcept override {
        ++posts;
        build_models(r, *slots);
        return true;
    }
};

// Stereo test signal: two decorrelated noise-and-tone channels, 48 kHz.
struct StereoSource {
    uint32_t seed = 12345;
    uint64_t n = 0;
    void fill(float* left, float* right, uint32_t frames);
};

// Processes one stereo block in place.
inline void process_stereo(Engine& e, float* left, float* right, uint32_t frames) {
    float* main[2] = {left, right};
    e.process(main, 2, nullptr, 0, frames);
}

}  // namespace solka::test
