// The editor's frame, headless: synthetic input through the toolkit, drawing
// into the recording painter, gestures into a fake plug-in.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "editor/tests/editor_harness.h"

#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace solka::test {
namespace {

using ui::DrawCommand;
using ui::MouseButton;
using ui::Point;

// A knob's parameter index and its centre in canvas units; Harness::at turns the centre into
// window points.
struct KnobAt {
    size_t param;
    float x, y;
};
constexpr KnobAt TRIM{param::trim, 88.0f, 44.0f};
constexpr KnobAt MIX{param::mix, 194.0f, 44.0f};
constexpr KnobAt INPUT{param::input, 20.0f, 42.8f};

// The values a drag sent, and that it was one gesture around them.
std::vector<double> drag_values(const std::vector<Call>& calls, size_t param) {
    std::vector<double> values;
    EXPECT_FALSE(calls.empty());
    // EXPECT_FALSE does not leave the function, and front() of an empty vector is undefined, so
    // the return is needed. The caller sees an empty result and stops there.
    if (calls.empty()) return values;
    EXPECT_EQ(calls.front(), (Call{Call::begin, param, 0.0}));
    EXPECT_EQ(calls.back(), (Call{Call::end, param, 0.0}));
    // Skips the begin at the front and the end at the back. Writing i + 1 < size rather than i <
    // size - 1 avoids wrapping round at size 0.
    for (size_t i = 1; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].kind, Call::set);
        EXPECT_EQ(calls[i].index, param);
        values.push_back(calls[i].value);
    }
    return values;
}

TEST(Knob, DragTravelSetsTheValueFromWhereTheDragStarted) {
    struct Case {
        const char* name;
        KnobAt knob;
        double start;
        std::vector<float> steps;  // pointer travel per frame, points, downwards positive
        bool shift;
        double want;
    };
    // The full range is 200 points of travel: 100 up from 0 gives 0.5, and Shift makes that 0.05.
    // 60 down from 0.5 gives 0.2, and 0.9 + 40/200 = 1.1 is cut to 1.0.
    const std::vector<Case> cases = {
        {"100 points up from the minimum is mid-range", TRIM, 0.0, {-10, -40, -50}, false, 0.5},
        {"the same in one frame", INPUT, 0.0, {-100}, false, 0.5},
        {"Shift makes it a tenth", TRIM, 0.0, {-10, -40, -50}, true, 0.05},
        {"a drag down from the middle", MIX, 0.5, {30, 30}, false, 0.2},
        {"past the top clamps to 1", MIX, 0.9, {-40}, false, 1.0},
        {"past the bottom clamps to 0", MIX, 0.1, {100}, false, 0.0},
    };
    for (const Case& c : cases) {
        Harness h;
        // start is normalized but set_plain takes a plain value, hence the conversion.
        h.host.set_plain(c.knob.param, normalized_to_plain(c.knob.param, c.start));
        h.move(h.at(c.knob.x, c.knob.y));
        // Set before the press, so the whole travel counts at one rate.
        h.in.mods.shift = c.shift;
        h.press();
        // A frame per step, each relative to the last pointer position. The same total in one step
        // or in three must end on the same value.
        for (float dy : c.steps) h.move(h.in.pointer + Point{0, dy});
        h.release();
        const std::vector<double> values = drag_values(h.host.take(), c.knob.param);
        ASSERT_FALSE(values.empty()) << c.name;
        // Only the last value is compared; the ones before it depend on how the travel was split.
        EXPECT_NEAR(values.back(), c.want, 1e-6) << c.name;
    }
}

TEST(Knob, BeyondTheClampTheValueReturnsOnlyWithTheWholeTravel) {
    // From 0.9 up 40 points shows 1.0; back down it stays 1.0 until the
    // pointer is less than 20 points above the start. Shift taken mid-drag
    // changes only the further travel.
    struct Step {
        float above_start;  // points above the press position
        bool shift;
        double want;
    };
    // The value is 0.9 + height/200, clamped when sent: 10 gives 0.95, 40 gives 1.1 and so 1.0, 19
    // gives 0.995. The last step goes from the press height 100 points down under Shift: 0.9 -
    // 100/2000 = 0.85.
    const std::vector<Step> steps = {
        {10, false, 0.95}, {40, false, 1.0}, {30, false, 1.0}, {21, false, 1.0},
        {19, false, 0.995}, {0, false, 0.9}, {-100, true, 0.85},
    };
    Harness h;
    h.host.set_plain(param::mix, 0.9);
    const Point start = h.at(MIX.x, MIX.y);
    h.move(start);
    h.press();
    for (const Step& s : steps) {
        h.in.mods.shift = s.shift;
        // Heights are measured from the press, not from the step before, and are subtracted
        // because y grows downwards.
        h.move(start - Point{0, s.above_start});
        // back() needs a recorded call. The calls are left in place between steps, so back() is
        // the newest one sent.
        ASSERT_FALSE(h.host.calls.empty());
        EXPECT_NEAR(h.host.calls.back().value, s.want, 1e-6) << s.above_start;
    }
    h.release();
    EXPECT_EQ(h.host.calls.back(), (Call{Call::end, param::mix, 0.0}));
}

