// The chain's block in two phases (front, then compressor) and the two-channel
// form that steps both compressors together, against the one-pass loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "core/testing/alloc_counter.h"
#include "engine/channel_chain.h"
#include "engine/params.h"

namespace solka {

// The per-block loop as it ran before the split, front and compressor
// interleaved sample by sample: the reference the split forms must reproduce.
struct ChannelChainProbe {
    // The n-th root of to / from, so that n multiplications carry the gain from one end to the
    // other: 0.8 to 1.0 over 477 samples gives about 1.000468 per sample. Equal ends, or an end
    // that is zero, negative or NaN, give 1, which holds the gain at its starting value.
    static float ramp_step(float from, float to, uint32_t n) {
        if (from == to || !(from > 0.0f) || !(to > 0.0f)) return 1.0f;
        return std::pow(to / from, 1.0f / static_cast<float>(n));
    }

    // Works on the chain's own rings, buffers and compressor, so the chain passed in advances by
    // one block and can't also serve as the one under test. Returns the lowest compressor
    // resistance of the block relative to r_ref().
    static double one_pass_block(ChannelChain& c, float* io, uint32_t n, const SideInput& side,
                                 const BlockFrame& f) {
        constexpr uint32_t RING = ChannelChain::RING;
        // The per-sample buffers are indexed by j, so a longer block is cut to their capacity and
        // the rest of io stays as it came in.
        n = std::min(n, c.buffer_capacity());
        // Keeps the exponent 1 / n finite when the block is empty.
        const uint32_t n1 = std::max(n, 1u);
        const float trim_step = ramp_step(f.trim_gain_from, f.trim_gain_to, n1);
        const float comp_step = ramp_step(f.comp_gain_from, f.comp_gain_to, n1);
        // A negative value means there is no earlier gain to ramp from, so the blend starts at its
        // target.
        if (c.blend_running < 0.0f) c.blend_running = c.blend_gain;
        const float blend_step = ramp_step(c.blend_running, c.blend_gain, n1);
        float trim_running = f.trim_gain_from;
        float comp_running = f.comp_gain_from;
        const double vfs = f.full_scale_volts;
        const SideDriveMode drive_mode = c.feedback_switch ? SideDriveMode::feedback : SideDriveMode::feed_forward;
        // Looks up c.preamp at each call instead of once per block, because rebuild_step() may put
        // another model there between two samples.
        auto run_preamp = [&c](float v) { return c.preamp->process(v); };
        // Stays at DBL_MAX if the block is empty or yields only NaN resistances; the return value
        // is then DBL_MAX divided by r_ref().
        double r = DBL_MAX;

        for (uint32_t j = 0; j < n; ++j) {
            float x = io[j];
            // Cleaned before it enters the ring, because the ring feeds both the dry signal and
            // the blend, and a NaN stored there would come out again later.
            x = std::isfinite(x) ? std::clamp(x, -8.0f, 8.0f) : 0.0f;
            c.ring_a_[c.w_ab_] = x;
            // The mask wraps the unsigned difference, which needs RING to be a power of two: with
            // the write index at 2 and a delay of 5, the read lands on RING - 3.
            c.dry_buffer_[j] = c.ring_a_[(c.w_ab_ - c.delay_d) & (RING - 1)];

            // Multiplied before use, so the last sample of the block, not the first of the next,
            // reaches the target. The trim and compressor gains below do the same.
            c.blend_running *= blend_step;
            // Taken from the ring, so the blend carries the input before trim and preamp, read
            // delay_d - delay_e samples back.
            float b = c.ring_a_[(c.w_ab_ - (c.delay_d - c.delay_e)) & (RING - 1)] * c.blend_running * 0.15f;

            double d_ext = 0.0;
            if (side.present) {
                // A side chain shorter than the block continues as silence. The zeros still go
                // through the ring, so the last delay_m real samples are heard after the input has
                // ended.
                float s = j < side.length ? side.samples[j] : 0.0f;
                if (!std::isfinite(s)) s = 0.0f;
                c.ring_b_[c.w_ab_] = std::clamp(s, -8.0f, 8.0f);
                d_ext = static_cast<double>(c.ring_b_[(c.w_ab_ - c.delay_m) & (RING - 1)]) * c.input_gain * vfs;
            }
            trim_running *= trim_step;
            // Both rings share this index, so it may move only after each of them has been written
            // and read for this sample.
            c.w_ab_ = (c.w_ab_ + 1) & (RING - 1);

            // Must come before the preamp runs: an adoption on this sample then applies to its
            // oversampler, level correction and cross-fade gain together.
            c.rebuild_step();

            float p = c.oversampler.run(x * trim_running, run_preamp);
            comp_running *= comp_step;
            float y = p * comp_running * f.mic_gain * c.active.level_correction * 0.85f;

            // A one-pole approach to the target. It snaps once within 1e-5, which ends the tail
            // and with it the recomputation of the pot resistance on each sample.
            if (c.pot_position != c.pot_target) {
                c.pot_position += (c.pot_target - c.pot_position) * c.pot_coef;
                if (std::fabs(c.pot_target - c.pot_position) < 1e-5) c.pot_position = c.pot_target;
                c.compressor.set_gain_pot(gain_pot_resistance(c.pot_position));
            }

            double u = (static_cast<double>(y) + static_cast<double>(b)) * vfs;
            // An external side chain replaces the compressor's own drive. Otherwise the drive is
            // asked for before process() steps the compressor, so it rests on the state left by
            // the previous sample.
            double d = side.present ? d_ext : c.compressor.side_drive(u, drive_mode);
            double v = c.compressor.process(u, d);
            float out = static_cast<float>(v / vfs) * 0.5f;
            if (!std::isfinite(out)) out = 0.0f;

            c.gain_buffer_[j] = static_cast<float>(c.compressor.relative_transmission());
            double res = c.compressor.resistance();
            if (!std::isnan(res)) r = std::min(r, res);
            // The fade comes after the compressor, so the compressor keeps running on the signal
            // while the output is muted, and the recorded gain is not faded.
            io[j] = out * c.cross_fade_gain;
        }
        // Removes the rounding left by the repeated multiplication, and jumps to the target where
        // ramp_step() returned 1 because one end was not positive.
        c.blend_running = c.blend_gain;
        return r / c.compressor.r_ref();
    }

