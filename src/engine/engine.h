#pragma once
// The engine facade the CLAP plug-in and the renderer drive: activation,
// reset, one block of stereo audio in place, and the gain-reduction meter.
// Plain C++, no plug-in API types.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/model_slot.h"
#include "engine/params.h"

namespace solka {

struct StageSettings;

struct ChannelChain;
struct ChannelWorker;

// Which way a real-time block runs its two channels.
enum class ChannelPath : uint8_t {
    automatic,  // by rate, oversampling and block length (Engine::worker_pays)
    worker,     // the right channel on the worker whenever there is one
    one_thread, // both on the calling thread; the worker stays parked
};

struct EngineOptions {
    // Where rebuild requests go; nullptr: the engine owns a background executor.
    // A poster given here must outlive the engine.
    RebuildPoster* poster = nullptr;
    // false: both channels run on the calling thread.
    bool use_worker = true;
    // On the calling thread: both channels' compressors stepped together (true), or
    // left then right, each on its own, with the worker path's numbers (false).
    bool pair_compressors = true;
    // With a worker: which blocks it runs (the rest run paired on the calling thread).
    ChannelPath path = ChannelPath::automatic;
};

struct Engine {
    // No channels yet; blocks pass unchanged until activation. Allocates.
    explicit Engine(std::shared_ptr<PluginParams> params, EngineOptions options = {});
    // Stops the worker and the executor (joins them). Allocates nothing.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Builds both channels for host rate fs and blocks of up to max_block
    // samples; offline = no model slots (every model change is adopted inline).
    // Returns the reported latency; a rate outside 1 kHz ... 3 MHz (or not a number)
    // leaves the engine inactive and returns 0. Never concurrent with process(). Allocates.
    uint32_t activate(double fs, uint32_t max_block, bool offline);
    // Drops the channels (blocks pass unchanged again); keeps the worker. Frees.
    void deactivate();
    // Re-settles both channels; engine-level ramps keep their values. Never allocates,
    // but costs circuit settles: call it from the host's reset, not per block.
    void reset();
    // The next process() call first takes the present parameters as at activation
    // (settings, os, trim/power/mix levels) and resets both channels: the way to apply a
    // state loaded while active from the audio thread. Any thread; never allocates.
    void request_reset();

    // One block, in place on main[0..main_channels), optional side chain (nullptr or
    // 0 channels = none connected). Blocks longer than the announced maximum are split.
    // Never allocates.
    void process(float* const* main, uint32_t main_channels, const float* const* sidechain,
                 uint32_t sidechain_channels, uint32_t frames);

    // Read-outs; never allocate. The meter (dB of gain reduction, >= 0) may be read from
    // any thread; the others belong to the thread that activates.
    float meter() const { return meter_.load(std::memory_order_relaxed); }
    bool is_active() const { return channels_.size() == 2; }
    uint32_t latency() const { return latency_; }
    double sample_rate() const { return fs_; }
    uint32_t max_block() const { return max_block_; }

    // Read-outs for tests and tools; never allocate.
    ChannelChain* channel(int index) { return is_active() ? channels_[static_cast<size_t>(index)].get() : nullptr; }
    const std::shared_ptr<ModelSlots>& slots() const { return slots_; }
    bool has_worker() const { return worker_ != nullptr; }
    const ChannelWorker* worker() const { return worker_.get(); }
    // Blocks run so far with the right channel handed to the worker (counted
    // whether or not the worker took it) and on one thread. The audio thread's.
    uint64_t worker_blocks() const { return worker_blocks_; }
    uint64_t one_thread_blocks() const { return one_thread_blocks_; }

    // Whether a block of `frames` samples at host rate fs with oversampling
    // setting os (0 ... 2) is cheaper in block time on two threads than paired
    // on one by enough to pay the worker's extra CPU. Measured, see the README's
    // benchmark section. Never allocates.
    static bool worker_pays(double fs, int os, uint32_t frames);
    float trim_position() const { return trim_position_; }

private:
    void process_piece(float* const* main, uint32_t main_channels, const float* const* sidechain,
                       uint32_t sidechain_channels, uint32_t offset, uint32_t frames);
    void take_parameters_as_at_activation();
    void take_engine_levels(const StageSettings& s);
    int requested_os() const;

    std::shared_ptr<PluginParams> params_;
    EngineOptions options_;
    std::shared_ptr<ModelSlots> slots_;
    std::unique_ptr<RebuildPoster> own_poster_;  // the background executor, when none was given
    RebuildPoster* poster_ = nullptr;
    std::unique_ptr<ChannelWorker> worker_;
    std::vector<std::unique_ptr<ChannelChain>> channels_;

    std::atomic<float> meter_{0.0f};
    std::atomic<bool> reset_requested_{false};
    float comp_gain_ = 1.0f;
    float power_level_ = 1.0f;
    float mix_level_ = 0.785f;
    float trim_gain_ = 1.0f;
    float trim_position_ = 0.5f;
    double fs_ = 48000.0;
    uint32_t max_block_ = 0;
    uint32_t latency_ = 0;
    uint64_t worker_blocks_ = 0;
    uint64_t one_thread_blocks_ = 0;
    bool offline_ = false;
};

}  // namespace solka