TEST(Knob, DoubleClickSetsTheDefaultWithOneGestureAndAClickSendsNothing) {
    Harness h;
    h.host.set_plain(param::mix, 0.2);
    h.click(h.at(MIX.x, MIX.y));
    // take also empties the record, so the three calls counted below belong to the double click
    // alone.
    EXPECT_TRUE(h.host.take().empty()) << "a click is no drag";
    // The pointer still rests on the knob from the click above, so no move is needed.
    h.press(MouseButton::primary, true);
    h.release();
    const std::vector<Call> calls = h.host.take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (Call{Call::begin, param::mix, 0.0}));
    EXPECT_EQ(calls[1].kind, Call::set);
    // The default of mix is 0.785 both normalized and plain, so this number serves for the sent
    // value and for the stored parameter below.
    EXPECT_NEAR(calls[1].value, 0.785, 1e-9);
    EXPECT_EQ(calls[2], (Call{Call::end, param::mix, 0.0}));
    EXPECT_NEAR(h.host.params.get(param::mix), 0.785, 1e-9);
}

TEST(Knob, HoverShowsTheValueBubbleAndThePointerFollowsTheValue) {
    Harness h;
    h.host.set_plain(param::mix, 1.0);
    h.move(h.at(MIX.x, MIX.y));
    EXPECT_NE(h.find_text("100 %"), nullptr);
    // At the maximum the pointer points 135 degrees clockwise from up: down-right.
    const float s = h.cv().s;
    bool found = false;
    for (const DrawCommand& d : h.painter.commands()) {
        if (d.op != DrawCommand::Op::line || !(d.color == palette::ink)) continue;
        // The width picks the pointer out from other lines in the same ink colour.
        if (std::fabs(d.width - 0.13f * 6.4f * s) > 1e-3f) continue;
        // 135 degrees is 2.356194 radians. With a length of 0.8 * 6.4 = 5.12 units the end lies
        // 3.62 right of and 3.62 below the centre; the cosine is negative there, so subtracting it
        // moves down.
        const Point end = h.at(MIX.x + 0.8f * 6.4f * std::sin(2.356194f), MIX.y - 0.8f * 6.4f * std::cos(2.356194f));
        found |= std::fabs(d.b.x - end.x) < 0.01f && std::fabs(d.b.y - end.y) < 0.01f;
    }
    EXPECT_TRUE(found);
}

TEST(Knob, ClosingTheWindowMidDragEndsTheGesture) {
    Harness h;
    h.move(h.at(TRIM.x, TRIM.y));
    h.press();
    h.move(h.in.pointer + Point{0, -20});
    // No release reaches the editor here, so window_closing has to send the end itself. Without it
    // the host would be left with an open gesture on trim.
    h.editor.window_closing(h.host);
    EXPECT_EQ(h.host.calls.back(), (Call{Call::end, param::trim, 0.0}));
}

// The arrows near x = 73 step up and those at x = 43 step down. Going up from the last variant
// gives 0, and going down from 0 gives the last one: 7 to 0 for opto, 0 to 9 for caps. The final
// row is a plain step from 3 to 2.
TEST(Selector, ArrowsWrapAround) {
    struct Case {
        size_t param;
        double start;
        Point arrow_centre;  // units
        double want;
    };
    const std::vector<Case> cases = {
        {param::opto, 7, {72.5f, 18.3f}, 0},  // LT 2001 → VTL5C3
        {param::caps, 0, {43.0f, 39.1f}, 9},  // T1 → MM-2
        {param::feed, 6, {73.0f, 50.1f}, 0},
        {param::feed, 3, {43.0f, 50.1f}, 2},
    };
    for (const Case& c : cases) {
        Harness h;
        h.host.set_plain(c.param, c.start);
        h.click(h.at(c.arrow_centre.x, c.arrow_centre.y));
        const std::vector<Call> calls = h.host.take();
        ASSERT_EQ(calls.size(), 3u) << c.param;
        EXPECT_EQ(calls[0].kind, Call::begin);
        // The case holds the variant's index as a plain value; the host receives it normalized.
        EXPECT_NEAR(calls[1].value, plain_to_normalized(c.param, c.want), 1e-9);
        EXPECT_EQ(calls[2].kind, Call::end);
        // The pointer is still over the arrow after the click, so the cursor of the last frame is
        // the hand.
        EXPECT_EQ(h.ctx.cursor, ui::Cursor::pointing_hand);
    }
}

TEST(Selector, TheListChoosesAVariantAndChoosingTheCurrentOneSendsNothing) {
    Harness h;
    h.host.set_plain(param::feed, 0);
    // click_text searches the last recording, so the new feed value must be drawn before its label
    // can be found.
    h.frame();
    // The closed selector reads "5.1 V" and the open list "5.1 V / 560 ohm". find_text wants the
    // whole text, so the two are told apart.
    h.click_text("5.1 V");
    // The heading is drawn with the list alone, so its presence is the test for open or closed
    // throughout.
    ASSERT_NE(h.find_text("FEED"), nullptr) << "the list is open";
    EXPECT_NE(h.find_text("5.1 V / 560 ohm"), nullptr);
    EXPECT_EQ(h.find_text("5.1 V / 560 ohm")->color, palette::coral) << "the current variant";
    EXPECT_EQ(h.find_text("60 V / 40 mA")->color, palette::cream);

    // Choosing the current variant closes the list without a gesture, so the host gets no needless
    // begin and end.
    h.click_text("5.1 V / 560 ohm");
    EXPECT_TRUE(h.host.take().empty());
    EXPECT_EQ(h.find_text("FEED"), nullptr) << "the list closed";

    h.click_text("5.1 V");
    h.click_text("60 V / 40 mA");
    const std::vector<Call> calls = h.host.take();
    ASSERT_EQ(calls.size(), 3u);
    // "60 V / 40 mA" is the variant with index 4.
    EXPECT_NEAR(calls[1].value, plain_to_normalized(param::feed, 4), 1e-9);
    EXPECT_EQ(h.find_text("FEED"), nullptr);

    // A click elsewhere closes the list and does only what it does there.
    h.click_text("60 V");
    ASSERT_NE(h.find_text("FEED"), nullptr);
    // A spot outside the list. No call may follow, neither from the list that closes nor from the
    // canvas below it.
    h.click(h.at(150.0f, 30.0f));
    h.frame();
    EXPECT_EQ(h.find_text("FEED"), nullptr);
    EXPECT_TRUE(h.host.take().empty());
}

