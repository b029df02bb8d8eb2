#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "preamp/capsule.h"
#include "preamp/chamber_steps.h"

namespace solka {
namespace {

double section_magnitude(const CapsuleResponse::Section& s, double f, double fs) {
    CapsuleResponse one;
    one.sections[0] = s;
    return one.magnitude(f, fs);
}

TEST(CapsuleResponse, NormalisedToUnityAtOneKilohertz) {
    for (double fs : {44100.0, 96000.0, 192000.0})
        for (uint8_t c = 0; c < CAPSULE_COUNT; ++c) {
            const CapsuleResponse r = CapsuleResponse::design(c, fs);
            EXPECT_NEAR(r.magnitude(1000.0, fs), 1.0, 2e-3) << "capsule " << int(c) << " fs " << fs;
            // The filter itself: a 1 kHz sine comes out at the same amplitude.
            CapsuleResponse run = r;
            double peak = 0.0;
            const int n = static_cast<int>(fs / 2);
            for (int k = 0; k < n; ++k) {
                const float y = run.process(static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * k / fs)));
                if (k > n / 2) peak = std::max(peak, std::fabs(double(y)));
            }
            EXPECT_NEAR(peak, 1.0, 5e-3) << "capsule " << int(c) << " fs " << fs;
        }
}

TEST(CapsuleResponse, SectionsHaveTheirTextbookGains) {
    const double fs = 96000.0;
    struct Case {
        uint8_t capsule;
        size_t section;
        double f;
        double expect;  // magnitude at f
    };
    const Case cases[] = {
        {0, 1, 1476.0, std::pow(10.0, 3.60 / 20)},    // T1 peak +3.60 dB at its centre
        {1, 3, 1400.2, std::pow(10.0, 20.00 / 20)},   // F1 peak +20 dB
        {1, 2, 1081.9, std::pow(10.0, -9.57 / 20)},   // F1 notch -9.57 dB
        {0, 0, 0.0, std::pow(10.0, -4.50 / 20)},      // T1 low shelf at DC
        {2, 2, fs / 2, std::pow(10.0, -1.06 / 20)},   // 387 high shelf at Nyquist
        {2, 5, 12000.0, 0.707},                       // 387 low pass: Q at its corner
        {9, 0, 140.9, 0.691},                         // MM-2 high pass: Q at its corner
        {2, 4, 25.0, std::sqrt(0.5)},                 // first-order high pass: -3 dB
    };
    for (const Case& c : cases) {
        const CapsuleResponse r = CapsuleResponse::design(c.capsule, fs);
        EXPECT_NEAR(section_magnitude(r.sections[c.section], c.f, fs), c.expect, 1e-4 * c.expect + 1e-6)
            << "capsule " << int(c.capsule) << " section " << c.section;
    }
}

TEST(CapsuleResponse, FrequenciesLimitedToPointFourFiveOfTheRate) {
    // At 32 kHz the "Inset No. 16" 18865.8 Hz low pass moves to 14.4 kHz: its
    // magnitude there is its Q.
    const CapsuleResponse r32 = CapsuleResponse::design(3, 32000.0);
    EXPECT_NEAR(section_magnitude(r32.sections[4], 14400.0, 32000.0), 0.83, 1e-4);
    // At 48 kHz the 12 kHz low pass of the 387 keeps its frequency.
    const CapsuleResponse r48 = CapsuleResponse::design(2, 48000.0);
    EXPECT_NEAR(section_magnitude(r48.sections[5], 12000.0, 48000.0), 0.707, 1e-4);
    // Unused sections are identities.
    const CapsuleResponse t1 = CapsuleResponse::design(0, 48000.0);
    EXPECT_EQ(t1.sections[5].b0, 1.0f);
    EXPECT_EQ(t1.sections[5].a1, 0.0f);
}

Chamber make_chamber(float fs, float r0, float scale) {
    Chamber c;
    c.r_cold = r0;
    c.exponent_scale = scale;
    c.set_rate(fs);
    return c;
}