    static uint32_t front(ChannelChain& c, float* io, uint32_t n, const SideInput& side, const BlockFrame& f) {
        return c.front_block(io, n, side, f);
    }
    static void front_pair(ChannelChain& l, ChannelChain& r, float* io_l, float* io_r, uint32_t n,
                           const SideInput side[2], const BlockFrame& f, uint32_t taken[2]) {
        ChannelChain::front_block_pair(l, r, io_l, io_r, n, side, f, taken);
    }
    // Everything the front leaves for the compressor phase, appended as doubles.
    static void record_front(const ChannelChain& c, uint32_t n, std::vector<double>& into) {
        // Five values per sample in a fixed order, which lets a failing index i be read as sample
        // i / 5, field i % 5. Widening float to double is exact, so comparing the doubles bit by
        // bit still compares the stored values.
        for (uint32_t j = 0; j < n; ++j) {
            into.push_back(c.comp_in_buffer_[j]);
            into.push_back(c.drive_buffer_[j]);
            into.push_back(c.pot_buffer_[j]);
            into.push_back(c.fade_buffer_[j]);
            into.push_back(c.dry_buffer_[j]);
        }
    }
};

namespace {

constexpr float FS = 48000.0f;

enum class Side { none, full, short_then_silence };

// One block of the script: its length and what the engine would have changed before it.
struct Block {
    uint32_t n;
    double gain_knob;  // GAIN, 0..10: moves the smoothed pot
    uint8_t capsule;   // a change fades out, re-settles inline (no slot) and fades in
    bool feedback;
    Side side[2];      // per channel
    float trim_gain;   // ramped from the previous block's value
};

// About 0.15 s: the pot moving across block edges, a capsule change mid-way, both
// drive modes, the side chain present, absent and shorter than the block.
const Block SCRIPT[] = {
    {256, 2.0, 5, true, {Side::none, Side::none}, 1.0f},
    {1, 2.0, 5, true, {Side::none, Side::none}, 1.0f},
    {200, 6.0, 5, true, {Side::none, Side::none}, 1.3f},
    {13, 6.0, 5, true, {Side::none, Side::none}, 1.3f},
    {512, 1.0, 5, false, {Side::full, Side::none}, 0.8f},
    {300, 1.0, 8, false, {Side::full, Side::full}, 0.8f},
    {477, 9.0, 8, true, {Side::short_then_silence, Side::full}, 1.0f},
    {1024, 9.0, 8, true, {Side::none, Side::short_then_silence}, 1.0f},
    {64, 3.5, 8, true, {Side::none, Side::none}, 0.7f},
    {2048, 3.5, 2, false, {Side::none, Side::none}, 0.7f},
    {2400, 3.5, 2, true, {Side::full, Side::full}, 1.1f},
};

StageSettings settings_of(const Block& b) {
    PluginParams p;
    p.set(param::gain, b.gain_knob);
    p.set(param::caps, b.capsule);
    p.set(param::fb, b.feedback ? 1.0 : 0.0);
    return stage_settings_from_params(p);
}

// Only the trim ramps; the compressor gain is the same at both ends of the block.
BlockFrame frame_of(float trim_from, float trim_to) {
    BlockFrame f;
    f.full_scale_volts = std::pow(10.0, 16.0 / 20.0) * 0.7746 * std::numbers::sqrt2;
    f.comp_gain_from = f.comp_gain_to = std::pow(10.0f, 4.0f / 20.0f);
    f.mic_gain = std::pow(10.0f, 15.0f / 20.0f);
    f.trim_gain_from = trim_from;
    f.trim_gain_to = trim_to;
    return f;
}

// Loud enough to compress hard; channel 1 differs from channel 0.
std::vector<float> signal(size_t frames, int channel, float level) {
    // The generator is seeded from the channel alone, so equal arguments give the same samples
    // again. The unequal-capacity test relies on this when it regenerates its input to compare
    // with.
    std::vector<float> s(frames);
    std::mt19937 rng(17 + channel);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (size_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / FS;
        double env = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * (7.0 + channel) * t);
        double v = 0.6 * std::sin(2.0 * std::numbers::pi * (180.0 + 40 * channel) * t) +
                   0.4 * std::sin(2.0 * std::numbers::pi * 1500.0 * t + channel);
        s[i] = level * static_cast<float>(env * v) + noise(rng);
    }
    return s;
}

// 7295 frames for the script as it stands, which is 0.152 s at 48 kHz.
size_t script_frames() {
    size_t total = 0;
    for (const Block& b : SCRIPT) total += b.n;
    return total;
}

// Each run needs a chain of its own from here, because filters, rings and fades carry over from
// block to block. Starting on the first block's settings means that block triggers no capsule
// change.
ChannelChain fresh_chain() {
    ChannelChain c(FS, settings_of(SCRIPT[0]));
    c.reset();
    c.set_input_gains(std::pow(10.0f, 4.0f / 20.0f), std::pow(10.0f, 4.0f / 20.0f));
    return c;
}

// The pointer moves along with the script, so the key signal is continuous over block edges. The
// short form covers a third of the block: 159 of 477 samples, or 341 of 1024.
SideInput side_of(Side kind, const std::vector<float>& samples, size_t at, uint32_t n) {
    SideInput s;
    if (kind == Side::none) return s;
    s.present = true;
    s.samples = samples.data() + at;
    s.length = kind == Side::full ? n : n / 3;
    return s;
}

// What one channel produced over the script.
struct ChannelRun {
    std::vector<float> out, gain;
    std::vector<double> results;
};

// Drives one channel or a pair through the script. `step` processes one block of
// both channels in place and returns their results.
template <typename Step>
std::array<ChannelRun, 2> run_script(ChannelChain& left, ChannelChain& right, Step step) {
    const size_t frames = script_frames();
    const std::vector<float> in[2] = {signal(frames, 0, 0.8f), signal(frames, 1, 0.4f)};
    // Each channel is keyed by the other's waveform, one loud and one faint, so that mixing up the
    // two side chains would show in the output.
    const std::vector<float> key[2] = {signal(frames, 1, 1.5f), signal(frames, 0, 0.05f)};
    std::array<ChannelRun, 2> runs;
    for (ChannelRun& r : runs) r.out.reserve(frames);
    ChannelChain* chains[2] = {&left, &right};
    size_t at = 0;
    float trim_from = SCRIPT[0].trim_gain;
    for (const Block& b : SCRIPT) {
        const StageSettings s = settings_of(b);
        const BlockFrame f = frame_of(trim_from, b.trim_gain);
        // The next ramp starts where this one ends, so the trim has no jump at a block edge. The
        // first block starts and ends on the same gain.
        trim_from = b.trim_gain;
        std::vector<float> io[2];
        SideInput side[2];
        for (int c = 0; c < 2; ++c) {
            chains[c]->apply(s);
            // Copied because the step overwrites its block in place, while the input must stay
            // intact.
            io[c].assign(in[c].begin() + static_cast<std::ptrdiff_t>(at),
                         in[c].begin() + static_cast<std::ptrdiff_t>(at + b.n));
            side[c] = side_of(b.side[c], key[c], at, b.n);
        }
        double r[2];
        step(io[0].data(), io[1].data(), b.n, side, f, r);
        for (int c = 0; c < 2; ++c) {
            runs[c].out.insert(runs[c].out.end(), io[c].begin(), io[c].end());
            // Collected right after the step, since the next block overwrites the chain's buffer.
            // It reads b.n values, so no block of the script may be longer than the chains' buffer
            // capacity.
            runs[c].gain.insert(runs[c].gain.end(), chains[c]->gain_buffer(), chains[c]->gain_buffer() + b.n);
            runs[c].results.push_back(r[c]);
        }
        at += b.n;
    }
    return runs;
}

TEST(ChannelPhases, SplitBlockIsBitIdenticalToTheOnePassLoop) {
    ChannelChain ref_l = fresh_chain(), ref_r = fresh_chain(), split_l = fresh_chain(), split_r = fresh_chain();
    auto reference = run_script(ref_l, ref_r, [&](float* l, float* r, uint32_t n, const SideInput side[2],
                                                  const BlockFrame& f, double out[2]) {
        out[0] = ChannelChainProbe::one_pass_block(ref_l, l, n, side[0], f);
        out[1] = ChannelChainProbe::one_pass_block(ref_r, r, n, side[1], f);
    });
    auto split = run_script(split_l, split_r, [&](float* l, float* r, uint32_t n, const SideInput side[2],
                                                  const BlockFrame& f, double out[2]) {
        out[0] = split_l.process_block(l, n, side[0], f);
        out[1] = split_r.process_block(r, n, side[1], f);
    });
    // The change to capsule 8 is adopted about 240 samples into the 300-sample block, and its
    // 960-sample fade-in runs on into the 1024-sample one. The change to capsule 2 starts, is
    // adopted and fades in fully within the 2048-sample block.
    ASSERT_EQ(split_l.active.capsule, 2) << "the script went through its capsule changes";
    for (int c = 0; c < 2; ++c) {
        const ChannelRun& a = reference[c];
        const ChannelRun& b = split[c];
        ASSERT_EQ(a.out.size(), b.out.size());
        for (size_t i = 0; i < a.out.size(); ++i) {
            // Compares bytes rather than values: == would take -0.0 for 0.0 and would reject two
            // identical NaNs.
            ASSERT_EQ(std::memcmp(&a.out[i], &b.out[i], sizeof(float)), 0) << "channel " << c << " sample " << i;
            ASSERT_EQ(std::memcmp(&a.gain[i], &b.gain[i], sizeof(float)), 0) << "channel " << c << " sample " << i;
        }
        for (size_t k = 0; k < a.results.size(); ++k) EXPECT_EQ(a.results[k], b.results[k]) << "block " << k;
        // The script must actually exercise the compressor, the fades and both drives.
        EXPECT_LT(*std::min_element(a.gain.begin(), a.gain.end()), 0.7f) << "channel " << c;
    }
}

// The paired compressor step is bit-identical to two single steps today. Once it
// solves both channels in the lanes of one register it may round differently
// (expected within about 1e-6 relative), so the bound is 1e-5 of the peak.
void expect_close(const ChannelRun& pair, const ChannelRun& single, const char* what) {
    ASSERT_EQ(pair.out.size(), single.out.size());
    float peak = 0.0f;
    for (float v : single.out) peak = std::max(peak, std::fabs(v));
    // The bound scales with the peak, so a nearly silent run would make the comparison
    // meaningless. A peak of 0.5 allows a difference of 5e-6.
    ASSERT_GT(peak, 0.01f);
    const float bound = 1e-5f * peak;
    for (size_t i = 0; i < pair.out.size(); ++i) {
        ASSERT_NEAR(pair.out[i], single.out[i], bound) << what << " sample " << i;
        ASSERT_NEAR(pair.gain[i], single.gain[i], 1e-5f) << what << " gain, sample " << i;
    }
    for (size_t k = 0; k < pair.results.size(); ++k)
        EXPECT_NEAR(pair.results[k], single.results[k], 1e-5 * std::fabs(single.results[k])) << what << " block " << k;
}

TEST(ChannelPhases, PairFormMatchesEachChannelOnItsOwn) {
    ChannelChain single_l = fresh_chain(), single_r = fresh_chain(), pair_l = fresh_chain(), pair_r = fresh_chain();
    auto single = run_script(single_l, single_r, [&](float* l, float* r, uint32_t n, const SideInput side[2],
                                                     const BlockFrame& f, double out[2]) {
        out[0] = single_l.process_block(l, n, side[0], f);
        out[1] = single_r.process_block(r, n, side[1], f);
    });
    auto pair = run_script(pair_l, pair_r, [&](float* l, float* r, uint32_t n, const SideInput side[2],
                                               const BlockFrame& f, double out[2]) {
        ChannelChain::process_block_pair(pair_l, pair_r, l, r, n, side, f, out);
    });
    expect_close(pair[0], single[0], "left");
    expect_close(pair[1], single[1], "right");
}

TEST(ChannelPhases, PairedFrontIsBitIdenticalToTwoFronts) {
    // Through the script's capsule changes (single and push-pull preamps
    // re-settling inline) and the left channel alone switching `os` for a
    // while, so that its oversampler runs in another mode than the right one's.
    ChannelChain single_l = fresh_chain(), single_r = fresh_chain(), pair_l = fresh_chain(), pair_r = fresh_chain();
    // Left runs with os 2 in blocks 4 to 6, with 0 in blocks 7 and 8, and with 1 from block 9 on.
    // Returning to 1 leaves time for the two oversamplers to be in the same mode again when the
    // script ends.
    auto os_of_block = [](int block, ChannelChain& left) {
        if (block == 4) left.set_requested_os(2);
        if (block == 7) left.set_requested_os(0);
        if (block == 9) left.set_requested_os(1);
    };
    std::vector<double> single[2], pair[2];
    int block = 0;
    bool modes_differed = false;
    run_script(single_l, single_r, [&](float* l, float* r, uint32_t n, const SideInput side[2], const BlockFrame& f,
                                       double out[2]) {
        os_of_block(block++, single_l);
        // Only as many samples are recorded as the front reports having taken; the buffers beyond
        // that hold nothing from this block.
        ChannelChainProbe::record_front(single_l, ChannelChainProbe::front(single_l, l, n, side[0], f), single[0]);
        ChannelChainProbe::record_front(single_r, ChannelChainProbe::front(single_r, r, n, side[1], f), single[1]);
        // No compressor runs here, but run_script() stores both results, so they need a value.
        out[0] = out[1] = 0.0;
    });
    // The second run must see the same os schedule from block 0, or the two recordings would
    // differ for that reason alone.
    block = 0;
    run_script(pair_l, pair_r, [&](float* l, float* r, uint32_t n, const SideInput side[2], const BlockFrame& f,
                                   double out[2]) {
        os_of_block(block++, pair_l);
        uint32_t taken[2];
        ChannelChainProbe::front_pair(pair_l, pair_r, l, r, n, side, f, taken);
        ChannelChainProbe::record_front(pair_l, taken[0], pair[0]);
        ChannelChainProbe::record_front(pair_r, taken[1], pair[1]);
        // Checked after each block, to prove that the pair really met unequal oversamplers and did
        // not pass on the easy case only.
        modes_differed = modes_differed || pair_l.oversampler.mode() != pair_r.oversampler.mode();
        out[0] = out[1] = 0.0;
    });
    EXPECT_TRUE(modes_differed);
    EXPECT_EQ(pair_l.oversampler.mode(), pair_r.oversampler.mode()) << "back in step at the end";
    // Five values are recorded per sample, so the division gives the number of samples: 7295 when
    // each block is taken whole.
    EXPECT_LT(pair_l.preamp->pair_exits, single[0].size() / 5) << "the preamps were mostly stepped together";
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(pair[c].size(), single[c].size());
        for (size_t i = 0; i < pair[c].size(); ++i)
            ASSERT_EQ(std::memcmp(&pair[c][i], &single[c][i], sizeof(double)), 0)
                << "channel " << c << " sample " << i / 5 << " field " << i % 5;
    }
}

