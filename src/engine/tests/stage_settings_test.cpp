/*
 * Checks how plugin parameters become the numbers the audio stages use: capsule levels, trim
 * compensation, delays and the gain pot. The parameter tests go through
 * stage_settings_from_params, the others call the table and conversion functions directly.
 * Expected gains are worked out from decibels as 10^(dB/20).
 */
#include "engine/stage_settings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace solka {
namespace {

TEST(StageSettings, FromDefaultParameters) {
    PluginParams p;
    StageSettings s = stage_settings_from_params(p);
    EXPECT_EQ(s.capsule, 5);
    EXPECT_EQ(s.supply, 4);
    EXPECT_TRUE(s.feedback);
    EXPECT_EQ(s.preamp_pot, 0.7f);
    EXPECT_FLOAT_EQ(s.level_correction, 1.0f);  // "4 FE 560 01" on a supply other than 5.1 V: 0 dB
    // The first four arguments are the default gain, ratio, thr and time.
    EXPECT_EQ(s.compressor, compressor_settings_from_knobs(2.0, 6.5, 5.0, 3.0, 0, true));
    EXPECT_EQ(s, stage_settings_from_params(p)) << "an unchanged block compares equal";

    PreampSettings ps = preamp_settings_from(s);
    EXPECT_EQ(ps.capsule, 5);
    EXPECT_EQ(ps.feed, 4);
    EXPECT_DOUBLE_EQ(ps.load_pot, 0.7f);
    EXPECT_EQ(ps.level_db, PreampSettings{}.level_db);

    // NaN differs from itself, so a block holding one never compares equal, not even to itself. A
    // comparison of raw bytes would get this wrong.
    StageSettings nan = s;
    nan.compressor.thr_pos = std::nan("");
    EXPECT_FALSE(nan == nan);
}

TEST(StageSettings, CapsuleLevelColumns) {
    struct Case { uint8_t capsule, supply; float db; };
    const Case cases[] = {{9, 0, 25.9f}, {9, 4, 7.6f}, {0, 0, 7.9f}, {0, 6, -3.8f}, {3, 1, -9.8f}};
    for (const auto& c : cases) EXPECT_EQ(capsule_level_db(c.capsule, c.supply), c.db);
    PluginParams p;
    p.set(param::caps, 9);
    p.set(param::feed, 0);
    // 25.9 dB is a gain of about 19.7.
    EXPECT_NEAR(stage_settings_from_params(p).level_correction, std::pow(10.0f, 25.9f / 20.0f), 1e-5f);
}

TEST(StageSettings, TrimCompensationInterpolates) {
    // 0 dB at the default trim for every capsule; the table's ends at -18 and +18 dB.
    for (uint8_t c = 0; c < 10; ++c) EXPECT_EQ(trim_compensation_db(c, trim_level_db(0.5f)), 0.0f);
    EXPECT_FLOAT_EQ(trim_compensation_db(0, -18.0f), 27.63f);
    EXPECT_FLOAT_EQ(trim_compensation_db(0, 18.0f), -19.62f);
    // The first table step is 3 dB wide, from 27.63 down to 24.20. -30 dB lies 12 dB below the
    // end, four steps back, giving 27.63 + 13.72 = 41.35.
    EXPECT_FLOAT_EQ(trim_compensation_db(0, -30.0f), 27.63f + (24.20f - 27.63f) * -4.0f) << "extrapolates below";
    // The top of the trim range, 0.6, is +3.6 dB: 1/5 of the way from +3 to +6 dB.
    EXPECT_FLOAT_EQ(trim_level_db(0.6f), 3.6f);
    EXPECT_NEAR(trim_compensation_db(8, 3.6f), -4.29f + (-8.52f + 4.29f) * 0.2f, 1e-5f);
    // The last argument is in decibels and adds to the compensation only: -5.136 + 4 = -1.136 dB,
    // a gain of about 0.877.
    TrimGains g = trim_gains(0.6f, 8, 4.0f);
    EXPECT_NEAR(g.trim_gain, std::pow(10.0f, 3.6f / 20.0f), 1e-6f);
    EXPECT_NEAR(g.comp_gain, std::pow(10.0f, (-4.29f + (-8.52f + 4.29f) * 0.2f + 4.0f) / 20.0f), 1e-5f);
    // The plain formula would give 0.00001; the result must be exactly zero.
    EXPECT_EQ(db_to_gain_or_zero(-100.0f), 0.0f);
}

TEST(StageSettings, CapsuleDelaysAndGainPot) {
    const int delays[] = {5, 3, 0, 3, 4, 2, 2, 2, 2, 1};
    for (uint8_t c = 0; c < 10; ++c) EXPECT_EQ(capsule_delay_48k(c), delays[c]);
    EXPECT_EQ(gain_pot_resistance(0.0), 1.0) << "the pot never reaches 0 ohms";
    EXPECT_NEAR(gain_pot_resistance(1.0), 1e6, 1e-6);
    // Position and resistance must undo each other, within one part in 10^9 of the resistance.
    for (double r : {1e3, 5e4, 3e5, 9.9e5}) EXPECT_NEAR(gain_pot_resistance(gain_pot_position(r)), r, r * 1e-9);
}

}  // namespace
}  // namespace solka
