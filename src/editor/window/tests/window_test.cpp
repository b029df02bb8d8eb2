// The editor in a real window on a private Xvfb with Mesa's software OpenGL:
// frames drawn through NanoVG and read back, probed where the controls are.
// The pictures are written beside the test for a person to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "editor/window/tests/xvfb_server.h"
#include "editor/window/tools/editor_shot.h"

namespace solka::window {
namespace {

test::XvfbServer* xvfb = nullptr;

class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        xvfb = new test::XvfbServer;
        if (!xvfb->start()) {
            delete xvfb;
            xvfb = nullptr;
        }
    }
    void TearDown() override {
        delete xvfb;
        xvfb = nullptr;
    }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

struct Rgb {
    int r, g, b;
};

Rgb pixel(const Pixels& p, ui::Point at) {
    const int x = std::clamp(static_cast<int>(at.x), 0, p.width - 1);
    const int y = std::clamp(static_cast<int>(at.y), 0, p.height - 1);
    const uint8_t* q = &p.rgba[(static_cast<size_t>(y) * p.width + x) * 4];
    return {q[0], q[1], q[2]};
}

int luma(Rgb c) { return (c.r * 3 + c.g * 6 + c.b) / 10; }

// The closest pixel to coral (255, 143, 128) in a canvas rectangle: antialiased
// text is probed by its strongest pixel.
int coral_distance(const Pixels& p, const CanvasMap& map, float x0, float y0, float x1, float y1) {
    const ui::Point a = map.to_window(x0, y0), b = map.to_window(x1, y1);
    int best = 1 << 30;
    for (int y = static_cast<int>(a.y); y <= static_cast<int>(b.y); ++y)
        for (int x = static_cast<int>(a.x); x <= static_cast<int>(b.x); ++x) {
            const Rgb c = pixel(p, {static_cast<float>(x), static_cast<float>(y)});
            const int d = std::abs(c.r - 255) + std::abs(c.g - 143) + std::abs(c.b - 128);
            best = std::min(best, d);
        }
    return best;
}

class EditorWindowPictures : public ::testing::TestWithParam<bool> {};

TEST_P(EditorWindowPictures, ControlsDrawWhereTheyBelong) {
    ASSERT_NE(xvfb, nullptr) << "Xvfb did not start";
    const bool small = GetParam();
    const std::filesystem::path presets = std::filesystem::path(testing::TempDir()) / "solka-window-presets";

    ShotRequest request;
    request.small = small;
    request.meter_db = 12.0f;
    request.params = {{param::power, 0.0}};
    auto off = render_shot(request, presets);
    ASSERT_TRUE(off) << off.error();
    request.params = {{param::power, 1.0}};
    request.meter_db = 0.0f;
    auto on = render_shot(request, presets);
    ASSERT_TRUE(on) << on.error();

    const EditorState size = small ? EditorState{EDITOR_SMALL_WIDTH, EDITOR_SMALL_HEIGHT} : EditorState{};
    ASSERT_EQ(off->width, static_cast<int>(size.width));
    ASSERT_EQ(off->height, static_cast<int>(size.height));
    const std::string tag = small ? "80" : "100";
    EXPECT_TRUE(write_png("editor-" + tag + "-meter12-power-off.png", *off));
    EXPECT_TRUE(write_png("editor-" + tag + "-power-on.png", *on));
    const CanvasMap map(size.width, size.height);

    // The lever: its light body below the pivot when off, above it when on.
    EXPECT_GT(luma(pixel(*off, map.to_window(213.0f, 48.5f))), 150);
    EXPECT_LT(luma(pixel(*on, map.to_window(213.0f, 48.5f))), 110);
    EXPECT_GT(luma(pixel(*on, map.to_window(213.0f, 39.5f))), 150);
    EXPECT_LT(luma(pixel(*off, map.to_window(213.0f, 39.5f))), 110);

    // The strip at 12 dB spans 67.1 units from x = 145.9: its core just inside
    // the left end, the dark slot just outside it; at 0 dB nothing is lit.
    const Rgb core = pixel(*off, map.to_window(147.0f, 12.2f));  // the meter core (255, 232, 226)
    EXPECT_GT(core.r, 235);
    EXPECT_NEAR(core.g, 232, 25);
    EXPECT_NEAR(core.b, 226, 25);
    EXPECT_LT(luma(pixel(*off, map.to_window(144.2f, 12.2f))), 60);
    EXPECT_LT(luma(pixel(*on, map.to_window(180.0f, 12.2f))), 60);

    // The lamp: (255, 74, 60) at its core when the meter holds 12 dB, (43, 11, 10) at rest.
    const Rgb lit = pixel(*off, map.to_window(57.7f, 12.2f));
    EXPECT_NEAR(lit.r, 255, 12);
    EXPECT_NEAR(lit.g, 74, 12);
    EXPECT_NEAR(lit.b, 60, 12);
    const Rgb dark = pixel(*on, map.to_window(57.7f, 12.2f));
    EXPECT_NEAR(dark.r, 43, 12);
    EXPECT_NEAR(dark.g, 11, 12);
    EXPECT_NEAR(dark.b, 10, 12);

    // The capsule selector's value text is coral; the opto cell's is cream.
    EXPECT_LT(coral_distance(*on, map, 50.0f, 37.5f, 66.0f, 40.8f), 40);
    EXPECT_GT(coral_distance(*on, map, 54.0f, 16.8f, 70.0f, 20.0f), 90);
}

INSTANTIATE_TEST_SUITE_P(Scales, EditorWindowPictures, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "at80" : "at100"; });

TEST(EditorWindowPictures, OpenPanelsDrawOverTheFaceplate) {
    ASSERT_NE(xvfb, nullptr) << "Xvfb did not start";
    const std::filesystem::path presets = std::filesystem::path(testing::TempDir()) / "solka-window-presets";
    ShotRequest plain;
    auto base = render_shot(plain, presets);
    ASSERT_TRUE(base) << base.error();
    struct Case {
        OpenPanel open;
        const char* file;
        float x, y;  // a canvas point the panel covers
    };
    const Case cases[] = {
        {OpenPanel::menu, "editor-menu.png", 155.0f, 30.0f},
        {OpenPanel::about, "editor-about.png", 115.0f, 32.0f},
        {OpenPanel::capsule_list, "editor-capsule-list.png", 45.0f, 46.0f},
    };
    const CanvasMap map(EDITOR_WIDTH, EDITOR_HEIGHT);
    for (const Case& c : cases) {
        ShotRequest request;
        request.open = c.open;
        auto shot = render_shot(request, presets);
        ASSERT_TRUE(shot) << shot.error();
        EXPECT_TRUE(write_png(c.file, *shot));
        // The panel fill (56, 56, 59) replaces the faceplate there.
        const Rgb p = pixel(*shot, map.to_window(c.x, c.y));
        EXPECT_NEAR(p.r, 56, 4) << c.file;
        EXPECT_NEAR(p.b, 59, 4) << c.file;
        const Rgb b = pixel(*base, map.to_window(c.x, c.y));
        EXPECT_FALSE(std::abs(b.r - 56) <= 4 && std::abs(b.g - 56) <= 4 && std::abs(b.b - 59) <= 4) << c.file;
    }
}

}  // namespace
}  // namespace solka::window
