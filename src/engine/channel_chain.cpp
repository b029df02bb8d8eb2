/*
 * Runs one channel from host samples to the mixed output: a front pass through trim, oversampled
 * preamp and gains, a compressor pass, then a finishing pass with gain link, DC blocker, soft clip
 * and dry mix. The passes hand over through per-sample buffers, so they must run in that order on
 * the same block. Ring buffers keep the dry, blended and wet signals lined up. A change of
 * capsule, supply or oversampling fades the channel out, swaps in a model from a shared slot or
 * builds one here, and fades back in. The pair versions do the same work for two channels in step.
 */
#include "engine/channel_chain.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace solka {

namespace {

constexpr float INPUT_LIMIT = 8.0f;        // +18 dBFS, on the wet and the dry path
constexpr float PREAMP_SHARE = 0.85f;      // preamp output against the raw blend
constexpr float BLEND_SHARE = 0.15f;
constexpr float CLIP_KNEE = 0.7079458f;    // -3 dBFS
constexpr float CLIP_RANGE = 0.28060728f;  // from the knee to -0.1 dBFS
// Keeps the link division in finish_samples away from zero.
constexpr float GAIN_FLOOR = 1e-6f;
// Distance at which the gliding pot jumps onto its target, which ends the glide.
constexpr double POT_SNAP = 1e-5;

// Geometric per-sample step from `from` to `to` over n samples; 1 when flat or undefined.
float ramp_step(float from, float to, uint32_t n) {
    // The callers multiply before use, so the last sample lands on the target: from 1 to 4 over 2
    // samples the step is 2, giving 2 and 4. A zero, negative or NaN end has no geometric path and
    // holds the start value. n must not be 0.
    if (from == to || !(from > 0.0f) || !(to > 0.0f)) return 1.0f;
    return std::pow(to / from, 1.0f / static_cast<float>(n));
}

// Converting a float outside the range of uint32_t is undefined, so NaN and non-positive rates
// become 0 and huge ones saturate before the cast.
uint32_t floor_rate(float fs) {
    if (!(fs > 0.0f)) return 0;
    if (fs >= 4294967295.0f) return UINT32_MAX;
    return static_cast<uint32_t>(std::floor(fs));
}

// Rounds up to whole samples, for example 44100 / 9600 = 4.59 becomes 5; a negative or NaN product
// becomes 0.
uint32_t ceil_product(float a, float b) {
    float v = std::ceil(a * b);
    return v > 0.0f ? static_cast<uint32_t>(v) : 0u;
}

// Unchanged up to the knee, then a tanh bend that starts with slope 1, so there is no kink. An
// input of 1.0 comes out near 0.926, and the magnitude never passes the knee plus the range, about
// 0.989.
float soft_clip(float y) {
    float m = std::fabs(y);
    if (m <= CLIP_KNEE) return y;
    return std::copysign(CLIP_KNEE + CLIP_RANGE * std::tanh((m - CLIP_KNEE) / CLIP_RANGE), y);
}

}  // namespace

ChannelChain::ChannelChain(float rate, const StageSettings& s)
    : preamp(std::make_unique<PreampStage>(rate, preamp_settings_from(s))),
      oversampler(rate),
      compressor(static_cast<double>(rate), s.compressor),
      fs(rate) {
    // The preamp runs inside the resampler, so its rate is the host rate times the ratio of the
    // selected mode.
    preamp->set_rate(rate * ResampleMode::ratio(ResampleMode::select(rate, 1)));
    feedback_switch = s.feedback;
    requested_os = active_os = 1;
    active = requested = s;

    floor_fs = floor_rate(rate);
    // Rebuild requests repeat each quarter second of silence, 12000 samples at 48 kHz. The minimum
    // of 1 keeps the modulo in rebuild_step from dividing by zero.
    repost_every = std::max(floor_fs / 4, 1u);
    // Fades out in 5 ms and back in over 20 ms: 240 and 960 samples at 48 kHz.
    fade_out_step = 1.0f / (0.005f * rate);
    fade_in_step = 1.0f / (0.02f * rate);

    delay_m = static_cast<uint32_t>(max_latency(rate));
    allowance = ceil_product(rate, 1.0f / 9600.0f);
    // The dry path waits for the fixed latency plus an allowance for the capsule's own delay;
    // recompute_wet_delay splits that allowance.
    delay_d = delay_m + allowance;
    recompute_wet_delay();

    pot_position = pot_target = gain_pot_position(s.compressor.gain_r);
    // One-pole glide with a 10 ms time constant.
    pot_coef = 1.0 - std::exp(-1.0 / (0.01 * static_cast<double>(rate)));
    // DC blocker pole for a corner of about 8 Hz (50.265 is 2 pi times 8); at 48 kHz it is about
    // 0.99895.
    dc_a = -50.265484f / rate + 1.0f;

    input_gain = 1.0f;
    blend_gain = 1.0f;
    // Negative means no block has run yet: front_begin then starts at the target instead of
    // ramping to it.
    blend_running = -1.0f;
    gain_buffer_.assign(INITIAL_BUFFER, 1.0f);
    dry_buffer_.assign(INITIAL_BUFFER, 0.0f);
    comp_in_buffer_.assign(INITIAL_BUFFER, 0.0);
    drive_buffer_.assign(INITIAL_BUFFER, 0.0);
    pot_buffer_.assign(INITIAL_BUFFER, std::numeric_limits<double>::quiet_NaN());
    fade_buffer_.assign(INITIAL_BUFFER, 1.0f);
}

