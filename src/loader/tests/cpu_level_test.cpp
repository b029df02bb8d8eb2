/*
 * Tests level detection against simulated processors and against the real one, and tests the cap
 * text together with usable_level. FakeCpu hands detect_level a callback that answers from plain
 * fields and records each question, so a test can check both the level and which queries were
 * made. Most detection cases start from a complete level 3 or level 4 processor and change one
 * thing, which ties the expected drop to that change.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "loader/cpu_level.h"

namespace solka::loader {
namespace {

// Feature bits by where CPUID reports them.
constexpr uint32_t L1_V2 = 1u << 9 | 1u << 19 | 1u << 20 | 1u << 23;           // SSSE3 SSE4.1 SSE4.2 POPCNT
constexpr uint32_t L1_V3 = 1u << 28 | 1u << 12 | 1u << 29 | 1u << 22;          // AVX FMA F16C MOVBE
constexpr uint32_t L1_XSAVE = 1u << 26 | 1u << 27;                              // XSAVE OSXSAVE
constexpr uint32_t L7_V3 = 1u << 5 | 1u << 3 | 1u << 8;                         // AVX2 BMI1 BMI2
constexpr uint32_t L7_V4 = 1u << 16 | 1u << 28 | 1u << 30 | 1u << 17 | 1u << 31;  // AVX512 F CD BW DQ VL
constexpr uint32_t E1_LZCNT = 1u << 5;
constexpr uint64_t XCR0_AVX = 0x7;      // x87, SSE, AVX
// Compared with XCR0_AVX this adds bits 5 to 7 (0xe0), which detection wants all set before it
// returns 4.
constexpr uint64_t XCR0_AVX512 = 0xe7;  // and the opmask and upper ZMM state

// A processor that answers from fixed registers and notes what it was asked.
struct FakeCpu {
    // The tables fill this by position, so the order matters: highest leaf, leaf 1 ecx, leaf 7
    // ebx, highest extended leaf, extended ecx, XCR0.
    FakeCpu(uint32_t max_leaf_, uint32_t l1_ecx_, uint32_t l7_ebx_, uint32_t max_ext_, uint32_t e1_ecx_, uint64_t xcr0_)
        : max_leaf(max_leaf_), l1_ecx(l1_ecx_), l7_ebx(l7_ebx_), max_ext(max_ext_), e1_ecx(e1_ecx_), xcr0(xcr0_) {}

    uint32_t max_leaf = 7;
    uint32_t l1_ecx = 0, l7_ebx = 0;
    uint32_t max_ext = 0x80000008u;
    uint32_t e1_ecx = 0;
    uint64_t xcr0 = 0;

    // These records are not cleared by level(), so a test that inspects them needs a fresh object
    // for each scenario.
    std::set<uint32_t> leaves_asked;
    bool xcr0_asked = false;

    uint8_t level() {
        return detect_level([this](CpuQuestion q) {
            CpuRegs r;
            if (q.kind == CpuQuestion::xcr0) {
                xcr0_asked = true;
                // Split into halves the way XGETBV reports them; detection joins them again.
                r.eax = static_cast<uint32_t>(xcr0);
                r.edx = static_cast<uint32_t>(xcr0 >> 32);
                return r;
            }
            leaves_asked.insert(q.leaf);
            switch (q.leaf) {
                case 0: r.eax = max_leaf; break;
                case 1: r.ecx = l1_ecx; break;
                case 7: r.ebx = l7_ebx; break;
                case 0x80000000u: r.eax = max_ext; break;
                case 0x80000001u: r.ecx = e1_ecx; break;
                // A leaf not listed answers with zeros, which detection reads as no features.
                default: break;
            }
            return r;
        });
    }
};

// Holds exactly the bits that level 3 requires, so removing one of them must lower the result.
FakeCpu v3_cpu() { return {7, L1_V2 | L1_V3 | L1_XSAVE, L7_V3, 0x80000008u, E1_LZCNT, XCR0_AVX}; }
FakeCpu v4_cpu() { return {7, L1_V2 | L1_V3 | L1_XSAVE, L7_V3 | L7_V4, 0x80000008u, E1_LZCNT, XCR0_AVX512}; }

struct LevelCase {
    const char* name;
    FakeCpu cpu;
    uint8_t level;
};

TEST(FeatureLevel, FollowsTheProcessorAndTheOperatingSystemsEnabledState) {
    // Takes the processor by value and returns the changed copy, so one case cannot affect
    // another.
    auto with = [](FakeCpu c, auto change) {
        change(c);
        return c;
    };
    // The expected level is the highest one whose requirements all still hold. Losing VL costs
    // only level 4 and gives 3, but losing FMA gives 2 even with the AVX-512 bits present, because
    // FMA already belongs to level 3. An XCR0 of 0x3 has the SSE bit but not the AVX bit, so it
    // also gives 2.
    const LevelCase cases[] = {
        {"nothing reported", {0, 0, 0, 0, 0, 0}, 1},
        {"SSE4.2 without POPCNT", with(v3_cpu(), [](FakeCpu& c) { c.l1_ecx &= ~(1u << 23); }), 1},
        {"v2", {7, L1_V2, 0, 0x80000008u, 0, 0}, 2},
        {"v3", v3_cpu(), 3},
        {"AVX2 but the OS leaves the AVX state off", with(v3_cpu(), [](FakeCpu& c) { c.xcr0 = 0x3; }), 2},
        {"AVX2 but OSXSAVE clear", with(v3_cpu(), [](FakeCpu& c) { c.l1_ecx &= ~(1u << 27); }), 2},
        {"v3 without MOVBE", with(v3_cpu(), [](FakeCpu& c) { c.l1_ecx &= ~(1u << 22); }), 2},
        {"v3 without LZCNT", with(v3_cpu(), [](FakeCpu& c) { c.e1_ecx = 0; }), 2},
        {"v3 whose extended leaves are absent", with(v3_cpu(), [](FakeCpu& c) { c.max_ext = 0; }), 2},
        {"v3 whose leaf 7 lies past the maximum", with(v3_cpu(), [](FakeCpu& c) { c.max_leaf = 6; }), 2},
        {"v4", v4_cpu(), 4},
        {"AVX-512 but the OS leaves its state off", with(v4_cpu(), [](FakeCpu& c) { c.xcr0 = XCR0_AVX; }), 3},
        {"AVX-512 without VL", with(v4_cpu(), [](FakeCpu& c) { c.l7_ebx &= ~(1u << 31); }), 3},
        {"AVX-512 without FMA", with(v4_cpu(), [](FakeCpu& c) { c.l1_ecx &= ~(1u << 12); }), 2},
    };
    for (const LevelCase& c : cases) {
        // level() writes to the records, so it runs on a copy of the const case.
        FakeCpu cpu = c.cpu;
        EXPECT_EQ(cpu.level(), c.level) << c.name;
    }
}

TEST(FeatureLevel, AsksOnlyWhatEarlierAnswersAllow) {
    // The level 4 feature bits stay set here; only the reported maximums should stop the two
    // queries.
    FakeCpu old = v4_cpu();
    old.max_leaf = 6;
    old.max_ext = 0;
    old.level();
    EXPECT_FALSE(old.leaves_asked.count(7)) << "leaf 7 past the maximum leaf";
    EXPECT_FALSE(old.leaves_asked.count(0x80000001u)) << "extended leaf past a zero maximum";

    // The level 2 bits are kept, so detection gets as far as the XGETBV decision and does not
    // return before it.
    FakeCpu no_osxsave = v4_cpu();
    no_osxsave.l1_ecx &= ~(1u << 27);
    no_osxsave.level();
    EXPECT_FALSE(no_osxsave.xcr0_asked) << "XGETBV faults where OSXSAVE is clear";

    // The opposite check: with nothing held back, each optional query is made.
    FakeCpu full = v4_cpu();
    EXPECT_EQ(full.level(), 4);
    EXPECT_TRUE(full.leaves_asked.count(7) && full.leaves_asked.count(0x80000001u) && full.xcr0_asked);
}

TEST(FeatureLevel, ThisMachineAgreesWithTheCompilersOwnCheck) {
    const uint8_t level = detect_level_here();
    ASSERT_GE(level, 1);
    ASSERT_LE(level, 4);
    __builtin_cpu_init();
    // Compares only a few representative features per level. The built-in checks are an
    // independent reading of the same processor, so both sides must agree whichever machine runs
    // the test.
    EXPECT_EQ(level >= 2, __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt"));
    EXPECT_EQ(level >= 3, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                              __builtin_cpu_supports("bmi2") && level >= 2);
}

struct CapCase {
    const char* text;
    uint8_t detected;
    uint8_t usable;
};

TEST(LevelCap, HoldsTheBuildBackNeverForward) {
    // Where usable equals detected, the text was either refused or named a level no lower than the
    // detected one: "v5" leaves 4 alone, and "v4" cannot raise 2. White space is trimmed only at
    // the ends, so "v 2" is refused.
    const CapCase cases[] = {
        {" V2 ", 4, 2},
        {"x86-64-v3", 4, 3},
        {"3", 4, 3},
        {"X86-64-V2", 4, 2},
        {"x86-64-1", 4, 1},
        {"base", 4, 1},
        {"x86-64", 4, 1},
        {"BASE\t\n", 3, 1},
        {"\u3000v1\u00a0", 4, 1},   // Unicode white space is trimmed too
        {"v4", 2, 2},
        {"4", 3, 3},
        {"v5", 4, 4},
        {"0", 4, 4},
        {"fast", 4, 4},
        {"", 4, 4},
        {"v 2", 4, 4},
        {"x86-64-base", 4, 4},
        {"x86-64-v", 4, 4},
        {"\xef\xbd\x96\xef\xbc\x92", 4, 4},   // full-width "v2"
        {"v2\xff", 4, 4},                      // not UTF-8
        {"v1\xc0\x80", 4, 4},                  // an overlong zero
        {"\xed\xa0\x80v1", 4, 4},              // an encoded surrogate
        {"\xc3", 4, 4},                        // cut short
    };
    for (const CapCase& c : cases) {
        EXPECT_EQ(usable_level(c.detected, parse_level_cap(c.text)), c.usable) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace solka::loader
