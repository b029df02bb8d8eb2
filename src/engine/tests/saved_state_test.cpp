/*
 * Checks that save_state and load_state carry a PluginParams through a blob, which is eight length
 * bytes followed by JSON text. blob_of wraps hand-written JSON in that frame, and values_of takes
 * a snapshot for comparing before and after. A fault in the frame or in the outline of the text
 * fails the whole load, while a fault in one member only skips that member and the load still
 * succeeds. Where a test loads into the same object more than once, later checks build on what
 * earlier loads left there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "engine/saved_state.h"

namespace solka {
namespace {

// The length goes in low byte first, so 300 (0x12c) becomes 2c 01 and six zero bytes. It counts
// the text alone, not the eight bytes before it.
std::vector<uint8_t> blob_of(std::string_view json) {
    std::vector<uint8_t> blob(8 + json.size());
    uint64_t n = json.size();
    for (int b = 0; b < 8; ++b) blob[size_t(b)] = uint8_t(n >> (8 * b));
    std::memcpy(blob.data() + 8, json.data(), json.size());
    return blob;
}

// Reads in index order, so two snapshots can be compared as whole vectors. The editor size is not
// part of a snapshot.
std::vector<double> values_of(const PluginParams& p) {
    std::vector<double> v;
    for (size_t i = 0; i < PARAM_COUNT; ++i) v.push_back(p.get(i));
    return v;
}

TEST(SavedState, DefaultBlobLayout) {
    PluginParams p;
    std::vector<uint8_t> blob = save_state(p);
    // Compared byte for byte, so the alphabetical order of the ids, the kind tag of each value and
    // the spelling of the numbers are all pinned. The editor size is JSON inside a JSON string,
    // hence the escaped quotes.
    const std::string expected =
        R"({"version":"0.23.4","params":{)"
        R"("caps":{"string":"fe56001"},"ext":{"bool":false},"fb":{"bool":true},"feed":{"string":"v60"},)"
        R"("gain":{"f32":2.0},"input":{"f32":4.0},"link":{"bool":true},"lmem":{"bool":true},)"
        R"("micgain":{"f32":15.0},"mix":{"f32":0.785},"opto":{"string":"vtl5c3"},"os":{"i32":1},)"
        R"("power":{"bool":true},"ratio":{"f32":6.5},"ref":{"f32":16.0},"thr":{"f32":5.0},)"
        R"("time":{"f32":3.0},"trim":{"f32":0.5}},)"
        R"("fields":{"editor-state":"{\"size\":[1304,398]}"}})";
    // Must stop the test on a mismatch, because the loop below indexes the first eight bytes.
    ASSERT_EQ(blob.size(), 8 + expected.size());
    uint64_t n = 0;
    for (int b = 0; b < 8; ++b) n |= uint64_t(blob[size_t(b)]) << (8 * b);
    EXPECT_EQ(n, expected.size());
    EXPECT_EQ(std::string(blob.begin() + 8, blob.end()), expected);
}

TEST(SavedState, RandomValuesRoundTripByteIdentical) {
    // A fixed seed, so a failing round comes back on the next run.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        PluginParams a;
        for (size_t i = 0; i < PARAM_COUNT; ++i) {
            const ParamInfo& info = param_infos()[i];
            a.set(i, std::uniform_real_distribution<double>(info.min, info.max)(rng));
        }
        a.set_editor_state({uint32_t(rng() % 5000), uint32_t(rng() % 5000)});
        std::vector<uint8_t> blob = save_state(a);
        PluginParams b;
        ASSERT_TRUE(load_state(blob, b).ok());
        for (size_t i = 0; i < PARAM_COUNT; ++i)  // the values kept are the floats stored
            EXPECT_EQ(b.get(i), a.get(i)) << param_infos()[i].id;
        EXPECT_EQ(b.editor_state(), a.editor_state());
        // Saving the loaded copy must give the same bytes, which also catches a number whose text
        // changes on a second trip.
        EXPECT_EQ(save_state(b), blob);
    }
}

TEST(SavedState, LoadRules) {
    PluginParams p;
    // Differs from the default 5.0, so the check at the end can tell a value that was kept from
    // one reset to its default.
    p.set(param::thr, 7.0);
    const std::string json = R"({"version":"0.1","params":{)"
                             R"("caps":{"string":"mk16"},)"
                             R"("opto":{"i32":3},)"
                             R"("feed":{"string":"v999"},)"
                             R"("mix":{"bool":true},)"
                             R"("gain":{"f32":99},)"
                             R"("input":{"f32":-3.5},)"
                             R"("fb":{"bool":false},)"
                             R"("os":{"i32":2},)"
                             R"("ratio":{"f32":1,"i32":2},)"
                             R"("nosuch":{"f32":1.0}},)"
                             R"("fields":{"other":"x","editor-state":"{\"size\":[800,300]}"}})";
    ASSERT_TRUE(load_state(blob_of(json), p).ok());
    EXPECT_EQ(p.get(param::caps), 8.0);     // by id
    EXPECT_EQ(p.get(param::opto), 3.0);     // an index is accepted too
    EXPECT_EQ(p.get(param::feed), 4.0);     // unknown variant: unchanged
    EXPECT_EQ(p.get(param::mix), double(0.785f));  // wrong kind: skipped
    EXPECT_EQ(p.get(param::gain), 10.0);    // clamped
    EXPECT_EQ(p.get(param::input), -3.5);
    EXPECT_EQ(p.get(param::fb), 0.0);
    EXPECT_EQ(p.get(param::os), 2.0);
    EXPECT_EQ(p.get(param::ratio), 6.5);    // not a typed value: skipped
    EXPECT_EQ(p.get(param::thr), 7.0);      // missing: keeps its current value
    EXPECT_EQ(p.editor_state(), (EditorState{800, 300}));

    // The text has no version member and still loads. The bad editor text does not stop caps from
    // being set.
    PluginParams q;
    q.set_editor_state({640, 480});
    ASSERT_TRUE(load_state(blob_of(R"({"params":{"caps":{"i32":8}},"fields":{"editor-state":"garbage"}})"), q).ok());
    EXPECT_EQ(q.get(param::caps), 8.0);
    EXPECT_EQ(q.editor_state(), (EditorState{640, 480}));  // unreadable size keeps the current one
    // The capsule indices run from 0 to 9, so 10 is the first one refused. The 8 expected next is
    // left from the load before.
    ASSERT_TRUE(load_state(blob_of(R"({"params":{"caps":{"i32":10}}})"), q).ok());
    EXPECT_EQ(q.get(param::caps), 8.0);  // index out of range: unchanged
}

TEST(SavedState, DamagedBlobsFailAndChangeNothing) {
    // In order: no bytes, fewer than the eight length bytes, no params member, text that is not
    // JSON, text after the closing brace, an array at the top, and params that is not an object.
    std::vector<std::vector<uint8_t>> blobs = {
        {},
        {1, 0, 0},
        blob_of("{}"),
        blob_of("not json"),
        blob_of(R"({"params":{"thr":{"f32":1.0}}} trailing)"),
        blob_of(R"([1,2])"),
        blob_of(R"({"params":5})"),
    };
    std::vector<uint8_t> too_long = blob_of(R"({"params":{"thr":{"f32":1.0}}})");
    // Byte 0 is the low byte of the length: the text has 30 bytes and the blob now claims 31.
    too_long[0] += 1;
    blobs.push_back(too_long);
    std::vector<uint8_t> huge = blob_of(R"({"params":{}})");
    // A length of 2^64 - 1. Adding 8 to it in 64 bits would wrap round to 7, so a bounds check
    // written as a sum would let it pass.
    std::memset(huge.data(), 0xff, 8);
    blobs.push_back(huge);
    for (const auto& blob : blobs) {
        PluginParams p;
        // Neither the default 5.0 nor the 1.0 in some of the blobs, so both a reset and a partly
        // applied load would show.
        p.set(param::thr, 9.0);
        std::vector<double> before = values_of(p);
        Status s = load_state(blob, p);
        // The message prints the text after the length bytes. The min keeps the start inside blobs
        // shorter than eight bytes.
        EXPECT_FALSE(s.ok()) << std::string(blob.begin() + std::min<size_t>(8, blob.size()), blob.end());
        EXPECT_EQ(values_of(p), before);
    }
}

// Texts no host writes, but a damaged project may hold: nesting 200000 deep
// (a reader that recursed would overflow its stack), and a state of megabytes.
TEST(SavedState, DeepAndHugeTextsAreReadWithoutHarm) {
    const size_t depth = 200000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    PluginParams p;
    p.set(param::thr, 9.0);
    // As a parameter's value: not a typed value, so skipped; as the whole text: not a state.
    EXPECT_TRUE(load_state(blob_of(R"({"params":{"thr":)" + deep + R"(,"ratio":{"f32":2.0}}})"), p).ok());
    EXPECT_EQ(p.get(param::thr), 9.0);
    EXPECT_EQ(p.get(param::ratio), 2.0);
    // Balanced brackets are valid JSON, so this fails for not being an object; the next text fails
    // because its brackets never close.
    EXPECT_FALSE(load_state(blob_of(deep), p).ok());
    EXPECT_FALSE(load_state(blob_of(std::string(depth, '[')), p).ok());
    // The braces sit inside a string, so the outer text is sound and the load succeeds. Only
    // reading the string as an editor size fails, which leaves the default size.
    std::string field = std::string(depth, '{');
    EXPECT_TRUE(load_state(blob_of(R"({"params":{},"fields":{"editor-state":")" + field + R"("}})"), p).ok());
    EXPECT_EQ(p.editor_state(), EditorState{});

    // Two megabytes of members nobody knows, around one that counts.
    std::string huge = R"({"params":{)";
    // Each member ends with a comma, so the gain member can follow directly once the text reaches
    // two megabytes.
    for (int i = 0; huge.size() < (size_t{2} << 20); ++i) huge += "\"x" + std::to_string(i) + R"(":{"f32":1.0},)";
    huge += R"("gain":{"f32":7.0}},"fields":{}})";
    ASSERT_TRUE(load_state(blob_of(huge), p).ok());
    EXPECT_EQ(p.get(param::gain), 7.0);
}

TEST(SavedState, FloatText) {
    struct Case {
        float value;
        const char* text;
    };
    // Whole numbers keep a ".0", exponents have a sign and at least two digits, and infinities and
    // NaN become null because JSON has no number for them.
    const Case CASES[] = {
        {4.0f, "4.0"},   {0.785f, "0.785"}, {-0.5f, "-0.5"},  {0.1f, "0.1"},       {1e20f, "1e+20"},
        {1e-7f, "1e-07"}, {0.0f, "0.0"},    {INFINITY, "null"}, {-INFINITY, "null"}, {NAN, "null"},
    };
    for (const Case& c : CASES) EXPECT_EQ(f32_json_text(c.value), c.text);
}

}  // namespace
}  // namespace solka
