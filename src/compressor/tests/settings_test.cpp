/*
 * Checks how knob positions become component values and side-chain factors. Expected values are
 * worked out from the knob laws at the ends, the middle and beyond the travel; further tests cover
 * the cell table and the comparison of whole settings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "compressor/compressor_settings.h"
#include "compressor/photocell.h"

namespace solka {
namespace {

TEST(CompressorSettings, KnobFormulasAtTheirMarks) {
    struct Case {
        double gain, ratio, thr, time;
        double gain_r, ratio_r, thr_pos, release_r, sc_gain, fb_exponent;
    };
    const double db12 = std::pow(10.0, 12.0 / 20.0);
    // At gain 5 the pot gives (81^0.5 - 1) / 80 = 0.1 of 1 megohm. The threshold moves the
    // side-chain gain by 2.4 dB per mark around 5, so 0 gives -12 dB and 12 gives 16.8 dB. The
    // feedback exponent falls from 2 at ratio 0 to 1 at 6.5, then to 0 at 10.
    const Case cases[] = {
        {0, 0, 0, 0, 0.0, 0.0, 0.0, 220000.0, 1.0 / db12, 2.0},
        {10, 10, 10, 10, 1e6, 5e6, 1.0, 22e6, db12, 0.0},
        {5, 6.5, 5, 5, 1e6 * 8.0 / 80.0, 5e6 * (std::pow(81.0, 0.65) - 1.0) / 80.0, 0.5, 2.2e6, 1.0, 1.0},
        {20, -3, 12, 30, 1e6, 0.0, 1.2, 22e6, std::pow(10.0, 7 * 2.4 / 20.0), 2.0},  // pots clamp, thr_pos does not
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        const CompressorSettings s = compressor_settings_from_knobs(c.gain, c.ratio, c.thr, c.time, 0, true);
        // The added 1 leaves an absolute margin where the expected resistance is zero.
        EXPECT_NEAR(s.gain_r, c.gain_r, 1e-9 * (1.0 + c.gain_r));
        EXPECT_NEAR(s.ratio_r, c.ratio_r, 1e-9 * (1.0 + c.ratio_r));
        EXPECT_DOUBLE_EQ(s.thr_pos, c.thr_pos);
        EXPECT_NEAR(s.release_r, c.release_r, 1e-6 * c.release_r);
        EXPECT_NEAR(s.sc_gain, c.sc_gain, 1e-12);
        EXPECT_NEAR(s.fb_exponent, c.fb_exponent, 1e-12);
        EXPECT_EQ(s.timing_cap, 4u);
        EXPECT_EQ(s.coupling_r, 100000.0);
        EXPECT_EQ(s.coupling_c, 4.7e-7);
    }
    // Above 6.5 the feedback exponent falls along its second line.
    EXPECT_NEAR(compressor_settings_from_knobs(0, 8.25, 5, 0, 0, true).fb_exponent, 0.5, 1e-12);
}

TEST(CompressorSettings, CellDriveComesFromTheTableAndBadIndicesReadAsZero) {
    for (int cell = 0; cell < OPTO_CELL_COUNT; ++cell) {
        const CompressorSettings s = compressor_settings_from_knobs(2, 6.5, 5, 3, cell, false);
        EXPECT_EQ(s.cell, cell);
        EXPECT_EQ(s.drive_series, OPTO_CELLS[cell].drive_series);
        EXPECT_EQ(s.drive_led, OPTO_CELLS[cell].drive_led);
        EXPECT_EQ(s.drive_shunt, OPTO_CELLS[cell].drive_shunt);
        EXPECT_FALSE(s.memory);
    }
    // The whole settings are compared, so the stored cell index must become 0 too, not just the
    // drive values.
    for (int bad : {-1, 8, 1000})
        EXPECT_EQ(compressor_settings_from_knobs(2, 6.5, 5, 3, bad, true), compressor_settings_from_knobs(2, 6.5, 5, 3, 0, true));
}

TEST(CompressorSettings, EqualityIsFieldWiseAndNanIsUnequal) {
    const CompressorSettings a = compressor_settings_from_knobs(2, 6.5, 5, 3, 0, true);
    const CompressorSettings b = compressor_settings_from_knobs(2, 6.5, 5, 3, 0, true);
    EXPECT_EQ(a, b);
    CompressorSettings c = a;
    c.memory = false;
    EXPECT_NE(a, c);
    CompressorSettings n = a;
    // A NaN field makes settings unequal even to themselves, which a comparison of raw bytes would
    // miss.
    n.sc_gain = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(n, n);
    // A NaN knob reads as the bottom of a pot rather than poisoning it.
    EXPECT_EQ(compressor_settings_from_knobs(std::nan(""), 6.5, 5, 3, 0, true).gain_r, 0.0);
}

}  // namespace
}  // namespace solka
