// Proves that the per-sample path never allocates, with the counting operator
// new of the shared test library.

#include <gtest/gtest.h>

#include <cmath>

#include "compressor/opto_compressor.h"
#include "core/testing/alloc_counter.h"
#include "test_signals.h"

namespace solka {
namespace {

TEST(CompressorAllocation, ProcessSettingsAndResetNeverAllocate) {
    const auto music = test::music_like(48000.0, 0.5, 8.0);
    const CompressorSettings a = compressor_settings_from_knobs(2, 6.5, 5, 3, 0, true);
    const CompressorSettings b = compressor_settings_from_knobs(7, 2, 8, 9, 5, false);
    OptoCompressor comp(48000.0, a);
    const uint64_t before = test::allocation_count();
    double sum = 0.0;
    for (size_t i = 0; i < music.size(); ++i) {
        if (i == 6000) comp.set_settings(b);  // a knob move: one refactorisation
        if (i == 12000) comp.set_gain_pot(3000.0);
        if (i == 18000) comp.reset();
        const double u = music[i] * (i % 4000 < 50 ? 12.0 : 1.0);  // some hard hits for sub-steps
        sum += comp.process(u, comp.side_drive(u, SideDriveMode::feedback));
    }
    EXPECT_EQ(test::allocation_count() - before, 0u);
    EXPECT_TRUE(std::isfinite(sum));
}

}  // namespace
}  // namespace solka