// Buffers only grow, and new elements get the same neutral values as in the constructor. Growing
// can allocate and move the storage, so pointers into the buffers do not survive it.
void ChannelChain::grow_buffers(uint32_t n) {
    if (n > gain_buffer_.size()) gain_buffer_.resize(n, 1.0f);
    if (n > dry_buffer_.size()) dry_buffer_.resize(n, 0.0f);
    if (n > comp_in_buffer_.size()) comp_in_buffer_.resize(n, 0.0);
    if (n > drive_buffer_.size()) drive_buffer_.resize(n, 0.0);
    if (n > pot_buffer_.size()) pot_buffer_.resize(n, std::numeric_limits<double>::quiet_NaN());
    if (n > fade_buffer_.size()) fade_buffer_.resize(n, 1.0f);
}

// The wet path is padded by what the capsule leaves of the allowance. With an allowance of 5 and a
// capsule delay of 2, delay_e is 3: the blend is read delay_m + 2 samples back and delayed 3 more
// in ring_c_, which matches the dry delay of delay_m + 5. It must be rerun whenever the active
// capsule changes.
void ChannelChain::recompute_wet_delay() {
    uint32_t own = ceil_product(static_cast<float>(capsule_delay_48k(active.capsule)), fs * (1.0f / 48000.0f));
    delay_e = allowance > own ? allowance - own : 0;
}

void ChannelChain::zero_rings() {
    ring_a_.fill(0.0f);
    ring_b_.fill(0.0f);
    ring_c_.fill(0.0f);
    w_ab_ = w_c_ = 0;
    dc_prev_in = dc_prev_out = 0.0f;
}

// Takes over pending settings at once on the calling thread, without a fade, and drops any request
// not yet collected. The pot jumps to its target, and the compressor gets that resistance before
// its own reset.
void ChannelChain::reset() {
    adopt_requested();
    set_resampler_for_requested_os();
    cross_fade_gain = 1.0f;
    // Whatever was pending has just been adopted here.
    pending_key.reset();
    outgoing.reset();
    wait_counter = 0;
    arrived = false;
    preamp->reset();
    oversampler.clear();
    pot_position = pot_target;
    compressor.set_gain_pot(gain_pot_resistance(pot_position));
    compressor.reset();
    zero_rings();
}

// Compressor values and the feedback switch take effect immediately. A new capsule or supply is
// only recorded here; rebuild_step moves to it under the fade, and the remaining settings wait
// with it.
void ChannelChain::apply(const StageSettings& s) {
    if (!(s.compressor == active.compressor)) {
        compressor.set_settings(s.compressor);
        pot_target = gain_pot_position(s.compressor.gain_r);
        // The pot keeps moving smoothly from where it is.
        compressor.set_gain_pot(gain_pot_resistance(pot_position));
        active.compressor = s.compressor;
    }
    feedback_switch = s.feedback;
    requested = s;
    if (s.capsule == active.capsule && s.supply == active.supply) adopt_requested();
}

