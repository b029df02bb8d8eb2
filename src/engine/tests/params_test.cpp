/*
 * Checks the parameter table, the PluginParams store and the conversion between values and text.
 * One index selects a row of param_infos and is also what set, get, value_to_text and
 * text_to_value take, so the row order matters throughout. Numbers going in through set or through
 * text are held to the same limits and precision, which is why both tests pass their expected
 * values through as_kept. Two tests run a writer thread against a reading main thread; they share
 * the store and a stop flag, which must be set before the join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <thread>

#include "engine/params.h"

namespace solka {
namespace {

TEST(Params, IdsNumbersAndOrder) {
    struct Case {
        const char* id;
        uint32_t number;
    };
    // Rows follow the order of param_infos, because the index i reads both tables; a parameter
    // added or moved there needs the same edit here. Each number must match both the stored
    // param_id and what param_id_from_text derives from the id.
    constexpr Case CASES[] = {
        {"input", 100358090}, {"caps", 3046113},  {"feed", 3138974},      {"trim", 3568674}, {"micgain", 1054307910},
        {"thr", 114814},      {"ratio", 108285963}, {"time", 3560141},    {"gain", 3165055}, {"mix", 108124},
        {"opto", 3418140},    {"ref", 112787},    {"fb", 3260},           {"ext", 100897},   {"os", 3556},
        {"link", 3321850},    {"lmem", 3325417},  {"power", 106858757},
    };
    std::set<uint32_t> seen;
    for (size_t i = 0; i < PARAM_COUNT; ++i) {
        const ParamInfo& p = param_infos()[i];
        EXPECT_STREQ(p.id, CASES[i].id);
        EXPECT_EQ(p.param_id, CASES[i].number) << p.id;
        EXPECT_EQ(param_id_from_text(p.id), CASES[i].number);
        EXPECT_EQ(param_index_from_id(p.id), i);
        EXPECT_EQ(param_index_from_param_id(p.param_id), i);
        seen.insert(p.param_id);
    }
    // The set drops duplicates, so the sizes match only when no two parameters share a number.
    EXPECT_EQ(seen.size(), PARAM_COUNT);
    EXPECT_FALSE(param_index_from_id("Input"));
    EXPECT_FALSE(param_index_from_param_id(0));
    EXPECT_EQ(PLUGIN_CLAP_ID.size(), 22u);
}

TEST(Params, DefaultsAndEnumerations) {
    PluginParams p;
    for (size_t i = 0; i < PARAM_COUNT; ++i) EXPECT_EQ(p.get(i), param_infos()[i].def) << param_infos()[i].id;
    EXPECT_EQ(p.capsule(), CapsuleType::fe56001);
    EXPECT_STREQ(CAPSULE_VARIANTS[5].name, "4 FE 560 01");
    EXPECT_EQ(p.feed(), SupplyFeed::v60);
    EXPECT_STREQ(SUPPLY_VARIANTS[4].name, "60 V / 40 mA");
    EXPECT_EQ(p.opto(), OptoCell::vtl5c3);
    EXPECT_EQ(p.get(param::mix), double(0.785f)) << "defaults are the floats a saved state keeps";
    EXPECT_TRUE(p.get_bool(param::fb));
    EXPECT_FALSE(p.get_bool(param::ext));
    EXPECT_EQ(p.get_int(param::os), 1);
    EXPECT_EQ(p.editor_state(), (EditorState{1304, 398}));
}

// Float parameters keep the single-precision value a saved state writes, so
// what a host sets is what it reads back after a save and load.
double as_kept(size_t index, double v) {
    // Expected values need the same narrowing: a literal such as 4.1 is a different number as a
    // float, and an exact comparison with the double would fail.
    return param_infos()[index].kind == ParamKind::float_linear ? double(static_cast<float>(v)) : v;
}

TEST(Params, SetClampsRoundsToStepAndKeepsTheSavedFloat) {
    struct Case {
        size_t index;
        double in, out;
    };
    // Input goes in steps of 0.1, so 4.04 falls to 4.0 and 4.06 rises to 4.1; ref takes 7.3 to
    // 7.5. Trim keeps 0.55555 to float precision, yet 0.9 still stops at 0.6. Infinity ends at the
    // upper limit of thr, 10.
    const Case CASES[] = {
        {param::input, 30.0, 24.0},   {param::input, -99.0, -24.0}, {param::input, 4.04, 4.0},
        {param::input, 4.06, 4.1},    {param::ref, 7.3, 7.5},       {param::ref, 1.0, 4.0},
        {param::trim, 0.55555, 0.55555}, {param::trim, 0.9, 0.6},   {param::mix, 0.1234, 0.1234},
        {param::trim, 0.034347249843953785, 0.03434725105762482},
        {param::caps, 12.0, 9.0},     {param::caps, 2.4, 2.0},      {param::os, -1.0, 0.0},
        {param::os, 7.0, 2.0},        {param::fb, 0.2, 0.0},        {param::thr, INFINITY, 10.0},
        {param::mix, -0.0, 0.0},      {param::input, -0.01, 0.0},
    };
    for (const Case& c : CASES) {
        // A fresh store for each row, so a set that did nothing would show the default and not the
        // result of an earlier row.
        PluginParams p;
        p.set(c.index, c.in);
        const double got = p.get(c.index);
        EXPECT_EQ(got, as_kept(c.index, c.out)) << param_infos()[c.index].id << " <- " << c.in;
        // -0.0 == 0.0 is true, so the comparison above lets a negative zero through; only the sign
        // bit tells them apart.
        EXPECT_FALSE(std::signbit(got) && got == 0.0) << "no -0: " << param_infos()[c.index].id;
        EXPECT_LE(got, param_infos()[c.index].max);
        EXPECT_GE(got, param_infos()[c.index].min);
    }
    PluginParams p;
    p.set(param::thr, NAN);  // a NaN must not stick in the chain's input
    EXPECT_EQ(p.get(param::thr), 5.0);
    // Limits must be exact floats, or a clamped value could leave the range when narrowed: 0.6f is
    // slightly above the double 0.6, so a maximum of plain 0.6 would fail the EXPECT_LE above.
    for (const ParamInfo& info : param_infos())
        for (double v : {info.min, info.max, info.def}) EXPECT_EQ(v, double(static_cast<float>(v))) << info.id;
}

// A whole set reaches a reader all at once: each snapshot is one set or the other.
TEST(Params, SnapshotNeverMixesTwoWholeSets) {
    PluginParams p;
    std::array<double, PARAM_COUNT> low, high;
    for (size_t i = 0; i < PARAM_COUNT; ++i) {
        low[i] = param_infos()[i].min;
        high[i] = param_infos()[i].max;
    }
    // Must come before the writer starts: a snapshot of the defaults would match neither low nor
    // high and be reported as a mix.
    p.set_all(low);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Now and then a pause, as state loads come: a reader must also get whole sets.
        for (uint32_t k = 0; !stop.load(); ++k) {
            p.set_all(k % 2 ? low : high);
            if (k % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    int taken = 0;
    for (int k = 0; k < 2000000; ++k) {
        ParamSnapshot s;
        // A failed attempt delivers no set to judge, so it is skipped; the count of successes at
        // the end keeps the test from passing without a single comparison.
        if (!p.try_snapshot(s)) continue;
        ++taken;
        if (s.values != low && s.values != high) {
            ADD_FAILURE() << "a snapshot mixing two sets";
            // Leaves the loop, not the test: the writer must still be stopped and joined, since
            // destroying a joinable std::thread terminates the program.
            break;
        }
    }
    stop = true;
    writer.join();
    EXPECT_GT(taken, 0);
    EXPECT_EQ(p.snapshot().values.size(), PARAM_COUNT);
}

TEST(Params, ValueToText) {
    struct Case {
        size_t index;
        double plain;
        const char* with_unit;
        const char* without;
    };
    // Mix is stored as a fraction and shown in percent, so 0.5 reads "50 %". Ref drops a zero
    // decimal but keeps 16.5, and an os index outside the list shows the nearest end: -3 gives
    // OFF, 5 gives 4x.
    const Case CASES[] = {
        {param::input, 4.0, "4.0 dB", "4.0"},
        {param::input, -0.04, "0.0 dB", "0.0"},  // no "-0.0"
        {param::input, -12.3, "-12.3 dB", "-12.3"},
        {param::trim, 0.5, "0.50", "0.50"},
        {param::micgain, 15.0, "15.0 dB", "15.0"},
        {param::mix, 0.5, "50 %", "50"},
        {param::mix, 0.0, "0 %", "0"},
        {param::ref, 16.0, "16 dBu", "16"},
        {param::ref, 16.5, "16.5 dBu", "16.5"},
        {param::os, 0.0, "OFF", "OFF"},
        {param::os, 1.0, "2x", "2x"},
        {param::os, 2.0, "4x", "4x"},
        {param::os, -3.0, "OFF", "OFF"},
        {param::os, 5.0, "4x", "4x"},
        {param::caps, 8.0, "MK-16", "MK-16"},
        {param::feed, 0.0, "5.1 V / 560 \u03a9", "5.1 V / 560 \u03a9"},
        {param::opto, 7.0, "LT 2001", "LT 2001"},
        {param::fb, 1.0, "On", "On"},
        {param::power, 0.0, "Off", "Off"},
    };
    for (const Case& c : CASES) {
        EXPECT_EQ(value_to_text(c.index, c.plain, true), c.with_unit) << param_infos()[c.index].id;
        EXPECT_EQ(value_to_text(c.index, c.plain, false), c.without) << param_infos()[c.index].id;
    }
    // The default mix is a tie at 78.5; either neighbour is the formatter's right.
    std::string mix = value_to_text(param::mix, 0.785, true);
    EXPECT_TRUE(mix == "78 %" || mix == "79 %") << mix;
}

TEST(Params, TextToValue) {
    struct Case {
        size_t index;
        const char* text;
        std::optional<double> value;
    };
    // Text for os names the factor, not the index: "1" gives 0, "2" gives 1 and "4X" gives 2,
    // while "3x" is refused. Mix is read in percent, so "250" becomes 2.5 and clamps to 1. A
    // finite number out of range clamps, but "1e999" overflows and yields no value.
    const Case CASES[] = {
        {param::os, "OFF", 0.0},      {param::os, " off ", 0.0},   {param::os, "1", 0.0},
        {param::os, "1x", 0.0},       {param::os, "2", 1.0},       {param::os, "2x", 1.0},
        {param::os, "2X", 1.0},       {param::os, "2xx", 1.0},     {param::os, " 4X ", 2.0},
        {param::os, "3x", {}},        {param::os, "8x", {}},       {param::os, "x", {}},
        {param::os, "+2", {}},
        {param::mix, "50 %", 0.5},    {param::mix, "50%% ", 0.5},  {param::mix, "78", 0.78},
        {param::mix, "250", 1.0},     {param::mix, "half", {}},    {param::mix, "%", {}},
        {param::mix, "+-50 %", {}},   {param::input, "4.5 dB", 4.5},
        {param::input, " -3 ", -3.0}, {param::input, "+2.0dB", 2.0}, {param::input, "100", 24.0},
        {param::input, "4.04", 4.0},  {param::input, "abc", {}},   {param::input, "", {}},
        {param::input, "-0", 0.0},    {param::input, ".5", 0.5},   {param::input, "1e1", 10.0},
        // One sign at most, a number after it, and finite.
        {param::input, "+-3", {}},    {param::input, "++3", {}},   {param::input, "-+3", {}},
        {param::input, "--3", {}},    {param::input, "+", {}},     {param::input, "-", {}},
        {param::input, "+ 3", {}},    {param::input, ".", {}},     {param::input, "3-", {}},
        {param::input, "nan", {}},    {param::input, "inf", {}},   {param::input, "+inf", {}},
        {param::input, "-infinity", {}}, {param::input, "1e999", {}}, {param::input, "0x10", {}},
        {param::input, "4,5", {}},    {param::input, "4.5 dB dB", {}},
        {param::ref, "16 dBu", 16.0}, {param::trim, "0.25", 0.25},
        {param::caps, "MK-16", 8.0},  {param::caps, "mk16", 8.0},  {param::caps, "MK16", {}},
        {param::feed, "25 mA constant current", 2.0}, {param::fb, "ON", 1.0}, {param::fb, "false", 0.0},
        {param::fb, "0", 0.0},        {param::link, " True ", 1.0}, {param::lmem, "yes", {}},
    };
    for (const Case& c : CASES) {
        auto v = text_to_value(c.index, c.text);
        // An ASSERT, because the lines below dereference both optionals; going on with an empty
        // expected value would be undefined behaviour.
        ASSERT_EQ(v.has_value(), c.value.has_value()) << param_infos()[c.index].id << " '" << c.text << "'";
        if (v) {
            EXPECT_EQ(*v, as_kept(c.index, *c.value)) << param_infos()[c.index].id << " '" << c.text << "'";
            EXPECT_FALSE(std::signbit(*v) && *v == 0.0) << "no -0: " << param_infos()[c.index].id;
        }
    }
}

// What a host shows must read back to the same value, for every parameter.
TEST(Params, TextRoundTripOverTheRange) {
    for (size_t i = 0; i < PARAM_COUNT; ++i) {
        const ParamInfo& p = param_infos()[i];
        for (int k = 0; k <= 20; ++k) {
            // Takes 21 evenly spaced points with both ends included, then moves each to a value
            // the parameter can hold, since an os of 0.5 has no text of its own.
            double plain = *constrain_plain(i, p.min + (p.max - p.min) * k / 20.0);
            // Mix is shown in whole percents and trim with two decimals, so finer digits are lost
            // in the text: a trim of 0.034 would come back as 0.03 and miss the tolerance.
            if (i == param::mix) plain = std::round(plain * 100.0) / 100.0;
            if (i == param::trim) plain = std::round(plain * 100.0) / 100.0;
            for (bool unit : {true, false}) {
                auto back = text_to_value(i, value_to_text(i, plain, unit));
                ASSERT_TRUE(back) << p.id << " " << value_to_text(i, plain, unit);
                EXPECT_NEAR(*back, plain, 1e-6) << p.id << " " << value_to_text(i, plain, unit);
            }
        }
    }
}

TEST(Params, EditorStateIsReadAsOneUnit) {
    PluginParams p;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Both states are square, so a width from one and a height from the other show up as
        // unequal sides.
        for (uint32_t k = 0; !stop.load(); ++k) p.set_editor_state(k % 2 ? EditorState{100, 100} : EditorState{2000, 2000});
    });
    for (int k = 0; k < 200000; ++k) {
        EditorState s = p.editor_state();
        // The default 1304 x 398 is the one allowed unequal pair, seen when the reader runs before
        // the first write.
        if (s.width != s.height && !(s.width == 1304 && s.height == 398)) {
            ADD_FAILURE() << "torn editor state " << s.width << "x" << s.height;
            break;
        }
    }
    stop = true;
    writer.join();
}

}  // namespace
}  // namespace solka