// The strip's outer glow: its left edge and width in units.
std::optional<ui::Rect> strip_glow(const Harness& h) {
    for (const DrawCommand& d : h.painter.commands())
        if (d.op == DrawCommand::Op::fill_rounded_rect && d.color == palette::meter_glow.with_alpha(45)) {
            const float s = h.cv().s;
            // Undoes the canvas mapping, taking off the origin and dividing by the scale, so the
            // result holds at each window size.
            return ui::Rect{(d.rect.x - h.cv().origin.x) / s, 0, d.rect.w / s, 0};
        }
    return std::nullopt;
}

TEST(GainReductionStrip, WidthFollowsTheMeterOnItsTwoSlopes) {
    struct Case {
        float meter_db;
        std::optional<float> width;
    };
    // Up to 12 dB the width grows in proportion to 67.1, so 6 dB gives 33.55. From 12 to 40 dB it
    // gains the other 54.9: 26 dB is 14 of those 28 dB, hence half of it, 27.45. Above 40 dB it
    // stays at 122. Tiny, zero, negative and NaN readings draw no strip.
    const std::vector<Case> cases = {
        {12.0f, 67.1f}, {6.0f, 33.55f}, {26.0f, 67.1f + 27.45f}, {40.0f, 122.0f}, {55.0f, 122.0f},
        {0.0004f, std::nullopt}, {0.0f, std::nullopt}, {-3.0f, std::nullopt}, {NAN, std::nullopt},
    };
    for (const Case& c : cases) {
        // A new harness for each case, because the editor holds a peak and lets it decay; a larger
        // value from the case before would hide a smaller one.
        Harness h;
        h.host.meter = c.meter_db;
        h.frame();
        const auto glow = strip_glow(h);
        ASSERT_EQ(glow.has_value(), c.width.has_value()) << c.meter_db;
        // The ASSERT above has matched presence with expectation, so from here c.width has a value
        // too.
        if (!glow) continue;
        EXPECT_NEAR(glow->w, *c.width, 1e-3) << c.meter_db;
        // The right edge stays at 213 units and the strip grows to the left.
        EXPECT_NEAR(glow->x + glow->w, 213.0f, 1e-3) << c.meter_db;
    }
}

TEST(GainReductionStrip, HeldValuesDecayPerFrame) {
    Harness h;
    h.host.meter = 10.0f;
    h.frame();
    h.host.meter = 0.0f;
    // The first frame at 0 dB already decays: after one frame the strip holds 9.2 and the lamp
    // 8.5. The lamp fades faster, by 0.85 a frame against 0.92.
    for (int k = 1; k <= 30; ++k) {
        h.frame();
        EXPECT_NEAR(h.editor.strip_held_db, 10.0 * std::pow(0.92, k), 1e-4) << k;
        EXPECT_NEAR(h.editor.lamp_held_db, 10.0 * std::pow(0.85, k), 1e-4) << k;
    }
    // After the 30 frames the strip still holds about 0.82 dB.
    h.host.meter = 4.0f;  // a new peak above the held value takes over at once
    h.frame();
    EXPECT_FLOAT_EQ(h.editor.strip_held_db, 4.0f);
}

// Hovering the strip shows its tooltip. The text uses the minus sign U+2212, so a hyphen in the
// expected string would not match.
TEST(GainReductionStrip, TheTooltipReadsTheHeldValue) {
    Harness h;
    h.move(h.at(150.0f, 12.0f));
    EXPECT_NE(h.find_text("GR \u22120.0 dB"), nullptr);
    // 7.25 is exact in a float and lies halfway between two tenths, so this pins the result to 7.2
    // and would fail on 7.3.
    h.host.meter = 7.25f;
    h.frame();
    EXPECT_NE(h.find_text("GR \u22127.2 dB"), nullptr);
}

TEST(Lamp, GlowsInProportionToThePowerOfTheHeldValue) {
    Harness h;
    h.host.meter = 12.0f;
    h.frame();
    std::vector<ui::Color> lamp;
    // Finds the lamp by its centre. The vector keeps the drawing order, so lamp[0] is the circle
    // underneath and lamp[1] the one painted over it.
    for (const DrawCommand& d : h.painter.commands())
        if (d.op == DrawCommand::Op::fill_circle && d.a == h.at(57.7f, 12.2f)) lamp.push_back(d.color);
    ASSERT_EQ(lamp.size(), 2u);
    EXPECT_EQ(lamp[0], (ui::Color{227, 34, 28}));
    EXPECT_EQ(lamp[1], (ui::Color{255, 74, 60}));
}

