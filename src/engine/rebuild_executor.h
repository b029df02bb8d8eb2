#pragma once
// Background building of preamp models: the task that builds two models for a
// request and delivers them into both model slots, and the plug-in's own
// background thread that runs those tasks. The audio thread posts requests
// through a fixed-capacity lock-free queue: posting never blocks and never
// allocates, and a request that finds the queue full is dropped (the channel
// posts again after a quarter second of silence and builds inline after one).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "engine/model_slot.h"

namespace solka {

// The background task: builds two models for r (each PreampStage(fs, settings)
// then set_rate at the internal rate of r's `os`), boxes them with r's key (not
// consumed) and delivers box A into slot 0, then box B into slot 1, each under
// its lock (waiting for it). The boxes they replace are dropped after both
// locks are released, so models are created and destroyed on the calling
// thread only. Allocates; never call it on the audio thread.
void build_models(const RebuildRequest& r, ModelSlots& slots);

struct RebuildExecutor final : RebuildPoster {
    // Requests that fit in the queue; more are dropped until the thread catches up.
    static constexpr std::size_t CAPACITY = 16;
    // What the thread runs for a request (tests substitute a slow or counting one).
    using BuildFn = void (*)(const RebuildRequest& r, ModelSlots& slots);

    // Starts the background thread. Allocates.
    explicit RebuildExecutor(std::shared_ptr<ModelSlots> slots, BuildFn build = &build_models);
    // Stops the thread and joins it. A build in flight is finished first (a
    // model cannot be abandoned half-settled); queued requests are dropped.
    // Frees.
    ~RebuildExecutor() override;
    RebuildExecutor(const RebuildExecutor&) = delete;
    RebuildExecutor& operator=(const RebuildExecutor&) = delete;

    // Queues r for the background thread; false when the queue is full and r was
    // dropped. One posting thread at a time (the audio thread). Never blocks,
    // never allocates.
    bool post(const RebuildRequest& r) noexcept override;

    // Read-outs for tests; relaxed, never allocate.
    uint64_t builds_started() const { return started_.load(std::memory_order_acquire); }
    uint64_t builds_done() const { return done_.load(std::memory_order_acquire); }
    uint64_t builds_failed() const { return failed_.load(std::memory_order_relaxed); }
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    uint64_t superseded() const { return superseded_.load(std::memory_order_relaxed); }
    std::thread::id thread_id() const { return thread_.get_id(); }

private:
    void loop();

    std::shared_ptr<ModelSlots> slots_;
    BuildFn build_;

    // Single-producer single-consumer ring: the poster owns tail_, the thread head_.
    std::array<RebuildRequest, CAPACITY> ring_{};
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
    // Bumped after every post and at stop; the idle thread waits on it.
    alignas(64) std::atomic<uint32_t> signal_{0};
    std::atomic<bool> stop_{false};

    std::atomic<uint64_t> started_{0}, done_{0}, failed_{0}, dropped_{0}, superseded_{0};
    std::thread thread_;
};

}  // namespace solka
