#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compressor/compressor_circuits.h"
#include "compressor/fast/lanes.h"
#include "compressor/opto_compressor.h"
#include "test_signals.h"

namespace solka {
namespace {

constexpr double FS = 48000.0;

CompressorSettings knobs(double gain = 2, double ratio = 6.5, double thr = 5, double time = 3, int cell = 0,
                         bool lmem = true) {
    return compressor_settings_from_knobs(gain, ratio, thr, time, cell, lmem);
}

// The GAIN pot as the chain glides it after a knob move: every sample, from
// the resistance of GAIN `from` to that of GAIN `to` over `samples`; the
// resistance at sample i of the glide.
double pot_glide(double from, double to, size_t i, size_t samples) {
    const double t = std::fmin(static_cast<double>(i) / static_cast<double>(samples), 1.0);
    return knobs(from).gain_r + (knobs(to).gain_r - knobs(from).gain_r) * t;
}

TEST(OptoCompressor, SettingsLandOnTheirElements) {
    struct Case {
        double gain, thr, time;
        double gain_pot, thr_upper, thr_lower, release;
    };
    const Case cases[] = {
        {0, 0, 0, 1.0, 50000.0, 1.0, 220000.0},
        {2, 5, 3, (std::pow(81.0, 0.2) - 1) / 80 * 1e6, 25000.0, 25000.0, 220000.0 * std::pow(100.0, 0.3)},
        {10, 10, 10, 1e6, 1.0, 50000.0, 22e6},
    };
    OptoCompressor comp(FS, knobs());
    for (const Case& c : cases) {
        comp.set_settings(knobs(c.gain, 6.5, c.thr, c.time));
        EXPECT_NEAR(comp.audio.var_r[AUDIO_GAIN_POT], c.gain_pot, 1e-6);
        EXPECT_NEAR(comp.side.var_r[2], c.thr_upper, 1e-9);
        EXPECT_NEAR(comp.side.var_r[3], c.thr_lower, 1e-9);
        EXPECT_NEAR(comp.side.var_r[7], c.release, 1e-6 * c.release);
        EXPECT_EQ(comp.side.var_c[0], 1e-7);
        EXPECT_EQ(comp.side.var_r[1], 100000.0);
        EXPECT_EQ(comp.side.var_c[1], 4.7e-7);
        EXPECT_EQ(comp.audio.var_r[AUDIO_INPUT_R], 220000.0);
    }
    comp.set_gain_pot(0.0);
    EXPECT_EQ(comp.audio.var_r[AUDIO_GAIN_POT], 1.0);
}

TEST(OptoCompressor, SilenceStaysAtTheOperatingPoint) {
    OptoCompressor comp(FS, knobs());
    const double light = comp.photocell.light;
    const double r = comp.resistance();
    const double m = comp.photocell.memory;
    EXPECT_EQ(m, comp.photocell.memory_ref);
    double y_max = 0.0;
    for (int i = 0; i < 10 * 48000; ++i) y_max = std::max(y_max, std::fabs(comp.process(0.0, 0.0)));
    EXPECT_NEAR(comp.photocell.light, light, 1e-9 * light);
    EXPECT_NEAR(comp.resistance(), r, 1e-9 * r);
    EXPECT_NEAR(comp.photocell.memory, comp.photocell.memory_ref, 1e-12);
    EXPECT_LT(y_max, 1e-9);
    EXPECT_EQ(comp.audio.forced + comp.side.forced, 0u);
}

TEST(OptoCompressor, LouderInputIsCompressed) {
    // Settled output peak for two input levels 20 dB apart.
    auto settled_peak = [](double level) {
        OptoCompressor comp(FS, knobs(2, 6.5, 5, 0));
        double peak = 0.0;
        for (size_t i = 0; i < 48000; ++i) {
            const double u = test::burst(FS, i, 1000.0, level, 0.0, 1.0);
            const double y = comp.process(u, comp.side_drive(u, SideDriveMode::feed_forward));
            if (i >= 40000) peak = std::max(peak, std::fabs(y));
        }
        return std::pair{peak, comp.resistance()};
    };
    const auto [quiet, r_quiet] = settled_peak(0.3);
    const auto [loud, r_loud] = settled_peak(3.0);
    EXPECT_GT(quiet, 0.0);
    EXPECT_LT(r_loud, 0.5 * r_quiet);
    EXPECT_LT(loud / quiet, 10.0 * 0.7);  // at least 3 dB of compression over 20 dB
    EXPECT_GT(loud, quiet);
}

TEST(OptoCompressor, FeedbackDriveWeightsByTransmission) {
    OptoCompressor comp(FS, knobs());
    comp.photocell.resistance = 0.2 * comp.r_ref();
    const double g = comp.relative_transmission();
    ASSERT_LT(g, 1.0);
    EXPECT_DOUBLE_EQ(comp.side_drive(2.0, SideDriveMode::feed_forward), 2.0);
    EXPECT_DOUBLE_EQ(comp.side_drive(2.0, SideDriveMode::feedback), 2.0 * g);
    comp.set_settings(knobs(2, 0));
    EXPECT_DOUBLE_EQ(comp.side_drive(2.0, SideDriveMode::feedback), 2.0 * g * g);
    comp.set_settings(knobs(2, 10));
    EXPECT_DOUBLE_EQ(comp.side_drive(2.0, SideDriveMode::feedback), 2.0);
}

// Both channels' drives at once give each channel's own, for the exponents
// that have an exact form and for those that need a power, over the whole
// range of transmission, down to none at all.
TEST(OptoCompressor, DrivePairMatchesEachChannelAlone) {
    const double ratios[] = {0.0, 2.0, 6.5, 8.0, 10.0};  // exponents 2, 1.69, 1, 0.57, 0
    const SideDriveMode modes[][2] = {{SideDriveMode::feedback, SideDriveMode::feedback},
                                      {SideDriveMode::feedback, SideDriveMode::feed_forward},
                                      {SideDriveMode::feed_forward, SideDriveMode::feedback}};
    OptoCompressor left(FS, knobs()), right(FS, knobs());
    for (double ratio_l : ratios) {
        for (double ratio_r : ratios) {
            left.set_settings(knobs(2, ratio_l));
            right.set_settings(knobs(2, ratio_r));
            for (const auto& mode : modes) {
                for (double rel : {4.0, 1.0, 0.3, 0.01, 1e-4, 0.0}) {
                    left.photocell.resistance = rel * left.r_ref();
                    right.photocell.resistance = 0.5 * rel * right.r_ref();
                    const double u[2] = {1.5, -0.7};
                    double d[2];
                    OptoCompressor::side_drive_pair(left, right, u, mode, d);
                    const double alone[2] = {left.side_drive(u[0], mode[0]), right.side_drive(u[1], mode[1])};
                    for (int c = 0; c < 2; ++c)
                        EXPECT_NEAR(d[c], alone[c], 1e-12 * std::fabs(u[c]))
                            << "ratios " << ratio_l << ", " << ratio_r << " transmission " << rel << " lane " << c;
                }
            }
        }
    }
}

TEST(OptoCompressor, CellChangeDoesNotJumpTheAttenuation) {
    OptoCompressor comp(FS, knobs());
    for (size_t i = 0; i < 9600; ++i) {
        const double u = test::burst(FS, i, 1000.0, 4.0, 0.0, 1.0);
        comp.process(u, u);
    }
    const double ratio = comp.resistance() / OPTO_CELLS[0].r_series;
    comp.set_settings(knobs(2, 6.5, 5, 3, 3));
    EXPECT_NEAR(comp.resistance() / OPTO_CELLS[3].r_series, ratio, 1e-9 * ratio);
    EXPECT_EQ(comp.audio.var_r[AUDIO_PHOTOCELL], comp.resistance());
    EXPECT_EQ(comp.audio.var_r[AUDIO_INPUT_R], OPTO_CELLS[3].r_series);
    EXPECT_EQ(comp.side.var_r[4], OPTO_CELLS[3].drive_series);
    EXPECT_EQ(comp.side.var_r[6], OPTO_CELLS[3].drive_shunt);
}

TEST(OptoCompressor, ResetResettlesButKeepsTheMemory) {
    OptoCompressor comp(FS, knobs());
    const double r0 = comp.resistance();
    const double v_led = comp.side.v(SIDE_LED_NODE);
    for (size_t i = 0; i < 24000; ++i) {
        const double u = test::burst(FS, i, 1000.0, 6.0, 0.0, 1.0);
        comp.process(u, u);
    }
    ASSERT_LT(comp.resistance(), 0.5 * r0);
    const double m = comp.photocell.memory;
    ASSERT_NE(m, comp.photocell.memory_ref);
    EXPECT_TRUE(comp.reset());
    EXPECT_NEAR(comp.side.v(SIDE_LED_NODE), v_led, 1e-9);
    EXPECT_EQ(comp.photocell.memory, m);
    EXPECT_EQ(comp.audio.first_step, true);
}

TEST(OptoCompressor, HardInputStaysFinite) {
    OptoCompressor comp(FS, knobs(10, 10, 10, 0));
    uint64_t samples = 0;
    bool finite = true;
    auto run = [&](double u) {
        const double y = comp.process(u, comp.side_drive(u, SideDriveMode::feedback));
        finite = finite && std::isfinite(y) && std::isfinite(comp.resistance());
        ++samples;
    };
    for (int rep = 0; rep < 4; ++rep)
        for (double level : {100.0, -100.0, 0.0})
            for (int i = 0; i < 2400; ++i) run(level);
    for (int i = 0; i < 24000; ++i) run(i % 2 == 0 ? 50.0 : -50.0);                 // Nyquist square
    for (int i = 0; i < 24000; ++i) run(((i * 40) / 48) % 2 == 0 ? 50.0 : -50.0);  // 20 kHz square
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) run(bad);
    EXPECT_TRUE(finite);
    const uint64_t forced = comp.audio.forced + comp.side.forced;
    RecordProperty("forced_substeps", std::to_string(forced));
    EXPECT_LT(forced, samples / 100) << forced << " forced sub-steps in " << samples << " samples";
}

TEST(OptoCompressor, MusicRarelyForcesSubSteps) {
    const auto music = test::music_like(FS, 4.0, 8.0);
    OptoCompressor comp(FS, knobs(2, 6.5, 7, 3));
    const uint64_t a0 = comp.audio.iterations, s0 = comp.side.iterations;
    for (double u : music) comp.process(u, comp.side_drive(u, SideDriveMode::feedback));
    EXPECT_EQ(comp.audio.forced + comp.side.forced, 0u);
    const double n = static_cast<double>(music.size());
    const double audio_iter = (comp.audio.iterations - a0) / n;
    const double side_iter = (comp.side.iterations - s0) / n;
    RecordProperty("audio_iterations_per_sample", std::to_string(audio_iter));
    RecordProperty("side_iterations_per_sample", std::to_string(side_iter));
    EXPECT_LT(audio_iter, 3.0);
    EXPECT_LT(side_iter, 4.0);
    EXPECT_LT(comp.resistance(), comp.r_ref());  // compression engaged
}

}  // namespace
}  // namespace solka