TEST(PowerLever, OneClickIsOneGestureAndTheLeverFollows) {
    Harness h;
    h.host.set_plain(param::power, 0.0);
    h.frame();
    // The y of the lever's far end in canvas units. When no lever is drawn it returns 0, which
    // matches neither position tested below.
    auto lever_tip_y = [&] {
        for (const DrawCommand& d : h.painter.commands())
            if (d.op == DrawCommand::Op::line && d.color == palette::lever_body) return (d.b.y - h.cv().origin.y) / h.cv().s;
        return 0.0f;
    };
    // y grows downwards, so 50 for off is lower on the faceplate than 38 for on.
    EXPECT_NEAR(lever_tip_y(), 50.0f, 1e-3) << "off points down";
    h.click(h.at(213.0f, 40.0f));
    const std::vector<Call> calls = h.host.take();
    ASSERT_EQ(calls.size(), 3u);
    // Compared exactly, value included: the switch sends 1.0 itself, not something near it.
    EXPECT_EQ(calls[1], (Call{Call::set, param::power, 1.0}));
    h.frame();
    EXPECT_NEAR(lever_tip_y(), 38.0f, 1e-3) << "on points up";
}

TEST(Layout, At80PercentEveryElementKeepsItsRelativePlace) {
    // The preset bar keeps its 30 pixels and only the canvas shrinks: 1304 * 0.8 = 1043.2 and (398
    // - 30) * 0.8 + 30 = 324.4, cut to 1043 by 324.
    Harness h(1043.0f, 324.0f);
    const Canvas cv = h.cv();
    EXPECT_NEAR(cv.s, 4.5310f, 1e-4);
    EXPECT_EQ(cv.origin, (Point{0.0f, 30.0f}));
    h.host.meter = 12.0f;
    h.frame();
    // Expects the bar's background to be the first thing drawn, before the faceplate.
    const auto* bar = &h.painter.commands()[0];
    EXPECT_EQ(bar->op, DrawCommand::Op::fill_rect);
    EXPECT_EQ(bar->rect, (ui::Rect{0, 0, 1043, 30})) << "the bar stays 30 pixels high";
    // At 12 dB the strip is 67.1 units wide and ends at 213, so it starts at 145.9, the same place
    // as at full size.
    EXPECT_NEAR(strip_glow(h)->x, 145.9f, 1e-3);
    // A knob found at its scaled place.
    h.host.set_plain(param::trim, 0.0);
    h.move(h.at(TRIM.x, TRIM.y));
    h.press();
    // Drag travel counts in window points and does not scale with the canvas, so 100 points are
    // half the range here too.
    h.move(h.in.pointer + Point{0, -100});
    h.release();
    EXPECT_NEAR(drag_values(h.host.take(), param::trim).back(), 0.5, 1e-6);
}

// Uses no Harness, whose constructor already runs the first frames. The image and font are filler
// bytes; the image has four bytes per pixel of the faceplate.
TEST(Frame, TheFirstFrameOfAWindowUploadsAndDrawsNothingElse) {
    TempRoot root;
    std::vector<uint8_t> image(size_t(FACEPLATE_WIDTH) * FACEPLATE_HEIGHT * 4, 40);
    const std::vector<uint8_t> font(100, 1);
    Editor editor(root.path, image, font);
    FakeHost host;
    ui::Context ctx;
    ui::RecordingPainter painter;
    ui::Input in;
    // Two openings of one editor: after window_opened the uploads must happen again, because
    // handles from the earlier window no longer count.
    for (int opening = 0; opening < 2; ++opening) {
        editor.window_opened();
        ctx.reset();
        editor.frame(ctx, in, painter, host);
        // Nothing is drawn while uploading, so repaint must be set or the window would stay blank
        // until the next input.
        EXPECT_TRUE(painter.empty());
        EXPECT_TRUE(ctx.repaint);
        EXPECT_EQ(painter.images_created, opening + 1);
        EXPECT_EQ(painter.fonts.size(), size_t(opening + 1));
        editor.frame(ctx, in, painter, host);
        EXPECT_EQ(painter.commands()[1].op, DrawCommand::Op::push_clip);
        bool drew_image = false;
        // The painter numbers its images from 1, so the second opening must draw image 2 and not
        // the handle left from the first.
        for (const DrawCommand& d : painter.commands()) drew_image |= d.op == DrawCommand::Op::image && d.image == opening + 1;
        EXPECT_TRUE(drew_image);
        EXPECT_EQ(painter.images_created, opening + 1) << "uploaded once per opening";
        EXPECT_TRUE(ctx.repaint);
    }
    EXPECT_EQ(painter.fonts.front(), "kalam");
}

