/*
 * Drives a ChannelChain directly and checks the soft clipper behind finish()'s delay, then what
 * happens between apply() with a new capsule and the moment that capsule is active. The rebuild
 * tests share ChainRig, which pushes a sine through process_block() and finish() and hands back
 * what take_request() yields. A change passes through a fade-out, a muted wait when a slot is
 * attached, the adoption, and a fade-in. The tests play the builder themselves by putting boxes
 * into the slot, so the positions they count are in samples, not wall time.
 */
#include "engine/channel_chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace solka {
namespace {

constexpr float FS = 48000.0f;

// The from and to gains are equal, so nothing ramps inside a block and only the chain's own
// cross-fade moves the level. Full scale works out at 6.31 * 0.7746 * 1.414, about 6.91 V.
BlockFrame steady_frame() {
    BlockFrame f;
    f.full_scale_volts = std::pow(10.0, 16.0 / 20.0) * 0.7746 * std::numbers::sqrt2;
    f.comp_gain_from = f.comp_gain_to = std::pow(10.0f, 4.0f / 20.0f);
    f.mic_gain = std::pow(10.0f, 15.0f / 20.0f);
    f.mix_from = f.mix_to = 1.0f;
    return f;
}

StageSettings with_capsule(uint8_t capsule) {
    PluginParams p;
    p.set(param::caps, capsule);
    return stage_settings_from_params(p);
}

// One channel driven sample by sample, as blocks of one, so that every request
// and every cross-fade value can be seen.
struct ChainRig {
    // Capsule 5 is the starting point that the rebuild tests change away from. A null slot makes
    // the chain work offline, so it re-settles its own model instead of waiting for a delivery.
    explicit ChainRig(ModelSlot* slot) : chain(FS, with_capsule(5)) {
        chain.attach_slot(slot);
        chain.reset();
        chain.set_input_gains(1.0f, 1.0f);
    }
    // Returns the request posted by this sample, if any.
    std::optional<RebuildRequest> step() {
        float x = 0.1f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(t++) / FS);
        chain.process_block(&x, 1, SideInput{}, frame);
        chain.finish(&x, 1, nullptr, frame);
        EXPECT_TRUE(std::isfinite(x));
        return chain.take_request();
    }
    ChannelChain chain;
    BlockFrame frame = steady_frame();
    uint64_t t = 0;
};

// Builds by hand what a background builder would deliver. The model must already run at the
// oversampled rate, and the box repeats host rate, supply, capsule and os as labels, so a test can
// make a box that does not fit by changing one argument.
std::unique_ptr<ModelBox> built_box(float host_rate, uint8_t capsule, uint8_t os) {
    StageSettings s = with_capsule(capsule);
    auto box = std::make_unique<ModelBox>();
    box->model = std::make_unique<PreampStage>(host_rate, preamp_settings_from(s));
    box->model->set_rate(host_rate * ResampleMode::ratio(ResampleMode::select(host_rate, os)));
    box->host_rate = host_rate;
    box->supply = s.supply;
    box->capsule = capsule;
    box->os = os;
    return box;
}

TEST(ChannelFinish, SoftClipperKneeAndCeilingAfterTheAlignmentDelay) {
    ChannelChain chain(FS, with_capsule(5));
    chain.reset();
    const uint32_t e = chain.wet_delay();
    ASSERT_EQ(e, 3u) << "ceil(48000/9600) - 2 samples of the capsule's own delay";
    struct Case { float in, out; };
    // Up to the knee at 0.7079458 (-3 dBFS) a sample passes unchanged. Above it the excess goes
    // through a tanh scaled by 0.28060728, so the slope is still 1 at the knee and the sum can't
    // pass 0.98855308.
    const Case cases[] = {
        {1.2f, 0.7079458f + 0.28060728f * std::tanh((1.2f - 0.7079458f) / 0.28060728f)},  // about 0.972
        {-1.2f, -(0.7079458f + 0.28060728f * std::tanh((1.2f - 0.7079458f) / 0.28060728f))},
        {0.7079458f, 0.7079458f},
        {0.5f, 0.5f},
        {100.0f, 0.7079458f + 0.28060728f},  // never above -0.1 dBFS
    };
    for (const auto& c : cases) {
        // Clears the delay line and the DC blocker, so each case really is a first step and the e
        // leading samples are exactly zero.
        chain.reset();
        std::vector<float> io(8, 0.0f);
        io[0] = c.in;  // the DC blocker passes a first step unchanged
        chain.finish(io.data(), 8, nullptr, steady_frame());
        for (uint32_t j = 0; j < e; ++j) EXPECT_EQ(io[j], 0.0f);
        EXPECT_NEAR(io[e], c.out, 1e-6f) << c.in;
    }
}