namespace solka {
namespace {

// The reduced solve with its vectorised device laws is kept only while its
// output stays within a millionth of the peak of the plain formulation: the
// full nodal system with the library's exp and log, factorised every iteration.
// The GAIN pot glides for a tenth of a second (a new linear part every
// sample), then a knob move changes both circuits at once.
TEST(OptoCompressor, FastFormulationTracksThePlainOne) {
    const auto music = test::music_like(FS, 1.5, 8.0);
    const CompressorSettings s = knobs(2, 6.5, 7, 3);
    OptoCompressor fast(FS, s);
    OptoCompressor plain(FS, s);
    plain.audio.method = SolveMethod::full;
    plain.side.method = SolveMethod::full;
    ASSERT_TRUE(plain.reset());
    ASSERT_TRUE(fast.reset());
    double peak = 0.0, worst = 0.0;
    const size_t glide = music.size() / 4;
    for (size_t i = 0; i < music.size(); ++i) {
        if (i >= glide && i < glide + 4800) {
            fast.set_gain_pot(pot_glide(2, 5, i - glide, 4800));
            plain.set_gain_pot(pot_glide(2, 5, i - glide, 4800));
        }
        if (i == music.size() / 2) {  // a knob move half way
            fast.set_settings(knobs(4, 3, 8, 1));
            plain.set_settings(knobs(4, 3, 8, 1));
        }
        const double u = music[i];
        const double yp = plain.process(u, plain.side_drive(u, SideDriveMode::feedback));
        const double yf = fast.process(u, fast.side_drive(u, SideDriveMode::feedback));
        peak = std::max(peak, std::fabs(yp));
        worst = std::max(worst, std::fabs(yf - yp));
    }
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.3g", worst / peak);
    RecordProperty("worst_over_peak", ratio);
    EXPECT_GT(peak, 0.5);
    EXPECT_LE(worst, 1e-6 * peak) << "worst " << worst << " peak " << peak;
}

}  // namespace
}  // namespace solka

