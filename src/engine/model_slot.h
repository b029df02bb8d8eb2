#pragma once
// Hand-over of background-built preamp models to the audio thread. The
// background locks a slot (waiting if needed) to deliver; the audio thread
// only ever try_lock()s it and swaps two models in place.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "preamp/preamp_settings.h"
#include "preamp/preamp_stage.h"

namespace solka {

// What a model was built for: host rate, SupplyFeed index, CapsuleType index, `os` value 0..2.
struct ModelKey {
    float host_rate = 0.0f;
    uint8_t supply = 0;
    uint8_t capsule = 0;
    uint8_t os = 0;
    bool operator==(const ModelKey&) const = default;
};

// A complete preamp model and its key. `consumed` is set under the slot's lock
// when a channel has taken the model (the box then holds the channel's old one).
struct ModelBox {
    std::unique_ptr<PreampStage> model;
    float host_rate = 0.0f;
    bool consumed = false;
    uint8_t supply = 0, capsule = 0, os = 0;
    ModelKey key() const { return {host_rate, supply, capsule, os}; }
};

struct ModelSlot {
    std::mutex lock;
    std::unique_ptr<ModelBox> box;
    // Failed try_lock()s of the audio thread, for tests; relaxed, never allocates.
    std::atomic<uint64_t> contended_tries{0};
};

// Slot 0 serves channel 0, slot 1 channel 1; shared with the background as std::shared_ptr<ModelSlots>.
using ModelSlots = std::array<ModelSlot, 2>;

// What a channel asks the background to build.
struct RebuildRequest {
    PreampSettings settings{};
    float host_rate = 0.0f;
    uint8_t supply = 0, capsule = 0, os = 0;
    ModelKey key() const { return {host_rate, supply, capsule, os}; }
};

// Where a channel's requests go. post() never blocks and never allocates;
// false = the task was dropped (the channel re-posts and falls back to an inline build).
struct RebuildPoster {
    virtual ~RebuildPoster() = default;
    virtual bool post(const RebuildRequest& r) noexcept = 0;
};

}  // namespace solka