// The blend gain is a target that the next block ramps to, while the input gain applies to the
// side signal directly.
void ChannelChain::set_input_gains(float input_gain_linear, float blend_target_linear) {
    input_gain = input_gain_linear;
    blend_gain = blend_target_linear;
}

void ChannelChain::adopt_requested() {
    if (requested == active) return;
    bool same_model = requested.capsule == active.capsule && requested.supply == active.supply;
    bool pot_changed = requested.preamp_pot != active.preamp_pot;
    active = requested;
    // A model just taken from a slot was built for these settings and only takes
    // the values; the channel's own model re-settles.
    if (!same_model || pot_changed) preamp->set_settings(preamp_settings_from(active));
    recompute_wet_delay();
}

// Preamp rate and resampler mode have to change together, since the preamp processes the samples
// the resampler produces.
void ChannelChain::set_resampler_for_requested_os() {
    if (requested_os == active_os) return;
    active_os = requested_os;
    int mode = ResampleMode::select(fs, active_os);
    // A model from a slot already runs at its internal rate.
    if (!arrived) preamp->set_rate(fs * ResampleMode::ratio(mode));
    oversampler.set_mode(mode);
}

// The arrived flag is cleared only after set_resampler_for_requested_os has read it. Clearing
// pending_key lets the next change post a fresh request.
void ChannelChain::adopt() {
    adopt_requested();
    set_resampler_for_requested_os();
    arrived = false;
    pending_key.reset();
    wait_counter = 0;
}