namespace solka {
namespace {

// Two channels stepped together in the lanes of one register give what each
// channel gives alone, through everything that takes a lane out of the pair:
// different signals, a knob move on one channel only, steps hard enough to
// need sub-steps, and non-finite samples; and through GAIN pot glides that
// give one lane, both or the other a new linear part every sample, one of
// them across the sub-steps.
TEST(OptoCompressor, ChannelPairMatchesEachChannelAlone) {
    const auto music = test::music_like(FS, 0.6, 8.0);
    const CompressorSettings s = knobs(2, 6.5, 7, 3);
    OptoCompressor left(FS, s), right(FS, s), left_alone(FS, s), right_alone(FS, s);
    double peak = 0.0, worst = 0.0;
    for (size_t i = 0; i < music.size(); ++i) {
        if (i == music.size() / 3) {  // the right channel alone gets a new setting
            right.set_settings(knobs(4, 3, 8, 1));
            right_alone.set_settings(knobs(4, 3, 8, 1));
        }
        if (i >= 4000 && i < 7000) {
            left.set_gain_pot(pot_glide(2, 6, i - 4000, 3000));
            left_alone.set_gain_pot(pot_glide(2, 6, i - 4000, 3000));
        }
        if ((i >= 5500 && i < 8500) || (i >= 19900 && i < 20200)) {
            const double r = i < 8500 ? pot_glide(2, 1, i - 5500, 3000) : pot_glide(4, 3, i - 19900, 300);
            right.set_gain_pot(r);
            right_alone.set_gain_pot(r);
        }
        double ul = music[i];
        double ur = 0.7 * music[(i * 7) % music.size()];
        if (i >= 20000 && i < 20040) ur = (i / 2) % 2 ? 3000.0 : -3000.0;  // steps that need sub-steps
        if (i == 25000) ul = std::nan("");
        if (i == 25001) ur = INFINITY;
        const double u[2] = {ul, ur};
        const double d[2] = {left.side_drive(ul, SideDriveMode::feedback),
                             right.side_drive(ur, SideDriveMode::feed_forward)};
        double y[2];
        OptoCompressor::process_pair(left, right, u, d, y);
        const double yl = left_alone.process(ul, left_alone.side_drive(ul, SideDriveMode::feedback));
        const double yr = right_alone.process(ur, right_alone.side_drive(ur, SideDriveMode::feed_forward));
        ASSERT_TRUE(std::isfinite(y[0]) && std::isfinite(y[1])) << "sample " << i;
        peak = std::max({peak, std::fabs(yl), std::fabs(yr)});
        worst = std::max({worst, std::fabs(y[0] - yl), std::fabs(y[1] - yr)});
    }
    // The steps took the right lane out of the pair, and left the left one in.
    EXPECT_GT(right.audio.retries + right.side.retries, 0u);
    EXPECT_EQ(right.audio.retries + right.side.retries, right_alone.audio.retries + right_alone.side.retries);
    EXPECT_EQ(left.audio.retries + left.side.retries, left_alone.audio.retries + left_alone.side.retries);
    EXPECT_GT(peak, 0.5);
    EXPECT_LE(worst, 1e-9 * peak) << "worst " << worst << " peak " << peak;
    // Iteration counts stay those of the channels alone, give or take the
    // attempts a dropped lane made before stepping alone.
    const double pair_its = static_cast<double>(left.audio.iterations + left.side.iterations);
    const double alone_its = static_cast<double>(left_alone.audio.iterations + left_alone.side.iterations);
    EXPECT_NEAR(pair_its / alone_its, 1.0, 0.02);
}

}  // namespace
}  // namespace solka

