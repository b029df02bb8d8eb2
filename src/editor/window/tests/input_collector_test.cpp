/*
 * Feeds hand-built pugl events to an InputCollector and checks the snapshot a frame would see,
 * with no window or real clock. The helpers fill in only the event fields the tests need, and
 * times are plain numbers in seconds. A next_frame() call marks a frame boundary: it clears
 * one-frame facts such as presses, keys and clipboard text, while the collector's own memory of
 * the last press or a pending paste has to survive it.
 */
#include "editor/window/input_collector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace solka::window {
namespace {

// PuglEvent is a union, so the type and the fields are written through the same member, and the
// rest stays zero.
PuglEvent button(PuglEventType type, double x, double y, uint32_t b, double t, uint32_t mods = 0) {
    PuglEvent e{};
    e.button.type = type;
    e.button.x = x;
    e.button.y = y;
    e.button.button = b;
    e.button.time = t;
    e.button.state = mods;
    return e;
}
// Time comes before the button here, the reverse of button(). Button 0 is the primary one and 1
// the secondary.
PuglEvent press(double x, double y, double t, uint32_t b = 0) { return button(PUGL_BUTTON_PRESS, x, y, b, t); }
PuglEvent release(double x, double y, double t, uint32_t b = 0) { return button(PUGL_BUTTON_RELEASE, x, y, b, t); }

PuglEvent key(uint32_t k, uint32_t mods = 0) {
    PuglEvent e{};
    e.key.type = PUGL_KEY_PRESS;
    e.key.key = k;
    e.key.state = mods;
    return e;
}

PuglEvent text(const char* utf8, uint32_t character, uint32_t mods = 0) {
    PuglEvent e{};
    e.text.type = PUGL_TEXT;
    e.text.character = character;
    e.text.state = mods;
    // Copying one byte less than the array holds keeps the final zero from the initialiser, so the
    // string stays terminated.
    std::strncpy(e.text.string, utf8, sizeof e.text.string - 1);
    return e;
}

TEST(InputCollector, DoubleClickNeedsTwoNearPressesInTime) {
    struct Case {
        const char* what;
        double x2, t2;
        bool double_click;
    };
    // The first press is at x = 100 and time 0, so the limits of 4 px and 0.4 s apply to x2 - 100
    // and to t2 itself: 3 px and 0.3 s pass, 10 px or 0.6 s fail.
    const Case cases[] = {
        {"same place, quick", 100.0, 0.2, true},
        {"3 px away", 103.0, 0.3, true},
        {"too far", 110.0, 0.2, false},
        {"too late", 100.0, 0.6, false},
    };
    for (const Case& c : cases) {
        InputCollector in;
        in.add(press(100, 50, 0.0));
        in.add(release(100, 50, 0.05));
        // The two presses fall in different frames, so the first must be remembered across the
        // boundary.
        in.next_frame();
        in.add(press(c.x2, 50, c.t2));
        EXPECT_EQ(in.snapshot().double_click, c.double_click) << c.what;
    }
    // A third quick press is the first of a new pair, not a second double click.
    InputCollector in;
    for (double t : {0.0, 0.1}) in.add(press(10, 10, t)), in.add(release(10, 10, t + 0.01));
    EXPECT_TRUE(in.snapshot().double_click);
    in.next_frame();
    // Only 0.1 s after the second press and at the same point, so it would count as double if that
    // press were still remembered.
    in.add(press(10, 10, 0.2));
    EXPECT_FALSE(in.snapshot().double_click);
}

TEST(InputCollector, AClickWithinOneFrameIsPressedAndReleasedAndNotHeld) {
    InputCollector in;
    in.add(press(5, 6, 0.0, 1));
    in.add(release(5, 6, 0.01, 1));
    const ui::ButtonState& b = in.snapshot().button(ui::MouseButton::secondary);
    EXPECT_TRUE(b.pressed);
    EXPECT_TRUE(b.released);
    // Both edges stay set although the button is already up; code that looked at down alone would
    // miss so short a click.
    EXPECT_FALSE(b.down);
    in.next_frame();
    EXPECT_FALSE(in.snapshot().button(ui::MouseButton::secondary).pressed);
}

TEST(InputCollector, PositionsAreLogicalPixels) {
    InputCollector in;
    in.scale = 2.0;
    PuglEvent m{};
    m.motion.type = PUGL_MOTION;
    m.motion.x = 400;
    m.motion.y = 100;
    m.motion.state = PUGL_MOD_SHIFT;
    in.add(m);
    EXPECT_EQ(in.snapshot().pointer, (ui::Point{200, 50}));
    EXPECT_TRUE(in.snapshot().pointer_inside);
    EXPECT_TRUE(in.snapshot().mods.shift);
}

TEST(InputCollector, KeysShortcutsAndText) {
    InputCollector in;
    in.add(key(PUGL_KEY_LEFT));
    in.add(key(PUGL_KEY_BACKSPACE));
    in.add(key('a', PUGL_MOD_CTRL));
    in.add(key('c', PUGL_MOD_CTRL));
    in.add(key('x'));  // a plain x is typed text, not cut
    in.add(key('\r'));
    in.add(text("\x01", 1, PUGL_MOD_CTRL));       // ctrl+a's control character
    in.add(text("x", 'x'));
    in.add(text("\xc5\xa1", 0x161));             // š
    in.add(text("v", 'v', PUGL_MOD_CTRL));
    // Keys keep their order of arrival. Ctrl+a arrives as a key and as a text event, and only the
    // key counts; text typed with ctrl held is dropped too.
    const std::vector<ui::Key> want{ui::Key::left, ui::Key::backspace, ui::Key::a, ui::Key::c, ui::Key::enter};
    EXPECT_EQ(in.snapshot().keys, want);
    EXPECT_EQ(in.snapshot().text, "x\xc5\xa1");
}

TEST(InputCollector, PasteWaitsForTheClipboard) {
    InputCollector in;
    EXPECT_TRUE(in.add(key('v', PUGL_MOD_CTRL)));   // the window asks the platform
    EXPECT_FALSE(in.add(key('v', PUGL_MOD_CTRL)));  // one request at a time
    EXPECT_FALSE(in.snapshot().key_pressed(ui::Key::v));
    in.next_frame();
    in.clipboard_arrived("pasted text");
    EXPECT_TRUE(in.snapshot().key_pressed(ui::Key::v));
    EXPECT_EQ(in.snapshot().clipboard, "pasted text");
    in.next_frame();
    EXPECT_TRUE(in.snapshot().clipboard.empty());

    // A late answer to a paste given up is dropped.
    EXPECT_TRUE(in.add(key('v', PUGL_MOD_CTRL)));
    // The two readings are 1.5 s apart, so the one-second wait is over by the second call even if
    // it is counted from the first.
    in.expire_paste(10.0);
    in.expire_paste(11.5);
    in.clipboard_arrived("late");
    EXPECT_FALSE(in.snapshot().key_pressed(ui::Key::v));
}

TEST(InputCollector, LosingFocusLetsGoOfHeldButtons) {
    InputCollector in;
    in.add(press(1, 1, 0.0));
    in.next_frame();
    PuglEvent f{};
    f.focus.type = PUGL_FOCUS_OUT;
    in.add(f);
    // No release event was fed: losing focus alone must clear down and report the release, so that
    // a drag in progress can end.
    EXPECT_FALSE(in.snapshot().button(ui::MouseButton::primary).down);
    EXPECT_TRUE(in.snapshot().button(ui::MouseButton::primary).released);
}

}  // namespace
}  // namespace solka::window