TEST(Chamber, SilenceSettlesAtTheThermalRestPoint) {
    // 1 kHz keeps the 1.4 s time constants cheap to run out.
    Chamber c = make_chamber(1000.0f, 111.0f, 1.0f);
    const float v = 3.0f;
    for (int i = 0; i < 30000; ++i) c.update(0.0f, v);
    // Fixed point of R = R0 g(v) (1 + 0.94 v^2 / R)^-0.43.
    double r = 111.0;
    for (int i = 0; i < 200; ++i) r = 111.0 * chamber_field(v) * std::pow(1.0 + 0.94 * v * v / r, -0.43);
    EXPECT_NEAR(c.resistance, r, 1e-3 * r);
    // Chamber::rest places it there directly (v from the divider).
    Chamber d = make_chamber(1000.0f, 111.0f, 1.0f);
    d.rest(60.0f, 1420.0f);
    const float v_star = d.voltage;
    EXPECT_NEAR(v_star, 60.0 * d.resistance / (1420.0 + d.resistance), 1e-2);
    const float before = d.resistance;
    for (int i = 0; i < 3000; ++i) d.update(0.0f, v_star);
    EXPECT_NEAR(d.resistance, before, 1e-3 * before);
}

TEST(Chamber, GranuleMemoryGivesHysteresis) {
    Chamber c = make_chamber(48000.0f, 111.0f, 1.0f);
    const float v = 2.0f;
    float up = 0.0f, down = 0.0f;
    for (int i = 0; i <= 480; ++i) {
        const float r = c.update(0.6f * float(i) / 480.0f, v);
        if (i == 240) up = r;
    }
    for (int i = 480; i >= 240; --i) down = c.update(0.6f * float(i) / 480.0f, v);
    EXPECT_GT(std::fabs(up - down), 0.01f * up);
}

TEST(Chamber, ExponentCurves) {
    struct Case {
        uint8_t capsule;  // table from this capsule's row
        float scale;
        float rms;
        float expect;
    };
    const Case cases[] = {
        {5, 1.0f, 0.005f, 0.10f},   // at or below rms 0.01 (u = 0.5)
        {5, 1.0f, 0.5f, 0.47f},     // above rms 0.4 (u = 20)
        {5, 0.5f, 0.5f, 0.45f},     // scaled: 0.43 + 0.5 * 0.04
        {5, 0.0f, 0.005f, 0.43f},   // scale 0: constant
        {5, 0.0f, 0.3f, 0.43f},
        {5, 1.0f, 0.1f, 0.33f + (0.40f - 0.33f) / 3.0f},  // u = 5, between (4, 0.33) and (7, 0.40)
        {4, 0.0f, 0.001f, 0.155f},  // "Inset No. 13C" table below its first point
        {4, 0.0f, 5.0f, 0.60f},     // above its last
        {4, 0.0f, 0.0803f, 0.345f}, // halfway between (0.0386, 0.26) and (0.122, 0.43)
    };
    for (const Case& c : cases) {
        Chamber ch;
        ch.exponent_table = capsule_spec(c.capsule).exponent_table;
        ch.exponent_scale = c.scale;
        EXPECT_NEAR(ch.exponent(c.rms), c.expect, 1e-4f) << int(c.capsule) << " rms " << c.rms;
    }
}

TEST(Chamber, ResistanceStaysInsideItsLimits) {
    for (float scale : {0.0f, 1.0f}) {
        Chamber c = make_chamber(48000.0f, 111.0f, scale);
        c.soft_limit = 0.0f;
        for (int i = 0; i < 48000; ++i) {
            const float x = 8.0f * static_cast<float>(std::sin(0.05 * i)) * (i % 2000 < 1000 ? 1.0f : -1.0f);
            const float r = c.update(x, 10.0f * x);
            ASSERT_TRUE(r >= 5.0f && r <= 5000.0f) << r;
        }
    }
}

