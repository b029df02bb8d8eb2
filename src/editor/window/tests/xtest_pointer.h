#pragma once
// The real pointer on a test's X server (XTest), over the editor embedded at
// the top left of the root window at 100 %; `turn(n)` runs the host's loop n
// times so the editor sees each step. Include after the other headers: Xlib's
// macros rename words they use.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cmath>

namespace solka::test {

inline constexpr float CANVAS_SCALE = 5.6715f;  // pixels per canvas unit at 100 %
inline constexpr int PRESET_BAR = 30;           // the bar above the canvas, in pixels
inline int px(float u) { return static_cast<int>(std::lround(u * CANVAS_SCALE)); }
inline int py(float u) { return PRESET_BAR + static_cast<int>(std::lround(u * CANVAS_SCALE)); }

// A connection to the test's X server with XTest, and a mapped top-level
// window of the given size standing in for the host's. `display` is null
// when the server cannot be reached or lacks XTest. Allocates.
struct HostWindow {
    Display* display = nullptr;
    Window window = 0;

    bool open(unsigned width, unsigned height) {
        display = XOpenDisplay(nullptr);
        int ev, err, major, minor;
        if (display == nullptr || !XTestQueryExtension(display, &ev, &err, &major, &minor)) {
            close();
            return false;
        }
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0, 0);
        XMapWindow(display, window);
        XSync(display, False);
        return true;
    }
    void close() {
        if (display == nullptr) return;
        if (window != 0) XDestroyWindow(display, window);
        XCloseDisplay(display);
        display = nullptr;
        window = 0;
    }
};

template <class Turn>
void pointer_to(Display* display, int x, int y, Turn&& turn) {
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XFlush(display);
    turn(3);
}

template <class Turn>
void press(Display* display, unsigned button, bool down, Turn&& turn) {
    XTestFakeButtonEvent(display, button, down ? True : False, CurrentTime);
    XFlush(display);
    turn(3);
}

// Right-click on the faceplate and pick "80 %" from its menu: OVERSAMPLING
// heading, three items, a gap, the side chain, a gap, SCALE, then "80 %".
// Walks down clicking until `heard()` says the host got a resize; the lines
// passed on the way change parameters.
template <class Turn, class Heard>
void choose_80_percent(Display* display, Turn&& turn, Heard&& heard) {
    const auto open_menu = [&] {
        pointer_to(display, px(150.0f), py(24.0f), turn);
        press(display, 3, true, turn);
        press(display, 3, false, turn);
    };
    open_menu();
    const int x = px(150.0f) + 12;
    for (int y = py(24.0f) + 4; y < py(60.0f) && !heard(); y += 3) {
        pointer_to(display, x, y, turn);
        turn(1);
        if (y <= py(24.0f) + px(16.0f)) continue;  // above the scale lines
        press(display, 1, true, turn);
        press(display, 1, false, turn);
        if (!heard()) open_menu();  // reopen it where it was
    }
}

}  // namespace solka::test
