#pragma once
// One channel of the signal chain: input clamp and dry ring, trim, the preamp
// behind its oversampler, gain staging, the opto compressor at the host rate,
// the model-rebuild cross-fade, and the finishing (stereo link, DC blocker,
// soft clipper, alignment delay, mix and power cross-fades).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "compressor/opto_compressor.h"
#include "engine/model_slot.h"
#include "engine/stage_settings.h"
#include "preamp/preamp_stage.h"
#include "resampler/oversampler.h"

namespace solka {

// Values computed once per block by the engine and read by both channels.
struct BlockFrame {
    double full_scale_volts = 1.0;  // V of a digital peak of 1.0
    float comp_gain_from = 1.0f, comp_gain_to = 1.0f;
    float mic_gain = 1.0f;
    float power_from = 1.0f, power_to = 1.0f;
    float mix_from = 1.0f, mix_to = 1.0f;
    float trim_gain_from = 1.0f, trim_gain_to = 1.0f;
};

// The side-chain input a channel reads in one block: none (internal drive), or
// `length` samples (0 = connected to nothing: silence).
struct SideInput {
    bool present = false;
    const float* samples = nullptr;
    uint32_t length = 0;
};

struct ChannelChain {
    static constexpr uint32_t RING = 512;
    // Capacity of the per-sample buffers, fixed at build: the engine hands a
    // channel at most this many samples at once and splits longer blocks.
    static constexpr uint32_t INITIAL_BUFFER = 8192;

    // Builds the preamp (at the rate of `os` "2x"), oversampler and compressor for
    // host rate fs and settings s; rings zeroed. Allocates.
    ChannelChain(float fs, const StageSettings& s);

    // Grows the per-sample buffers to n samples (tests of unequal capacities); allocates when they grow.
    void grow_buffers(uint32_t n);
    // The `os` value (0..2) the channel should run at; takes effect through the rebuild. Never allocates.
    void set_requested_os(int os) { requested_os = static_cast<uint8_t>(os <= 0 ? 0 : (os == 1 ? 1 : 2)); }
    // Model hand-over slot; nullptr when processing offline. Never allocates.
    void attach_slot(ModelSlot* s) { slot = s; }

    // Adopts the requested settings and os, re-settles both stages and zeroes the
    // rings. Never allocates (re-settling costs circuit solves).
    void reset();
    // Takes the block's settings; a capsule or supply change waits for the rebuild. Never allocates.
    void apply(const StageSettings& s);
    // Input gain and the raw-blend gain target for this block (linear). Never allocates.
    void set_input_gains(float input_gain_linear, float blend_target_linear);

    // One block in place (n <= buffer capacity): up to the rebuild cross-fade.
    // Returns the smallest photocell resistance of the block over the cell's
    // reference resistance. Never allocates (an inline model adoption re-settles).
    double process_block(float* io, uint32_t n, const SideInput& side, const BlockFrame& frame);
    // Both channels' blocks with their preamps (front_block_pair) and their
    // compressors stepped together, one sample of both at a time
    // (OptoCompressor::process_pair); per channel the same operations
    // in the same order as process_block, so the results match it up to the rounding of
    // the paired solve (its lanes may round differently from two single steps). r_out gets
    // each channel's process_block result. Never allocates (an inline model adoption re-settles).
    static void process_block_pair(ChannelChain& left, ChannelChain& right, float* io_left, float* io_right,
                                   uint32_t n, const SideInput side[2], const BlockFrame& frame, double r_out[2]);
    // Stereo link (other channel's gain buffer, or nullptr), DC blocker, soft
    // clipper, alignment delay, mix and power cross-fades, in place. Never allocates.
    void finish(float* io, uint32_t n, const float* other_gain, const BlockFrame& frame);

    // The request filled by the rebuild step during the last block, cleared. Never allocates.
    std::optional<RebuildRequest> take_request();

    // Read-outs; never allocate.
    const float* gain_buffer() const { return gain_buffer_.data(); }
    uint32_t buffer_capacity() const { return static_cast<uint32_t>(gain_buffer_.size()); }
    float cross_fade() const { return cross_fade_gain; }
    uint32_t wait_count() const { return wait_counter; }
    uint32_t wet_delay() const { return delay_e; }
    uint32_t dry_delay() const { return delay_d; }
    bool rebuild_pending() const { return pending_key.has_value(); }

    // Stages.
    std::unique_ptr<PreampStage> preamp;
    Oversampler oversampler;
    OptoCompressor compressor;

    // Settings.
    StageSettings active{}, requested{};
    uint8_t requested_os = 1, active_os = 1;
    bool feedback_switch = true;