// The right-click menu.
TEST(Menu, MarksTheCurrentItemsAndActsOnTheOthers) {
    // One menu item clicked from one starting state. current says whether the item is drawn in
    // coral before the click, want and want_size what the host receives, and stays_open whether
    // the menu is still there afterwards.
    struct Case {
        const char* item;
        double os;
        bool ext;
        float width;
        bool current;
        std::vector<Call> want;
        std::vector<std::pair<uint32_t, uint32_t>> want_size;
        bool stays_open;
    };
    const double half = 0.5;
    // os has the plain values 0, 1 and 2, sent as 0.0, 0.5 and 1.0. A current oversampling item
    // sends nothing and leaves the menu open. The sidechain item is coral when on and still acts,
    // as it is a toggle, and a current size is requested again.
    const std::vector<Case> cases = {
        {"OFF", 0, false, 1304, true, {}, {}, true},
        {"2x", 1, false, 1304, true, {}, {}, true},
        {"4x", 1, false, 1304, false, {{Call::begin, param::os, 0}, {Call::set, param::os, 1.0}, {Call::end, param::os, 0}}, {}, false},
        {"OFF", 2, false, 1304, false, {{Call::begin, param::os, 0}, {Call::set, param::os, 0.0}, {Call::end, param::os, 0}}, {}, false},
        {"2x", 2, false, 1304, false, {{Call::begin, param::os, 0}, {Call::set, param::os, half}, {Call::end, param::os, 0}}, {}, false},
        {"EXTERNAL SIDECHAIN: OFF", 1, false, 1304, false, {{Call::begin, param::ext, 0}, {Call::set, param::ext, 1.0}, {Call::end, param::ext, 0}}, {}, false},
        {"EXTERNAL SIDECHAIN: ON", 1, true, 1304, true, {{Call::begin, param::ext, 0}, {Call::set, param::ext, 0.0}, {Call::end, param::ext, 0}}, {}, false},
        {"100 %", 1, false, 1304, true, {}, {{1304, 398}}, false},
        {"80 %", 1, false, 1304, false, {}, {{1043, 324}}, false},
        {"80 %", 1, false, 1043, true, {}, {{1043, 324}}, false},  // asked again, and the menu closes
        {"100 %", 1, false, 1043, false, {}, {{1304, 398}}, false},
    };
    for (const Case& c : cases) {
        // The width decides which size counts as current: 1304 goes with 398 and 1043 with 324.
        Harness h(c.width, c.width == 1304 ? 398.0f : 324.0f);
        h.host.set_plain(param::os, c.os);
        h.host.set_plain(param::ext, c.ext ? 1.0 : 0.0);
        h.click(h.at(100.0f, 28.0f), MouseButton::secondary);
        // Stops here when the item is missing, as the next line follows the pointer.
        ASSERT_NE(h.find_text(c.item), nullptr) << c.item;
        EXPECT_EQ(h.find_text(c.item)->color, c.current ? palette::coral : palette::cream) << c.item;
        h.click_text(c.item);
        EXPECT_EQ(h.host.take(), c.want) << c.item << " os " << c.os;
        EXPECT_EQ(h.host.size_requests, c.want_size) << c.item;
        h.frame();
        // The OVERSAMPLING heading stands for the whole menu, since the item texts also depend on
        // the state.
        EXPECT_EQ(h.find_text("OVERSAMPLING") != nullptr, c.stays_open) << c.item;
    }
}

TEST(Menu, OpensAtThePointerInTheCanvasOnlyAndClosesOnAPrimaryClickOutside) {
    Harness h;
    // Given in window points: y = 15 lies within the 30 pixels of the preset bar.
    h.click({300.0f, 15.0f}, MouseButton::secondary);
    EXPECT_EQ(h.find_text("OVERSAMPLING"), nullptr) << "the preset bar opens no menu";
    const Point where = h.at(120.0f, 30.0f);
    h.click(where, MouseButton::secondary);
    ASSERT_NE(h.find_text("OVERSAMPLING"), nullptr);
    const float margin = h.cv().margin(1.4f);
    // The heading is inset from the menu's corner by the margin, so corner and pointer coincide
    // when the difference is just that.
    EXPECT_NEAR(h.find_text("OVERSAMPLING")->a.x, where.x + margin, 1e-3);
    EXPECT_NEAR(h.find_text("OVERSAMPLING")->a.y, where.y + margin, 1e-3);
    const Point moved = h.at(20.0f, 10.0f);
    // Sent with the menu still open, so this checks that it moves instead of closing.
    h.click(moved, MouseButton::secondary);
    EXPECT_NEAR(h.find_text("OVERSAMPLING")->a.x, moved.x + margin, 1e-3) << "a further secondary click moves it";
    // Outside the menu. Closing it must not pass the click on as a gesture, which the empty take
    // below confirms.
    h.click(h.at(200.0f, 60.0f));
    h.frame();
    EXPECT_EQ(h.find_text("OVERSAMPLING"), nullptr);
    EXPECT_TRUE(h.host.take().empty());
}