// The granule cells' step (four or eight cells to a register) against the
// cells one at a time, bit for bit: the clipping, the relaxation below 1e-20
// and the partial sums' order.
TEST(Chamber, CellsStepAsOneAtATime) {
    Chamber chamber = make_chamber(48000.0f, 111.0f, 1.0f);
    std::array<float, 16> cells{};
    for (int i = 0; i < 2000; ++i) {
        // Swings that clip every cell, then a long fade that lets them relax.
        const float x = i < 1000 ? 1.2f * static_cast<float>(std::sin(0.02 * i)) : 1e-22f * float(i % 3);
        if (i == 1500) {
            chamber.cells[5] = cells[5] = 1.00002e-20f;  // relaxes on its second step; the next on its first
            chamber.cells[6] = cells[6] = -0.9e-20f;
        }
        float sum[4], expect[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        chamber_detail::step_cells(chamber, x, sum);
        for (size_t c = 0; c < cells.size(); ++c) {
            const float h = chamber_detail::CELL_HALF_WIDTH[c];
            float v = cells[c] * chamber.cell_decay;
            if (std::fabs(v) < 1e-20f) v = 0.0f;
            cells[c] = std::min(std::max(v, x - h), x + h);
            expect[c % 4] += cells[c];
        }
        for (size_t c = 0; c < cells.size(); ++c)
            ASSERT_EQ(std::bit_cast<uint32_t>(chamber.cells[c]), std::bit_cast<uint32_t>(cells[c])) << i << " " << c;
        for (size_t j = 0; j < 4; ++j)
            ASSERT_EQ(std::bit_cast<uint32_t>(sum[j]), std::bit_cast<uint32_t>(expect[j])) << i << " " << j;
    }
}

// Chambers updated together give what each gives alone, bit for bit, for
// every group size and for chambers of every kind (built-in curve, table,
// soft limit with the envelope term, a fixed voltage whose field is cached),
// through the clamps (voltage beyond 10 V or at 0, a drive that saturates the
// compression) and, last, a NaN drive, which must stay NaN as it does alone.
TEST(Chamber, UpdatedTogetherAsAlone) {
    auto kinds = [] {
        const float fs = 96000.0f;
        std::array<Chamber, 4> c = {make_chamber(fs, 111.0f, 1.0f), make_chamber(fs, 418.2f, 0.0f),
                                    make_chamber(fs, 63.0f, 0.0f), make_chamber(fs, 108.4f, 0.0f)};
        c[1].exponent_table = capsule_spec(4).exponent_table;
        c[2].soft_limit = 0.5f;
        c[2].env_depth = 1.0f;
        return c;
    };
    constexpr int SAMPLES = 4800, EDGES = 4000, NAN_FROM = 4790;
    for (size_t n = 1; n <= 4; ++n) {
        std::array<Chamber, 4> together = kinds(), alone = kinds();
        Chamber* group[4] = {&together[0], &together[1], &together[2], &together[3]};
        for (int i = 0; i < SAMPLES; ++i) {
            float x[4], v[4], r[4];
            for (size_t k = 0; k < n; ++k) {
                x[k] = (k % 2 ? -0.8f : 0.6f) * static_cast<float>(std::sin(0.01 * i * double(k + 1)));
                v[k] = k == 3 ? 4.0f : 3.0f + 2.0f * static_cast<float>(std::sin(0.003 * i));
                if (i >= EDGES && k != 3) {
                    const int edge = (i + static_cast<int>(k)) % 4;
                    if (edge == 0) v[k] = -12.0f;
                    if (edge == 1) v[k] = 0.0f;
                    if (edge == 2) x[k] = (k % 2 ? -40.0f : 40.0f);
                }
                if (i >= NAN_FROM && k == 0) x[k] = std::numeric_limits<float>::quiet_NaN();
            }
            update_chambers(group, n, x, v, r);
            for (size_t k = 0; k < n; ++k)
                ASSERT_EQ(std::bit_cast<uint32_t>(r[k]), std::bit_cast<uint32_t>(alone[k].update(x[k], v[k])))
                    << "group of " << n << " chamber " << k << " sample " << i;
        }
        EXPECT_TRUE(std::isnan(together[0].resistance));
        if (n >= 2) {
            EXPECT_FALSE(std::isnan(together[1].resistance)) << "NaN crossed into another lane";
        }
    }
}

TEST(Capsules, RestCompensatedBaseResistances) {
    auto compensated = [](double r_nom, double v) {
        return r_nom / (std::pow(1.0 + 0.94 * v * v / r_nom, -0.43) * chamber_field(float(v)));
    };
    struct Case {
        uint8_t capsule;
        float a, b;
        double expect;
    };
    const Case cases[] = {
        {1, 2.0f, 0.0f, compensated(63.0, 20.5 * 63.0 / 576.0)},  // F1 at the chain's shapes
        {1, 5.0f, -100.0f, compensated(72.0 * 39.0 / 28.0, 20.5 * (72.0 * 39.0 / 28.0) / (513.0 + 72.0 * 39.0 / 28.0))},
        {8, 2.0f, 0.0f, compensated(50.0, 2.8)},                  // MK-16: 50 ohms at 2.8 V
        {8, 2.0f, 180.0f, compensated(75.0, 0.056 * 75.0)},
        {6, 2.0f, 0.0f, compensated(107.0, 4.28)},
        {7, 2.0f, 0.0f, compensated(60.0, 2.4)},
        {5, 2.0f, 0.0f, 112.573265},
        {12, 2.0f, 0.0f, 111.0},  // out of range reads as "T1"
    };
    for (const Case& c : cases)
        EXPECT_NEAR(capsule_base_resistance(c.capsule, c.a, c.b), c.expect, 1e-4 * c.expect) << int(c.capsule);
}

}  // namespace
}  // namespace solka
