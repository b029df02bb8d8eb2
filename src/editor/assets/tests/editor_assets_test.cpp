/*
 * Checks the embedded bytes by content: the picture's size, opacity and brightness at six spots,
 * and the signature that opens each font.
 */
#include "editor/assets/editor_assets.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>

namespace solka::assets {
namespace {

struct Probe {
    const char* what;
    int x, y;         // pixels at 100 %
    bool bright;      // a white knob body or cream legend against dark metal
};

// Weights red, green and blue 3:6:1 in integers, so white gives 255. The coordinates are not
// range-checked.
uint8_t luma(std::span<const uint8_t> rgba, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * FACEPLATE_PIXEL_WIDTH + x) * 4;
    return static_cast<uint8_t>((rgba[i] * 3 + rgba[i + 1] * 6 + rgba[i + 2]) / 10);
}

TEST(EditorAssets, FaceplateIsOpaqueAndCarriesThePrintedParts) {
    const auto px = faceplate_rgba();
    // Must stop the test on a mismatch, because the probes below index the span unchecked.
    ASSERT_EQ(px.size(), size_t{FACEPLATE_PIXEL_WIDTH} * FACEPLATE_PIXEL_HEIGHT * 4);
    for (size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], 255) << "pixel " << i / 4;

    constexpr float s = 5.6715f;  // pixels per canvas unit at 100 %
    // Truncates to a whole pixel: 20.0 units give 113.43, so column 113.
    auto at = [](float u) { return static_cast<int>(u * s); };
    const std::array<Probe, 6> probes{{
        {"input knob body", at(20.0f), at(42.8f), true},
        {"mix knob body", at(194.0f), at(44.0f), true},
        {"gain-reduction slot", at(150.0f), at(12.2f), false},
        {"photocell window", at(70.0f), at(12.2f), false},
        {"metal between knobs", at(141.5f), at(30.0f), false},
        {"panel border (light)", at(115.0f), at(1.5f), true},
    }};
    for (const Probe& p : probes) {
        const uint8_t l = luma(px, p.x, p.y);
        // Values from 80 to 150 fail either way, so a washed-out picture cannot pass.
        if (p.bright) EXPECT_GT(l, 150) << p.what;
        else EXPECT_LT(l, 80) << p.what;
    }
}

TEST(EditorAssets, FontsAreTrueType) {
    for (auto ttf : {kalam_bold_ttf(), default_ui_ttf()}) {
        // Guards the four signature reads below; 00 01 00 00 is the TrueType version tag.
        ASSERT_GT(ttf.size(), 12u);
        EXPECT_EQ(ttf[0], 0x00);
        EXPECT_EQ(ttf[1], 0x01);
        EXPECT_EQ(ttf[2], 0x00);
        EXPECT_EQ(ttf[3], 0x00);
    }
}

}  // namespace
}  // namespace solka::assets