TEST(About, OpensFromTheMenuAndTheMakerNameAndClosesThreeWays) {
    Harness h;
    // The zone around the maker's name. A click on it opens the panel, and another one closes it.
    const Point maker = h.at(9.0f, 9.0f);
    h.click(maker);
    ASSERT_NE(h.find_text("VOK SOLKA"), nullptr);
    EXPECT_NE(h.find_text(PLUGIN_LEGAL), nullptr);
    EXPECT_NE(h.find_text(PLUGIN_CONTACT), nullptr);
    h.click_text("vokaudiolabs.com");
    // open_url is recorded by the fake host, so no browser is started.
    EXPECT_EQ(h.host.urls, std::vector<std::string>{std::string(PLUGIN_URL)});
    EXPECT_NE(h.find_text("VOK SOLKA"), nullptr) << "the link leaves the panel open";
    h.click(maker);
    h.frame();
    EXPECT_EQ(h.find_text("VOK SOLKA"), nullptr) << "the zone toggles";

    h.click(h.at(100.0f, 28.0f), MouseButton::secondary);
    h.click_text("ABOUT");
    h.frame();
    ASSERT_NE(h.find_text("VOK SOLKA"), nullptr);
    h.click_text("CLOSE");
    h.frame();
    EXPECT_EQ(h.find_text("VOK SOLKA"), nullptr);

    h.click(maker);
    // Window points near the bottom left corner, outside the panel.
    h.click({5.0f, 394.0f}, MouseButton::middle);
    h.frame();
    EXPECT_EQ(h.find_text("VOK SOLKA"), nullptr) << "any button outside closes it";

    // Open across a closing of the window: the flag is the editor's.
    h.click(maker);
    // Acts out a window closed and opened again. Two frames are needed after it, as the first one
    // only uploads; about_open outlives both because the reset touches the context and not the
    // editor.
    h.editor.window_opened();
    h.ctx.reset();
    h.frame();
    h.frame();
    EXPECT_NE(h.find_text("VOK SOLKA"), nullptr);
    EXPECT_TRUE(h.host.take().empty());
}

TEST(About, ThePanelTakesThePointerFromTheKnobsUnderIt) {
    Harness h;
    h.host.set_plain(param::trim, 0.0);
    // Set directly so that the test does not depend on how the panel is opened.
    h.editor.about_open = true;
    h.frame();
    h.move(h.at(TRIM.x, TRIM.y));
    // Trim is at 0, so its bubble would read "0.00" if the knob noticed the pointer.
    EXPECT_EQ(h.find_text("0.00"), nullptr) << "no value bubble through the panel";
    h.press();
    // Without the panel this would be a drag of a quarter of the range, from 0 to 0.25.
    h.move(h.in.pointer + Point{0, -50});
    h.release();
    EXPECT_TRUE(h.host.take().empty());
    EXPECT_TRUE(h.editor.about_open) << "a press inside the panel keeps it open";
}