namespace solka {
namespace {

// Every count the circuits keep, audio and side chain.
std::vector<uint64_t> counts(const OptoCompressor& c) {
    std::vector<uint64_t> v;
    for (const TubeCircuit* k : {&c.audio, &c.side})
        v.insert(v.end(), {k->iterations, k->factorisations, k->retries, k->refactorisations, k->forced,
                           k->pivot_fallbacks});
    return v;
}

// Music through two tables of steps, one channel and a pair, with a knob
// move and steps hard enough to drop a lane and need sub-steps. Tables that
// round alike (both fused or neither) give the same numbers to the bit and
// the same counts; a fused one against an unfused one stays within
// `fused_bound` of the peak.
void expect_same_numbers(const TubeSteps* base, const TubeSteps* other, double fused_bound = 1e-9) {
    const auto music = test::music_like(FS, 0.5, 8.0);
    const CompressorSettings s = knobs(2, 6.5, 7, 3);
    OptoCompressor one_base(FS, s), one_other(FS, s);
    OptoCompressor left_base(FS, s), right_base(FS, s), left_other(FS, s), right_other(FS, s);
    one_base.steps = left_base.steps = base;
    one_other.steps = left_other.steps = other;
    size_t differ = 0;
    double peak = 0.0, worst = 0.0;
    for (size_t i = 0; i < music.size(); ++i) {
        if (i == music.size() / 3)
            for (OptoCompressor* c : {&one_base, &one_other, &right_base, &right_other})
                c->set_settings(knobs(4, 3, 8, 1));
        double u = music[i], ur = 0.7 * music[(i * 5) % music.size()];
        if (i >= 12000 && i < 12040) ur = u = (i / 2) % 2 ? 3000.0 : -3000.0;
        const double yb = one_base.process(u, one_base.side_drive(u, SideDriveMode::feedback));
        const double yo = one_other.process(u, one_other.side_drive(u, SideDriveMode::feedback));
        const double uu[2] = {u, ur};
        const double db[2] = {left_base.side_drive(u, SideDriveMode::feedback), ur};
        const double dw[2] = {left_other.side_drive(u, SideDriveMode::feedback), ur};
        double pb[2], pw[2];
        OptoCompressor::process_pair(left_base, right_base, uu, db, pb);
        OptoCompressor::process_pair(left_other, right_other, uu, dw, pw);
        differ += (yb != yo) + (pb[0] != pw[0]) + (pb[1] != pw[1]);
        peak = std::max({peak, std::fabs(yb), std::fabs(pb[0]), std::fabs(pb[1])});
        worst = std::max({worst, std::fabs(yb - yo), std::fabs(pb[0] - pw[0]), std::fabs(pb[1] - pw[1])});
    }
    EXPECT_GT(one_base.audio.retries + one_base.side.retries, 0u);  // a lane was dropped
    EXPECT_GT(right_base.audio.retries + right_base.side.retries, 0u);
    if (base->fused != other->fused) {
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.3g", worst / peak);
        ::testing::Test::RecordProperty("fused_worst_over_peak", ratio);
        EXPECT_LE(worst, fused_bound * peak) << "worst " << worst << " peak " << peak;
        return;
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(counts(one_base), counts(one_other));
    EXPECT_EQ(counts(left_base), counts(left_other));
    EXPECT_EQ(counts(right_base), counts(right_other));
}

// The steps built for every feature level compute what the program's own
// build computes, for one channel and for a pair: to the bit where both
// round alike, within rounding where one fuses its multiply-adds. Which one
// a processor picks must never change the sound; the fused builds (v3, v4)
// agree with each other to the bit.
TEST(OptoCompressor, EveryBuildOfTheStepsGivesTheSameNumbers) {
    const TubeSteps* base = &tube_steps_native();
    const TubeSteps* best = base;
    const TubeSteps* first_fused = base->fused ? base : nullptr;
    int others = 0;
    for (int level = 1; level <= 4; ++level) {
        const TubeSteps* wide = tube_steps_at_level(level);
        if (wide == nullptr || wide == base) continue;
        ++others;
        best = wide;
        SCOPED_TRACE("level " + std::to_string(level));
        expect_same_numbers(base, wide);
        if (wide->fused && first_fused == nullptr) first_fused = wide;
        else if (wide->fused && first_fused != base) expect_same_numbers(first_fused, wide);
    }
    EXPECT_EQ(&tube_steps(), best);  // the best one is taken
    if (others == 0) GTEST_SKIP() << "no other steps on this build or processor";
}

// Level `level`'s audio step, then its side step.
template <int level, bool pair>
void steps_apart(TubeCircuit* const audio[], const double ua[], TubeLaneCache* audio_cache, TubeCircuit* const side[],
                 const double us[], TubeLaneCache* side_cache) {
    const TubeSteps& t = *tube_steps_at_level(level);
    (pair ? t.audio_pair : t.audio_one)(audio, ua, audio_cache);
    (pair ? t.side_pair : t.side_one)(side, us, side_cache);
}

// Both circuits stepped together give what they give one after the other,
// in every build.
TEST(OptoCompressor, JointStepsGiveWhatTheStepsApartGive) {
    constexpr TubeSteps::JointStep apart[4][2] = {{steps_apart<1, false>, steps_apart<1, true>},
                                                  {steps_apart<2, false>, steps_apart<2, true>},
                                                  {steps_apart<3, false>, steps_apart<3, true>},
                                                  {steps_apart<4, false>, steps_apart<4, true>}};
    int levels = 0;
    for (int level = 1; level <= 4; ++level) {
        const TubeSteps* joint = tube_steps_at_level(level);
        if (joint == nullptr) continue;
        ++levels;
        TubeSteps separate = *joint;
        separate.joint_one = apart[level - 1][0];
        separate.joint_pair = apart[level - 1][1];
        SCOPED_TRACE("level " + std::to_string(level));
        expect_same_numbers(joint, &separate);
    }
    EXPECT_GT(levels, 0);
}

// A build for a fixed feature level (the loader's builds) runs the widest
// steps its level allows.
TEST(OptoCompressor, TheProgramsOwnStepsAreOfItsFeatureLevel) {
#if defined(__AVX512F__)
    EXPECT_EQ(tube_steps_native().level, 4);
#elif defined(__AVX2__)
    EXPECT_EQ(tube_steps_native().level, 3);
#else
    EXPECT_LE(tube_steps_native().level, 2);
#endif
    EXPECT_GE(tube_steps().level, tube_steps_native().level);
}

// Two channels' arrays into lanes and back, a row at a time, for every
// length up to two rows and a tail: each value lands in its own lane and
// place, and nothing past the length is read into a lane or written.
TEST(OptoCompressor, RowMovesKeepEachValueInItsLane) {
    using Ln = lane_detail::Lanes<2>;
    kernel_detail::unroll<1, 10>([]<int N>() {
        SCOPED_TRACE("length " + std::to_string(N));
        double a[12], b[12];
        for (int i = 0; i < 12; ++i) a[i] = 1.0 + i, b[i] = -1.0 - i;
        const double* src[2] = {a, b};
        Ln::T v[12];
        for (Ln::T& w : v) w = Ln::T{99.0, 99.0};
        Ln::join<N>(src, v);
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(v[i][0], i < N ? a[i] : 99.0) << i;
            EXPECT_EQ(v[i][1], i < N ? b[i] : 99.0) << i;
        }
        double out[2][12];
        for (double* o : out) std::fill(o, o + 12, 99.0);
        Ln::split<N>(v, [&](int i, auto w0, auto w1) {
            std::memcpy(out[0] + i, &w0, sizeof w0);
            std::memcpy(out[1] + i, &w1, sizeof w1);
        });
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(out[0][i], i < N ? a[i] : 99.0) << i;
            EXPECT_EQ(out[1][i], i < N ? b[i] : 99.0) << i;
        }
    });
}

}  // namespace
}  // namespace solka