    // Rebuild hand-over.
    std::optional<ModelKey> pending_key;
    uint32_t wait_counter = 0;
    ModelSlot* slot = nullptr;
    std::optional<RebuildRequest> outgoing;
    bool arrived = false;
    float cross_fade_gain = 1.0f;
    float fade_out_step = 1.0f;
    float fade_in_step = 1.0f;

    float fs = 48000.0f;
    uint32_t floor_fs = 48000;   // floor(fs), one second of silence
    uint32_t repost_every = 12000;

private:
    friend struct ChannelChainProbe;  // tests

    // The front of the chain over a block: everything up to the compressor's input.
    // The compressor never feeds back into it within a block (feedback drive reads the
    // photocell in the compressor phase), so it runs ahead and leaves per sample what
    // the compressor phase needs in the block buffers. Returns the samples taken (n
    // clamped to the buffer capacity). Never allocates (an inline adoption re-settles).
    uint32_t front_block(float* io, uint32_t n, const SideInput& side, const BlockFrame& frame);
    // Both channels' fronts sample by sample, their preamps stepped together
    // (Oversampler::run_pair, PreampStage::process_pair); per channel what
    // front_block gives. n_out gets each channel's samples taken; where one
    // channel's buffers are shorter the other finishes alone. Never allocates
    // (an inline adoption re-settles).
    static void front_block_pair(ChannelChain& left, ChannelChain& right, float* io_left, float* io_right, uint32_t n,
                                 const SideInput side[2], const BlockFrame& frame, uint32_t n_out[2]);
    // The front's ramps over one block, and the two halves of one front sample
    // around the oversampler: input clamp, rings, side input, trim and rebuild
    // step (returns the oversampler's input), then gain staging, the
    // compressor's pot and its input. Never allocate (a rebuild step may re-settle).
    struct FrontRamps {
        float trim_step = 1.0f, comp_step = 1.0f, blend_step = 1.0f;
        float trim_running = 1.0f, comp_running = 1.0f;
        float blend = 0.0f;  // the raw blend of the sample under way
    };
    FrontRamps front_begin(uint32_t n, const BlockFrame& frame);
    float front_in(uint32_t j, float sample, const SideInput& side, const BlockFrame& frame, FrontRamps& ramps);
    void front_out(uint32_t j, float preamp_out, const BlockFrame& frame, FrontRamps& ramps);
    // The compressor over samples [from, to) of what front_block stored: pot, drive,
    // one step, output times the cross-fade into io, gain buffer; r takes the smallest
    // photocell resistance. Never allocates.
    void compressor_block(float* io, uint32_t from, uint32_t to, bool side_present, double full_scale_volts,
                          double& r);
    // The two halves of one compressor sample around OptoCompressor::process (or
    // process_pair): the pot set before it and the drive, then the output. Never allocate.
    double compressor_drive(uint32_t j, bool side_present);
    void compressor_pot(uint32_t j);
    // finish's loop, with the mix and power ramps or with both held.
    template <bool RAMPS>
    void finish_samples(float* io, uint32_t n, const float* other_gain, const BlockFrame& frame);
    SideDriveMode drive_mode() const { return feedback_switch ? SideDriveMode::feedback : SideDriveMode::feed_forward; }
    void compressor_output(float* io, uint32_t j, double v, double full_scale_volts, double& r);
    // The block result from the smallest resistance. Never allocates.
    double block_result(double r) const { return r / compressor.r_ref(); }

    void rebuild_step();
    void adopt();                 // step J then O, after a fade-out
    void adopt_requested();       // step J
    void set_resampler_for_requested_os();  // step O
    void recompute_wet_delay();
    void zero_rings();

    std::array<float, RING> ring_a_{};  // clamped input: dry at D, raw blend at D - E
    std::array<float, RING> ring_b_{};  // external side chain, read at M
    std::array<float, RING> ring_c_{};  // conditioned wet, read at E
    uint32_t w_ab_ = 0, w_c_ = 0;
    uint32_t delay_m = 45, delay_d = 50, delay_e = 0;
    uint32_t allowance = 5;  // ceil(fs / 9600)

    float input_gain = 1.0f;
    float blend_gain = 1.0f;
    float blend_running = -1.0f;

    float dc_a = 0.0f, dc_prev_in = 0.0f, dc_prev_out = 0.0f;

    double pot_position = 0.0, pot_target = 0.0, pot_coef = 0.0;

    std::vector<float> gain_buffer_;
    std::vector<float> dry_buffer_;
    // Left by the front for the compressor phase, per sample of the block.
    std::vector<double> comp_in_buffer_;   // u, volts
    std::vector<double> drive_buffer_;     // external drive d_ext, volts (side input present only)
    std::vector<double> pot_buffer_;       // gain pot ohms to set before the sample; NaN = unchanged
    std::vector<float> fade_buffer_;       // rebuild cross-fade gain of the sample
};

}  // namespace solka