// The preset bar.
struct BarHarness : Harness {
    // A user category before the editor reads the list.
    static void spill(const fs::path& p, std::string_view text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    BarHarness(std::initializer_list<std::pair<std::string, std::string>> presets) {
        for (const auto& [category, label] : presets) {
            Preset p = init_preset();
            p.name = label;
            p.category = category;
            // Differs from the default 0.785, so a test can tell one of these presets from Init by
            // mix alone. 0.25 is exact in a float and survives the file unchanged.
            p.params["mix"] = 0.25f;
            spill(root.path / category / (label + ".json"), preset_file_text(p));
        }
        // The base class has already built the editor on an empty root, so the list is read again
        // once the files exist. list_changed follows the new list, and the frame draws it.
        editor.bar.list = list_presets(root.path);
        editor.list_changed();
        frame();
    }
    const std::string& status() const { return editor.bar.status; }
    std::string closed_preset_text() const {
        // The preset drop-down's text follows the category's.
        const auto& cmds = painter.commands();
        for (size_t i = 0; i < cmds.size(); ++i)
            if (cmds[i].op == DrawCommand::Op::text && cmds[i].a.y < PRESET_BAR_HEIGHT && cmds[i].a.x > 100.0f &&
                cmds[i].a.x < 130.0f)
                return std::string(painter.text_of(cmds[i]));
        return {};
    }
};

// The list holds one entry, so both arrows wrap round to index 0 and apply it once more.
TEST(PresetBar, WithOnlyInitTheArrowsReapplyItAndSaveAndDeleteAreDisabled) {
    BarHarness h({});
    // Moved away from the default first; otherwise a preset that was not applied would go
    // unnoticed.
    h.host.set_plain(param::mix, 0.3);
    h.click_text("\u25b6");
    EXPECT_NEAR(h.host.params.get(param::mix), 0.785, 1e-6);
    EXPECT_EQ(h.editor.bar.selected, 0u);
    h.click_text("\u25c0");
    EXPECT_EQ(h.editor.bar.selected, 0u);
    EXPECT_EQ(h.find_text("Save")->color, h.ctx.style.disabled.text);
    h.click_text("Save");
    h.click_text("Delete");
    // No status text and no armed delete show that the disabled buttons took no click.
    EXPECT_EQ(h.status(), "");
    EXPECT_FALSE(h.editor.bar.delete_armed);
}

TEST(PresetBar, DeleteArmsThenDeletesAndApplyingOrSaveAsDisarms) {
    BarHarness h({{"Drums", "Kick"}, {"Drums", "Snare"}});
    // One step from Init leads to the first user preset. Its mix of 0.25 proves that it was
    // applied and not merely selected.
    h.click_text("\u25b6");
    ASSERT_EQ(h.editor.bar.list[*h.editor.bar.selected].label, "Kick");
    EXPECT_NEAR(h.host.params.get(param::mix), 0.25, 1e-6);

    // Disarmed by the arrows, by Save as…, and by a preset chosen in the list.
    h.click_text("Delete");
    EXPECT_TRUE(h.editor.bar.delete_armed);
    // The armed button changes its own text, so the second click has to look for the new one.
    EXPECT_NE(h.find_text("Really delete?"), nullptr);
    // Back to Init and forward again, so the following steps start from Kick once more.
    h.click_text("\u25c0");
    h.click_text("\u25b6");
    EXPECT_FALSE(h.editor.bar.delete_armed);
    h.click_text("Delete");
    h.click_text("Save as\u2026");
    EXPECT_FALSE(h.editor.bar.delete_armed);
    h.click_text("Cancel");
    h.click_text("Delete");
    h.click_text("Kick");  // opens the preset list
    // In the open list the entry is drawn as the label, two spaces and a middle dot, and find_text
    // wants all of it.
    h.click_text("Snare  \u00b7");
    EXPECT_FALSE(h.editor.bar.delete_armed);
    EXPECT_EQ(h.editor.bar.list[*h.editor.bar.selected].label, "Snare");

    h.click_text("Delete");
    h.click_text("Really delete?");
    EXPECT_EQ(h.status(), "deleted");
    EXPECT_FALSE(fs::exists(h.root.path / "Drums" / "Snare.json"));
    // Deleting selects no neighbour, although Kick is still in Drums. The category stays, so the
    // user remains where the preset was.
    EXPECT_FALSE(h.editor.bar.selected);
    EXPECT_EQ(h.editor.bar.current_category, "Drums");
    h.frame();
    EXPECT_NE(h.find_text("\u2014"), nullptr) << "nothing selected";
}

TEST(PresetBar, SaveAsWithInitSelectedWritesUserInit) {
    BarHarness h({});
    h.click_text("Save as\u2026");
    // Init is proposed under its own name but in the category User, so saving makes a user file
    // and leaves the built-in entry alone.
    EXPECT_EQ(h.editor.bar.name_text, "Init");
    EXPECT_EQ(h.editor.bar.category_text, "User");
    h.click_text("OK");
    EXPECT_EQ(h.status(), "saved");
    EXPECT_FALSE(h.editor.bar.save_as);
    EXPECT_TRUE(fs::exists(h.root.path / "User" / "Init.json"));
    ASSERT_TRUE(h.editor.bar.selected);
    const PresetEntry& e = h.editor.bar.list[*h.editor.bar.selected];
    // There are now two entries labelled Init; the user flag shows that the new one is selected.
    EXPECT_TRUE(e.user);
    EXPECT_EQ(e.label, "Init");
    EXPECT_EQ(h.editor.bar.current_category, "User");
}

TEST(PresetBar, SaveAsTakesTheKeyboardEnterConfirmsAndEscapeCancels) {
    BarHarness h({});
    h.click_text("Save as\u2026");
    // The row opens with its name field focused and the proposed name selected, so typing replaces
    // "Init" instead of adding to it.
    h.in.text = "Bass";  // replaces the selected proposal
    h.frame();
    EXPECT_EQ(h.editor.bar.name_text, "Bass");
    // Enter does the work of OK, without a click on the button.
    h.keys({ui::Key::enter});
    EXPECT_EQ(h.status(), "saved");
    EXPECT_TRUE(fs::exists(h.root.path / "User" / "Bass.json"));
    EXPECT_FALSE(h.editor.bar.save_as);

    EXPECT_FALSE(h.ctx.wants_keyboard) << "keys go back to the host";

    h.frame();
    h.click_text("Save as\u2026");
    EXPECT_TRUE(h.ctx.wants_keyboard);
    h.keys({ui::Key::escape});
    EXPECT_FALSE(h.editor.bar.save_as);
    // The "saved" from the first half is gone too, so an old message does not stay beside a
    // cancelled row.
    EXPECT_EQ(h.status(), "");
}

TEST(PresetBar, AnEmptyNameKeepsTheRowOpenWithTheLibrarysMessage) {
    BarHarness h({});
    h.click_text("Save as\u2026");
    // Clear the name in its field: click it, select all, delete.
    h.click(h.text_centre("Init") );
    // Select all needs the field to have the focus, which the click before gives it.
    h.keys({ui::Key::a}, {.ctrl = true});
    h.keys({ui::Key::del});
    EXPECT_EQ(h.editor.bar.name_text, "");
    h.click_text("OK");
    EXPECT_EQ(h.status(), "the preset needs a name");
    // The row stays open after the refusal, so the user can type a name and try again.
    EXPECT_TRUE(h.editor.bar.save_as);
    EXPECT_EQ(h.editor.bar.category_text, "User");
    h.frame();
    EXPECT_EQ(h.find_text("the preset needs a name")->color, palette::status_amber);
}

TEST(PresetBar, TheNameFieldTakesAnyTextAndTheLibraryMakesItSafe) {
    BarHarness h({});
    h.click_text("Save as\u2026");
    h.click(h.text_centre("Init"));
    // Moves the caret behind "Init", so the paste is added to the name and not put in its place.
    h.keys({ui::Key::end});
    // Each round adds 8 bytes but 4 characters: a slash, a two-byte letter, a line break and a
    // four-byte emoji. 12500 rounds make 50000 characters, and a cut by bytes could split one of
    // them.
    std::string paste;
    while (paste.size() < 100000) paste += "/Ž\n😀";
    h.in.clipboard = paste;
    h.keys({ui::Key::v}, {.ctrl = true});
    EXPECT_EQ(ui::code_point_count(h.editor.bar.name_text), ui::TEXT_FIELD_MAX_CODE_POINTS);
    h.in.text = "ť";  // typing at the cap adds nothing
    h.frame();
    EXPECT_EQ(ui::code_point_count(h.editor.bar.name_text), ui::TEXT_FIELD_MAX_CODE_POINTS);
    h.click_text("OK");
    EXPECT_EQ(h.status(), "saved");
    ASSERT_TRUE(h.editor.bar.selected);
    const std::string& label = h.editor.bar.list[*h.editor.bar.selected].label;
    // A second, shorter limit: the field keeps up to its own cap, and the library cuts the saved
    // label to 64 code points.
    EXPECT_EQ(ui::code_point_count(label), 64u);
    // The slash after "Init" has become an underscore, so the name cannot lead into another
    // folder.
    EXPECT_EQ(label.substr(0, 5), "Init_");
}

TEST(PresetBar, PopUpsWearTheFaceplatesFillAndACreamOutline) {
    BarHarness h({});
    h.click_text("Init");
    bool fill = false, outline = false;
    for (const DrawCommand& d : h.painter.commands()) {
        // The position leaves out fills that start higher up in the bar.
        fill |= d.op == DrawCommand::Op::fill_rounded_rect && d.color == palette::popup_fill && d.rect.y > 27.0f;
        outline |= d.op == DrawCommand::Op::stroke_rounded_rect && d.color == palette::cream && d.width == 1.0f;
    }
    EXPECT_TRUE(fill);
    EXPECT_TRUE(outline);
}

TEST(PresetBar, ChoosingACategoryWithoutPresetsSelectsNothing) {
    BarHarness h({{"Drums", "Kick"}});
    // find_text takes the first match in drawing order, and the category's text is drawn before
    // the preset's.
    h.click_text("Init");  // the category drop-down
    h.click_text("User");
    EXPECT_FALSE(h.editor.bar.selected);
    EXPECT_EQ(h.editor.bar.current_category, "User");
    h.frame();
    EXPECT_NE(h.find_text("\u2014"), nullptr);
    h.click_text("User");
    // A category with presets selects its first one at once; an empty one clears the selection.
    h.click_text("Drums");
    ASSERT_TRUE(h.editor.bar.selected);
    EXPECT_EQ(h.editor.bar.list[*h.editor.bar.selected].label, "Kick");
}

TEST(PresetBar, AFailedSaveShowsTheErrorAndKeepsTheTexts) {
    BarHarness h({});
    h.click_text("Save as\u2026");
    // A file where the category folder must go.
    BarHarness::spill(h.root.path / "Blocked", "x");
    h.editor.bar.category_text = "Blocked";
    h.click_text("OK");
    // rfind from position 0 tests for a prefix. The rest of the message is left open.
    EXPECT_EQ(h.status().rfind("preset folder: ", 0), 0u) << h.status();
    EXPECT_TRUE(h.editor.bar.save_as);
    // Both texts survive the failure, so the user can change the category and press OK again.
    EXPECT_EQ(h.editor.bar.name_text, "Init");
    EXPECT_EQ(h.editor.bar.category_text, "Blocked");
}

#ifdef __linux__
// Every directory under root, watched for any access at all.
struct Watch {
    // Non-blocking, so that read returns at once when no event waits. touched relies on this to
    // end its loop.
    int fd = inotify_init1(IN_NONBLOCK);
    explicit Watch(const fs::path& root) {
        inotify_add_watch(fd, root.c_str(), IN_ALL_EVENTS);
        // A watch covers one directory and the files directly in it, not its subfolders, so each
        // folder is added by itself. Folders made later are not watched.
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_directory()) inotify_add_watch(fd, e.path().c_str(), IN_ALL_EVENTS);
        touched();  // the walk above opened the folders
    }
    ~Watch() { close(fd); }
    // Empties the queue, so the answer covers the time since the call before.
    bool touched() {
        // The kernel writes inotify_event records into the buffer, hence the alignment. Their
        // content is not read; one event of whatever kind is enough.
        alignas(inotify_event) char buf[4096];
        bool any = false;
        while (read(fd, buf, sizeof buf) > 0) any = true;
        return any;
    }
};

