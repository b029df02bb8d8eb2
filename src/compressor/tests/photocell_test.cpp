/*
 * Drives the photocell model one update at a time: an LED voltage becomes light, the illumination
 * follows that light with an attack or release time constant, and a static curve, shifted in some
 * cells by a slow memory, gives the resistance. Where a test needs a known start it forces an
 * update first, which puts the illumination straight at the light, and then takes unforced steps
 * from there. The last test runs the two-channel update beside single-channel twins that get the
 * same voltages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "compressor/photocell.h"

namespace solka {
namespace {

// LED voltage that gives `ma` of light on the exponential part.
double v_for_light(double ma) { return 1.4638 + 0.0309 * std::log(ma); }

// Each 0.0309 V multiplies the light by e, up to 8 such steps above 1.4638 V. From there the light
// follows the tangent, which climbs e^8 per step, so step 9 gives e^8 + e^8, twice the value at
// step 8 instead of e times it. The straight part also keeps 1e6 V finite, where an exponential
// would overflow.
TEST(Photocell, LedLightIsExponentialThenStraight) {
    EXPECT_NEAR(led_light_ma(1.4638), 1.0, 1e-12);
    EXPECT_NEAR(led_light_ma(v_for_light(5.0)), 5.0, 1e-9);
    const double at8 = led_light_ma(1.4638 + 8 * 0.0309);
    EXPECT_NEAR(at8, 2980.9579870417283, 1e-6);
    EXPECT_NEAR(led_light_ma(1.4638 + 9 * 0.0309), 2 * 2980.9579870417283, 1e-6);
    EXPECT_TRUE(std::isfinite(led_light_ma(1e6)));
}

TEST(Photocell, ForceJumpsToTheLightAndTheStaticCurve) {
    Photocell p(48000.0);
    p.update(v_for_light(3.0), true);
    EXPECT_NEAR(p.illum, 3.0, 1e-9);
    // A forced update skips the time constants, so the illumination is the light itself and the
    // comparison can be exact.
    EXPECT_EQ(p.illum, p.light);
    EXPECT_DOUBLE_EQ(p.resistance, p.curve(p.illum));
}

TEST(Photocell, CurveIsFlatOutsideItsRange) {
    Photocell p(48000.0);  // VTL5C3: 0.15 ... 30 mA
    // Light beyond either end of the range reads as that end: 0.01 gives the resistance of 0.15,
    // and 100 that of 30.
    EXPECT_EQ(p.curve(0.01), p.curve(0.15));
    EXPECT_EQ(p.curve(100.0), p.curve(30.0));
    EXPECT_GT(p.curve(0.15), p.curve(1.0));
    EXPECT_GT(p.curve(1.0), p.curve(30.0));
}

TEST(Photocell, AttackUsesTheTimeConstantOfTheDimCell) {
    Photocell p(48000.0);
    p.update(v_for_light(0.3), true);
    const double e_old = p.illum;
    p.update(v_for_light(10.0), false);
    const OptoCellSpec& c = OPTO_CELLS[0];
    const double l = std::log(e_old);
    // The time constant is the exponential of a quadratic in the log of the illumination before
    // the step, here 0.3, not of the light it is heading for. It is in milliseconds, like the
    // sample period 1000 / 48000, about 0.0208.
    const double tau = std::exp(l * (c.a2 * l + c.a1) + c.a0);
    EXPECT_NEAR(p.illum, e_old + (1.0 - std::exp(-(1000.0 / 48000.0) / tau)) * (p.light - e_old), 1e-12);
    // Release from bright light is governed by the release law at the bright E.
    p.update(v_for_light(10.0), true);
    p.update(v_for_light(0.3), false);
    // The release law reads no light above fall_hi, so the expected value caps the 10 in the same
    // way before taking the log.
    const double lb = std::log(std::min(10.0, c.fall_hi));
    const double tau_r = std::exp(lb * (c.r2 * lb + c.r1) + c.r0);
    EXPECT_NEAR(p.illum, 10.0 + (1.0 - std::exp(-(1000.0 / 48000.0) / tau_r)) * (p.light - 10.0), 1e-9);
}

TEST(Photocell, MemoryShiftsOnlyTheSlowCellsWhenSwitchedOn) {
    for (uint8_t cell = 0; cell < OPTO_CELL_COUNT; ++cell) {
        SCOPED_TRACE(int(cell));
        Photocell p(48000.0);
        p.select_cell(cell);
        p.set_memory(true);
        p.update(v_for_light(2.0), true);
        p.settle_memory();
        p.memory += 0.2;  // as after long bright exposure
        // The light is the same 2 as before, so forcing again recomputes the resistance with only
        // the memory moved.
        p.update(v_for_light(2.0), true);
        const double shifted = p.resistance;
        p.set_memory(false);
        p.update(v_for_light(2.0), true);
        EXPECT_DOUBLE_EQ(p.resistance, p.curve(p.illum));
        // Cells 0 to 2 have a memory, so switching it off changes their resistance. The others
        // must ignore the added 0.2 altogether.
        if (cell < 3)
            EXPECT_NE(shifted, p.resistance);
        else
            EXPECT_DOUBLE_EQ(shifted, p.resistance);
    }
}

TEST(Photocell, MemoryRestsAtItsEquilibriumAndChargesInLight) {
    Photocell p(48000.0);
    p.set_memory(true);
    p.update(v_for_light(0.5), true);
    p.settle_memory();
    const double m0 = p.memory;
    // A second at the light the memory was settled for must not make it drift; the second at 20
    // after it must charge it.
    for (int i = 0; i < 48000; ++i) p.update(v_for_light(0.5), false);
    EXPECT_NEAR(p.memory, m0, 1e-12);
    for (int i = 0; i < 48000; ++i) p.update(v_for_light(20.0), false);
    EXPECT_GT(p.memory, m0);
}

TEST(Photocell, CellChangeKeepsTheAttenuatorRatio) {
    Photocell p(48000.0);
    p.update(v_for_light(1.5), true);
    const double ratio = p.resistance / p.cell->r_series;
    const double g = p.relative_transmission();
    p.select_cell(3);  // NSL-32SR3, r_series 2071
    EXPECT_EQ(p.cell, &OPTO_CELLS[3]);
    EXPECT_EQ(p.memory_spec, nullptr);
    // The ratio of resistance to r_series sets the attenuation, so it is held across the change
    // while the resistance itself moves to the scale of the new cell.
    EXPECT_NEAR(p.resistance / p.cell->r_series, ratio, 1e-9 * ratio);
    EXPECT_NEAR(p.relative_transmission(), g, 1e-3 * g);  // the references differ slightly
    EXPECT_DOUBLE_EQ(p.resistance, p.curve(p.illum));
    // The memory reference is the equilibrium for the light that gives r_ref.
    p.select_cell(1);
    EXPECT_GT(p.memory_ref, 0.0);
    EXPECT_EQ(p.memory, p.memory_ref);
}

TEST(Photocell, TransmissionIsOneAboveTheReference) {
    Photocell p(48000.0);
    // Above the reference the transmission is held at exactly 1; below it, it falls with the
    // resistance but stays positive.
    p.resistance = 2.0 * p.r_ref();
    EXPECT_EQ(p.relative_transmission(), 1.0);
    p.resistance = p.r_ref();
    EXPECT_DOUBLE_EQ(p.relative_transmission(), 1.0);
    p.resistance = 0.1 * p.r_ref();
    const double g1 = p.relative_transmission();
    p.resistance = 0.01 * p.r_ref();
    EXPECT_LT(g1, 1.0);
    EXPECT_LT(p.relative_transmission(), g1);
    EXPECT_GT(p.relative_transmission(), 0.0);
}

// Two channels' photocells updated side by side follow each channel's own
// update, for every cell, with the memory on and off, through light that rises
// (attack), falls (release) and overdrives the LED, and through what the pair
// update must not carry over from its previous sample: a cell change, a forced
// update and single updates in between.
TEST(Photocell, PairUpdateFollowsEachCellAlone) {
    // At the low rate the fastest laws step by more than the pair's series covers.
    for (double fs : {48000.0, 8000.0}) {
        for (uint8_t cell = 0; cell < OPTO_CELL_COUNT; ++cell) {
            for (bool memory : {false, true}) {
                Photocell a(fs), b(fs), a_alone(fs), b_alone(fs);
                // Cell 0 is paired with cell 3, so one lane can have a memory while the other has
                // none.
                const uint8_t other = static_cast<uint8_t>((cell + 3) % OPTO_CELL_COUNT);
                for (Photocell* p : {&a, &a_alone}) p->select_cell(cell);
                for (Photocell* p : {&b, &b_alone}) p->select_cell(other);
                for (Photocell* p : {&a, &b, &a_alone, &b_alone}) p->set_memory(memory);
                double worst = 0.0;
                for (int i = 0; i < 20000; ++i) {
                    // Bright for 8000 samples, then dim. The extra volt at sample 9000 is over 32
                    // steps of 0.0309 V, which puts the LED far onto its straight part for one
                    // sample.
                    const double va = v_for_light(i < 8000 ? 8.0 : 0.05) + (i == 9000 ? 1.0 : 0.0);
                    const double vb = v_for_light(0.3 + 0.2 * std::sin(i * 0.01));
                    if (i == 12000) {
                        for (Photocell* p : {&a, &a_alone}) p->select_cell(other);
                        for (Photocell* p : {&b, &b_alone}) p->select_cell(cell);
                    }
                    // The forced update comes on top of this sample's ordinary one, for the paired
                    // cell and its twin alike.
                    if (i == 14000)
                        for (Photocell* p : {&a, &a_alone}) p->update(va, true);
                    // Ten single updates change the state outside the pair, so the next pair
                    // update must start from the cells as they now are.
                    if (i >= 16000 && i < 16010) {
                        a.update(va, false);
                        b.update(vb, false);
                    } else {
                        Photocell::update_pair(a, b, va, vb);
                    }
                    a_alone.update(va, false);
                    b_alone.update(vb, false);
                    // Resistance is compared as a ratio because it spans a wide range; memory and
                    // transmission are compared by plain difference.
                    worst = std::max({worst, std::fabs(a.resistance / a_alone.resistance - 1.0),
                                      std::fabs(b.resistance / b_alone.resistance - 1.0),
                                      std::fabs(a.memory - a_alone.memory), std::fabs(b.memory - b_alone.memory),
                                      std::fabs(a.relative_transmission() - a_alone.relative_transmission()),
                                      std::fabs(b.relative_transmission() - b_alone.relative_transmission())});
                }
                EXPECT_LT(worst, 1e-11) << "rate " << fs << " cell " << int(cell) << " memory " << memory;
            }
        }
    }
}

}  // namespace
}  // namespace solka