TEST(ChannelRebuild, OfflineChangeTakesEffectAfterTheFiveMillisecondFade) {
    ChainRig rig(nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_FALSE(rig.step());
    rig.chain.apply(with_capsule(8));
    int adopted_at = -1;
    // If the capsule is not adopted within 400 samples, adopted_at stays -1 and the lower bound
    // below fails.
    for (int i = 1; i <= 400 && adopted_at < 0; ++i) {
        EXPECT_FALSE(rig.step()) << "offline: no background work";
        if (rig.chain.active.capsule == 8) {
            adopted_at = i;
            EXPECT_EQ(rig.chain.cross_fade(), 0.0f);
        } else {
            EXPECT_GT(rig.chain.cross_fade(), 0.0f) << "still fading out at sample " << i;
        }
    }
    // 5 ms at 48 kHz; the last decrement may land a rounding error above 0.
    EXPECT_GE(adopted_at, 240);
    // 0.005 s * 48000 = 240 samples, plus one if the fade needs an extra decrement to reach zero.
    EXPECT_LE(adopted_at, 241);
    EXPECT_EQ(rig.chain.wet_delay(), 5u - 2u) << "the wet alignment follows the new capsule";
    int fade_in = 0;
    while (rig.chain.cross_fade() < 1.0f && fade_in < 2000) {
        rig.step();
        ++fade_in;
    }
    EXPECT_NEAR(fade_in, 960, 1) << "20 ms fade-in";
}

TEST(ChannelRebuild, DroppedRequestsRepostEveryQuarterSecondThenAdoptInlineAfterOneSecond) {
    ModelSlot slot;  // nothing is ever delivered
    ChainRig rig(&slot);
    rig.step();
    rig.chain.apply(with_capsule(8));
    std::vector<uint32_t> posted_at_wait;
    uint64_t muted = 0;
    int after_adoption = 0;
    // Room for the 240-sample fade-out, the 48000-sample wait and a margin of 50. The loop ends
    // early once ten samples have run on the new capsule.
    for (int i = 0; i < 240 + 48000 + 50 && after_adoption < 10; ++i) {
        // Read before the step, because the step itself may advance the count that the request was
        // posted at.
        uint32_t wait_before = rig.chain.wait_count();
        if (auto r = rig.step()) {
            posted_at_wait.push_back(wait_before);
            EXPECT_EQ(r->capsule, 8);
            EXPECT_EQ(r->supply, 4);
            EXPECT_EQ(r->os, 1);
            EXPECT_EQ(r->host_rate, FS);
            EXPECT_EQ(r->settings.capsule, 8);
        }
        if (rig.chain.cross_fade() == 0.0f) ++muted;
        if (rig.chain.active.capsule == 8) ++after_adoption;
        else EXPECT_EQ(rig.chain.preamp->settings.capsule, 5);
    }
    // A repost is due every 12000 samples. At 48000 the chain adopts inline instead, so there is
    // no fifth request.
    EXPECT_EQ(posted_at_wait, (std::vector<uint32_t>{0, 12000, 24000, 36000}));
    EXPECT_EQ(muted, 48000u) << "muted for exactly one second after the fade-out";
    EXPECT_GT(after_adoption, 0);
    EXPECT_EQ(rig.chain.preamp->settings.capsule, 8) << "the channel's own model re-settled inline";
    EXPECT_GT(rig.chain.cross_fade(), 0.0f);
    EXPECT_FALSE(rig.chain.rebuild_pending());
}

TEST(ChannelRebuild, TwoChangesWithinTheFadeOutAdoptOnlyTheSecond) {
    ModelSlot slot;
    ChainRig rig(&slot);
    rig.step();
    rig.chain.apply(with_capsule(8));
    std::vector<uint8_t> requested;
    // 100 samples are well inside the 240-sample fade-out, so the second change arrives while
    // capsule 5 is still sounding.
    for (int i = 0; i < 100; ++i)
        if (auto r = rig.step()) requested.push_back(r->capsule);
    rig.chain.apply(with_capsule(9));
    for (int i = 0; i < 300; ++i)
        if (auto r = rig.step()) requested.push_back(r->capsule);
    EXPECT_EQ(requested, (std::vector<uint8_t>{8, 9}));
    // 400 samples have passed since the first change, so the fade-out is over and the chain sits
    // muted, far from the 12000 samples at which it would repost.
    ASSERT_EQ(rig.chain.cross_fade(), 0.0f);

    // The build for the first change arrives late, and one for another host rate: neither fits.
    std::unique_ptr<ModelBox> unfit[] = {built_box(FS, 8, 1), built_box(44100.0f, 9, 1)};
    for (auto& box : unfit) {
        {
            std::lock_guard<std::mutex> g(slot.lock);
            slot.box = std::move(box);
        }
        for (int i = 0; i < 50; ++i) rig.step();
        EXPECT_EQ(rig.chain.active.capsule, 5);
        EXPECT_EQ(rig.chain.cross_fade(), 0.0f);
        EXPECT_FALSE(slot.box->consumed);
    }

    auto fitting = built_box(FS, 9, 1);
    const PreampStage* delivered = fitting->model.get();
    // Both raw pointers are taken before the step, since the swap exchanges the owners and only
    // the addresses can prove which model went where.
    const PreampStage* own = rig.chain.preamp.get();
    {
        std::lock_guard<std::mutex> g(slot.lock);
        slot.box = std::move(fitting);
    }
    rig.step();
    EXPECT_EQ(rig.chain.active.capsule, 9);
    EXPECT_EQ(rig.chain.preamp.get(), delivered) << "the slot's model was swapped in";
    EXPECT_EQ(slot.box->model.get(), own) << "the old model waits in the slot for the next delivery";
    EXPECT_TRUE(slot.box->consumed);
    EXPECT_FALSE(rig.chain.rebuild_pending());
    int fade_in = 0;
    while (rig.chain.cross_fade() < 1.0f && fade_in < 2000) {
        rig.step();
        ++fade_in;
    }
    EXPECT_NEAR(fade_in, 960, 1);
}

}  // namespace
}  // namespace solka