TEST(PresetBar, PaintingNeverTouchesAFile) {
    BarHarness h({{"Drums", "Kick"}, {"User", "Mine"}});
    // Set up after the harness, which writes the presets and reads the list.
    Watch watch(h.root.path);
    ASSERT_FALSE(watch.touched());
    // Frames of every kind: hovering, lists and menus open, the About panel,
    // the save-as row, applying presets (which reads no file).
    for (int i = 0; i < 20; ++i) h.frame();
    EXPECT_FALSE(watch.touched());
    h.click_text("Init");
    h.move(h.text_centre("Drums"));
    // A click far from the open list closes it again.
    h.click({600.0f, 200.0f});
    EXPECT_FALSE(watch.touched());
    // Applies Kick and then Mine, both from what the list already holds in memory.
    h.click_text("\u25b6");
    h.click_text("\u25b6");
    EXPECT_FALSE(watch.touched());
    h.click(h.at(100.0f, 28.0f), MouseButton::secondary);
    h.click_text("ABOUT");
    EXPECT_FALSE(watch.touched());
    h.click_text("Save as\u2026");
    h.frame();
    h.click_text("Cancel");
    EXPECT_FALSE(watch.touched());
    // The detector sees a save.
    h.click_text("Save");
    EXPECT_EQ(h.status(), "saved");
    EXPECT_TRUE(watch.touched());
}
#endif

}  // namespace
}  // namespace solka::test