// Called once per sample from front_in. While the requested model differs from the active one it
// posts a request, fades out, then looks in the slot on each silent sample until a match arrives
// or a second has passed. If the request returns to the active model in the meantime, the channel
// simply fades back in.
void ChannelChain::rebuild_step() {
    if (requested.capsule == active.capsule && requested.supply == active.supply && requested_os == active_os) {
        if (cross_fade_gain < 1.0f) {
            wait_counter = 0;
            cross_fade_gain = std::min(cross_fade_gain + fade_in_step, 1.0f);
        }
        return;
    }
    if (slot != nullptr) {
        ModelKey key{fs, requested.supply, requested.capsule, requested_os};
        bool post = false;
        if (pending_key && *pending_key == key) {
            // The counter stays at 0 during the fade-out, and 0 modulo anything is 0, so without
            // the first test this would post on every sample of the fade.
            post = wait_counter != 0 && wait_counter % repost_every == 0;
        } else {
            wait_counter = 0;
            post = true;
        }
        if (post) {
            pending_key = key;
            // A later post in the same block overwrites this one.
            outgoing = RebuildRequest{preamp_settings_from(requested), fs, requested.supply, requested.capsule,
                                      requested_os};
        }
    }
    cross_fade_gain -= fade_out_step;
    if (cross_fade_gain > 0.0f) return;  // the old model keeps playing while it fades out
    cross_fade_gain = 0.0f;
    // Counts silent samples only, and stops at the maximum so that it cannot wrap.
    if (wait_counter != UINT32_MAX) ++wait_counter;
    if (slot == nullptr || wait_counter >= floor_fs) {
        adopt();  // offline, or one second of silence: build on this thread
        return;
    }
    // The audio loop never waits for the lock; a failed try costs one sample of silence and is
    // repeated on the next.
    if (!slot->lock.try_lock()) {
        slot->contended_tries.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ModelBox* box = slot->box.get();
    // The model must match the present request in every part, because a delivery for an earlier
    // request may still lie in the slot. The consumed flag keeps the old model, once swapped in,
    // from being taken back.
    bool fits = box != nullptr && box->model != nullptr && !box->consumed && box->host_rate == fs &&
                box->supply == requested.supply && box->capsule == requested.capsule && box->os == requested_os;
    if (fits) {
        // The old model goes into the slot; the next delivery drops it off this thread.
        std::swap(box->model, preamp);
        box->consumed = true;
        arrived = true;
    }
    // The lock is released before adopt, so the settling work there does not hold up a delivery.
    slot->lock.unlock();
    if (fits) adopt();
}

// Hands each posted request out once; a second call returns nothing until rebuild_step posts
// again.
std::optional<RebuildRequest> ChannelChain::take_request() {
    std::optional<RebuildRequest> r = outgoing;
    outgoing.reset();
    return r;
}

ChannelChain::FrontRamps ChannelChain::front_begin(uint32_t n, const BlockFrame& f) {
    // An empty block still needs a divisor of at least 1 for the ramp exponent.
    const uint32_t n1 = std::max(n, 1u);
    FrontRamps r;
    r.trim_step = ramp_step(f.trim_gain_from, f.trim_gain_to, n1);
    r.comp_step = ramp_step(f.comp_gain_from, f.comp_gain_to, n1);
    if (blend_running < 0.0f) blend_running = blend_gain;
    r.blend_step = ramp_step(blend_running, blend_gain, n1);
    r.trim_running = f.trim_gain_from;
    r.comp_running = f.comp_gain_from;
    return r;
}

inline float ChannelChain::front_in(uint32_t j, float sample, const SideInput& side, const BlockFrame& f,
                                    FrontRamps& r) {
    // A non-finite host sample would otherwise sit in the dry ring and in every
    // stage's state until the next reset.
    float x = std::isfinite(sample) ? std::clamp(sample, -INPUT_LIMIT, INPUT_LIMIT) : 0.0f;
    // Written before it is read, so a delay of 0 would give the current sample. The mask wraps
    // unsigned differences and needs a power-of-two RING: in a ring of 8, position 2 minus delay 5
    // gives slot 5.
    ring_a_[w_ab_] = x;
    dry_buffer_[j] = ring_a_[(w_ab_ - delay_d) & (RING - 1)];

    blend_running *= r.blend_step;
    r.blend = ring_a_[(w_ab_ - (delay_d - delay_e)) & (RING - 1)] * blend_running * BLEND_SHARE;

    // A side signal shorter than the block continues as silence.
    if (side.present) {
        float s = j < side.length ? side.samples[j] : 0.0f;
        if (!std::isfinite(s)) s = 0.0f;
        ring_b_[w_ab_] = std::clamp(s, -INPUT_LIMIT, INPUT_LIMIT);
        drive_buffer_[j] = static_cast<double>(ring_b_[(w_ab_ - delay_m) & (RING - 1)]) * input_gain * f.full_scale_volts;
    }
    r.trim_running *= r.trim_step;
    w_ab_ = (w_ab_ + 1) & (RING - 1);

    // Runs before this sample's preamp call, so a model is swapped only while the stored fade gain
    // is 0.
    rebuild_step();
    fade_buffer_[j] = cross_fade_gain;
    // Trim applies only to the preamp feed; the dry and blend signals were taken from the ring
    // without it.
    return x * r.trim_running;
}

// Completes the compressor input for sample j. The pot glide is recorded per sample because the
// compressor runs later, in its own loop, and must see each resistance at the sample it belongs
// to.
inline void ChannelChain::front_out(uint32_t j, float p, const BlockFrame& f, FrontRamps& r) {
    r.comp_running *= r.comp_step;
    float y = p * r.comp_running * f.mic_gain * active.level_correction * PREAMP_SHARE;

    // The pot resistance never comes out NaN (it is at least 1 ohm), so NaN is free to mean "unchanged".
    double pot = std::numeric_limits<double>::quiet_NaN();
    if (pot_position != pot_target) {
        pot_position += (pot_target - pot_position) * pot_coef;
        if (std::fabs(pot_target - pot_position) < POT_SNAP) pot_position = pot_target;
        pot = gain_pot_resistance(pot_position);
    }
    pot_buffer_[j] = pot;

    comp_in_buffer_[j] = (static_cast<double>(y) + static_cast<double>(r.blend)) * f.full_scale_volts;
}

uint32_t ChannelChain::front_block(float* io, uint32_t n, const SideInput& side, const BlockFrame& f) {
    n = std::min(n, buffer_capacity());  // callers split longer blocks (Engine::process does)
    FrontRamps ramps = front_begin(n, f);
    auto run_preamp = [this](float v) { return preamp->process(v); };
    for (uint32_t j = 0; j < n; ++j) {
        const float x = front_in(j, io[j], side, f, ramps);
        front_out(j, oversampler.run(x, run_preamp), f, ramps);
    }
    // Lands exactly on the target, dropping rounding from the repeated product. It also finishes a
    // change that ramp_step could not ramp, such as one starting from 0.
    blend_running = blend_gain;
    return n;
}

void ChannelChain::front_block_pair(ChannelChain& left, ChannelChain& right, float* io_left, float* io_right,
                                    uint32_t n, const SideInput side[2], const BlockFrame& f, uint32_t n_out[2]) {
    const uint32_t n_left = std::min(n, left.buffer_capacity()), n_right = std::min(n, right.buffer_capacity());
    FrontRamps ramps_left = left.front_begin(n_left, f), ramps_right = right.front_begin(n_right, f);
    // The preamps are read per sample: a rebuild step may hand a channel a new one.
    auto pair = [&](const float u[2], float v[2]) { PreampStage::process_pair(*left.preamp, *right.preamp, u, v); };
    auto alone_left = [&](float v) { return left.preamp->process(v); };
    auto alone_right = [&](float v) { return right.preamp->process(v); };
    const uint32_t both = std::min(n_left, n_right);
    for (uint32_t j = 0; j < both; ++j) {
        const float x[2] = {left.front_in(j, io_left[j], side[0], f, ramps_left),
                            right.front_in(j, io_right[j], side[1], f, ramps_right)};
        float p[2];
        Oversampler::run_pair(left.oversampler, right.oversampler, x, p, pair, alone_left, alone_right);
        left.front_out(j, p[0], f, ramps_left);
        right.front_out(j, p[1], f, ramps_right);
    }
    // Buffers of unequal capacity: the longer channel finishes alone.
    for (uint32_t j = both; j < n_left; ++j)
        left.front_out(j, left.oversampler.run(left.front_in(j, io_left[j], side[0], f, ramps_left), alone_left), f,
                       ramps_left);
    // The nested calls keep the required order: front_in, then the resampler with the preamp, then
    // front_out.
    for (uint32_t j = both; j < n_right; ++j)
        right.front_out(j, right.oversampler.run(right.front_in(j, io_right[j], side[1], f, ramps_right), alone_right),
                        f, ramps_right);
    left.blend_running = left.blend_gain;
    right.blend_running = right.blend_gain;
    // The compressor pass may cover only the samples whose buffers were filled here.
    n_out[0] = n_left;
    n_out[1] = n_right;
}

inline void ChannelChain::compressor_pot(uint32_t j) {
    const double pot = pot_buffer_[j];
    if (!std::isnan(pot)) compressor.set_gain_pot(pot);
}

// Must run before compressor.process for the same sample, since it first sets the pot. An external
// side signal replaces the compressor's own drive.
inline double ChannelChain::compressor_drive(uint32_t j, bool side_present) {
    compressor_pot(j);
    if (side_present) return drive_buffer_[j];
    // Feedback reads the photocell as the previous sample left it.
    return compressor.side_drive(comp_in_buffer_[j], drive_mode());
}

// Converts volts back to full scale and halves them, so v equal to vfs gives 0.5. The transmission
// is stored without the fade, which therefore does not reach a linked channel. r collects the
// lowest resistance of the block.
inline void ChannelChain::compressor_output(float* io, uint32_t j, double v, double vfs, double& r) {
    float out = static_cast<float>(v / vfs) * 0.5f;
    if (!std::isfinite(out)) out = 0.0f;
    gain_buffer_[j] = static_cast<float>(compressor.relative_transmission());
    double res = compressor.resistance();
    if (!std::isnan(res)) r = std::min(r, res);
    io[j] = out * fade_buffer_[j];
}

void ChannelChain::compressor_block(float* io, uint32_t from, uint32_t to, bool side_present, double vfs,
                                    double& r) {
    for (uint32_t j = from; j < to; ++j) {
        double d = compressor_drive(j, side_present);
        double v = compressor.process(comp_in_buffer_[j], d);
        compressor_output(io, j, v, vfs, r);
    }
}

double ChannelChain::process_block(float* io, uint32_t n, const SideInput& side, const BlockFrame& f) {
    n = front_block(io, n, side, f);
    // Starts above any real resistance, so the first valid reading replaces it.
    double r = DBL_MAX;
    compressor_block(io, 0, n, side.present, f.full_scale_volts, r);
    return block_result(r);
}

void ChannelChain::process_block_pair(ChannelChain& left, ChannelChain& right, float* io_left, float* io_right,
                                      uint32_t n, const SideInput side[2], const BlockFrame& f, double r_out[2]) {
    uint32_t taken[2];
    front_block_pair(left, right, io_left, io_right, n, side, f, taken);
    const uint32_t n_left = taken[0], n_right = taken[1];
    const double vfs = f.full_scale_volts;
    const bool side_left = side[0].present, side_right = side[1].present;
    double r_left = DBL_MAX, r_right = DBL_MAX;
    const uint32_t both = std::min(n_left, n_right);
    for (uint32_t j = 0; j < both; ++j) {
        const double u[2] = {left.comp_in_buffer_[j], right.comp_in_buffer_[j]};
        double d[2];
        // One external side signal is enough to compute the drives separately; the paired call
        // serves only two channels that both drive themselves.
        if (side_left || side_right) {
            d[0] = left.compressor_drive(j, side_left);
            d[1] = right.compressor_drive(j, side_right);
        } else {
            // Pots come first, the same order as in compressor_drive.
            left.compressor_pot(j);
            right.compressor_pot(j);
            const SideDriveMode modes[2] = {left.drive_mode(), right.drive_mode()};
            OptoCompressor::side_drive_pair(left.compressor, right.compressor, u, modes, d);
        }
        double v[2];
        OptoCompressor::process_pair(left.compressor, right.compressor, u, d, v);
        left.compressor_output(io_left, j, v[0], vfs, r_left);
        right.compressor_output(io_right, j, v[1], vfs, r_right);
    }
    // Buffers of unequal capacity: the longer channel finishes alone.
    left.compressor_block(io_left, both, n_left, side_left, vfs, r_left);
    right.compressor_block(io_right, both, n_right, side_right, vfs, r_right);
    r_out[0] = left.block_result(r_left);
    r_out[1] = right.block_result(r_right);
}

// Needs the buffers that the front and compressor passes filled for this block. other_gain, when
// given, must already hold a value for each sample processed here; null leaves the channel
// unlinked.
void ChannelChain::finish(float* io, uint32_t n, const float* other_gain, const BlockFrame& f) {
    n = std::min(n, buffer_capacity());
    // Mix and power hold still in nearly every block: then the ramps' terms are
    // exact zeros, and the loop leaves out their division.
    if (f.mix_from == f.mix_to && f.power_from == f.power_to)
        finish_samples<false>(io, n, other_gain, f);
    else
        finish_samples<true>(io, n, other_gain, f);
}

template <bool RAMPS>
void ChannelChain::finish_samples(float* io, uint32_t n, const float* other_gain, const BlockFrame& f) {
    const float n1 = static_cast<float>(std::max(n, 1u));
    for (uint32_t j = 0; j < n; ++j) {
        float own = std::max(gain_buffer_[j], GAIN_FLOOR);
        // The channel follows the lower of the two gains: with 0.8 here and 0.5 on the other side,
        // the sample is scaled by 0.5 / 0.8 = 0.625. If the other gain is higher, the ratio is 1.
        float link = other_gain != nullptr ? std::min(std::max(other_gain[j], GAIN_FLOOR), own) : own;
        float v = io[j] * link / own;

        // The filter state carries over between blocks and is saved before the soft clip, so
        // clipping does not feed back into it.
        float y = dc_a * dc_prev_out + (v - dc_prev_in);
        dc_prev_in = v;
        dc_prev_out = y;

        y = soft_clip(y);

        ring_c_[w_c_] = y;
        float wet = ring_c_[(w_c_ - delay_e) & (RING - 1)];
        w_c_ = (w_c_ + 1) & (RING - 1);

        float m = f.mix_from, q = f.power_from;
        if constexpr (RAMPS) {
            // Counting from j + 1 makes the last sample reach the end value: over 4 samples t is
            // 0.25, 0.5, 0.75 and 1.
            float t = static_cast<float>(j + 1) / n1;
            m += (f.mix_to - f.mix_from) * t;
            q += (f.power_to - f.power_from) * t;
        }
        float dry = dry_buffer_[j];
        float inner = m * (wet - dry) + dry;
        // Power fades between the delayed dry signal and the mix. With wet 0.4, dry 0.2 and mix
        // 0.5, inner is 0.3; power 1 gives 0.3 and power 0 gives the dry 0.2.
        io[j] = q * (inner - dry) + dry;
    }
}

}  // namespace solka
