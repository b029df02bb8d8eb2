/*
 * Checks reported_latency against a table of host rates, with rows on both sides of two steps:
 * 65999 gives 52 but 66000 gives 86, and 131999 gives 93 but 132000 gives 195.
 */
#include <gtest/gtest.h>

#include "engine/latency.h"

namespace solka {
namespace {

TEST(Latency, DependsOnTheHostRateOnly) {
    struct Case {
        float fs;
        uint32_t latency;
    };
    constexpr Case CASES[] = {
        {22050.0f, 45 + 3},   {44100.0f, 50},  {48000.0f, 50},  {65999.0f, 45 + 7}, {66000.0f, 79 + 7},
        {88200.0f, 89},       {96000.0f, 89},  {131999.0f, 79 + 14}, {132000.0f, 181 + 14},
        {176400.0f, 200},     {192000.0f, 201}, {384000.0f, 181 + 40},
    };
    for (const Case& c : CASES) EXPECT_EQ(reported_latency(c.fs), c.latency) << c.fs;
}

}  // namespace
}  // namespace solka