TEST(ChannelPhases, PairFormWithBuffersOfUnequalCapacity) {
    // Each channel takes as much of an over-long block as its buffers hold, as process_block does;
    // the same bound as above.
    const uint32_t extra = 96;
    // The left chains keep their initial capacity and stop 96 samples early. The right ones are
    // grown to n, so the pair form has to finish the longer channel without its partner.
    const uint32_t n = ChannelChain::INITIAL_BUFFER + extra;
    ChannelChain single_l = fresh_chain(), single_r = fresh_chain(), pair_l = fresh_chain(), pair_r = fresh_chain();
    single_r.grow_buffers(n);
    pair_r.grow_buffers(n);
    const BlockFrame f = frame_of(1.0f, 1.0f);
    const SideInput none[2];
    std::vector<float> single_io[2] = {signal(n, 0, 0.8f), signal(n, 1, 0.8f)};
    std::vector<float> pair_io[2] = {single_io[0], single_io[1]};
    double single_r_out[2] = {single_l.process_block(single_io[0].data(), n, none[0], f),
                              single_r.process_block(single_io[1].data(), n, none[1], f)};
    double pair_r_out[2];
    ChannelChain::process_block_pair(pair_l, pair_r, pair_io[0].data(), pair_io[1].data(), n, none, f, pair_r_out);
    for (int c = 0; c < 2; ++c) {
        float peak = 0.0f;
        for (float v : single_io[c]) peak = std::max(peak, std::fabs(v));
        // Runs over the full length, so it also covers the left tail, where both forms must leave
        // the input alone.
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_NEAR(pair_io[c][i], single_io[c][i], 1e-5f * peak) << "channel " << c << " sample " << i;
        EXPECT_NEAR(pair_r_out[c], single_r_out[c], 1e-5 * single_r_out[c]);
    }
    EXPECT_EQ(pair_io[0][n - 1], signal(n, 0, 0.8f)[n - 1]) << "left: past its capacity, untouched";
    EXPECT_NE(pair_io[1][n - 1], signal(n, 1, 0.8f)[n - 1]) << "right: processed to the end";
}

TEST(ChannelPhases, PairFormNeverAllocates) {
    ChannelChain left = fresh_chain(), right = fresh_chain();
    // Taken after the chains are built, so that the last check counts only what run_script()
    // allocates.
    const uint64_t before = test::allocation_count();
    run_script(left, right, [&](float* l, float* r, uint32_t n, const SideInput side[2], const BlockFrame& f,
                                double out[2]) {
        // Brackets the pair call alone, leaving out the vectors that run_script() creates around
        // it. The capsule changes fall inside the bracket, because they are adopted while a block
        // is being processed.
        const uint64_t at = test::allocation_count();
        ChannelChain::process_block_pair(left, right, l, r, n, side, f, out);
        EXPECT_EQ(test::allocation_count(), at);
    });
    EXPECT_GT(test::allocation_count(), before) << "the script's own vectors are counted: the counter is live";
}

}  // namespace
}  // namespace solka
