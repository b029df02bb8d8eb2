#pragma once
// One frame's snapshot of the user's input, filled by the window from its
// events since the last frame. Positions are logical pixels of the window.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "editor/ui/geometry.h"

namespace solka::ui {

enum class MouseButton : uint8_t { primary, secondary, middle };
inline constexpr size_t MOUSE_BUTTON_COUNT = 3;

// Keys the toolkit reacts to. a, c, v and x matter only with ctrl (or super
// on systems that use it): select all, copy, paste, cut.
enum class Key : uint8_t { left, right, home, end, backspace, del, enter, escape, tab, a, c, v, x };

struct ButtonState {
    bool down = false;      // held at the end of the frame
    bool pressed = false;   // went down during the frame
    bool released = false;  // went up during the frame
};

struct Modifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool super = false;
};

struct Input {
    // The window's logical size and the device pixels per logical pixel.
    float width = 1304.0f;
    float height = 398.0f;
    float pixel_ratio = 1.0f;

    Point pointer;                // last known pointer position
    bool pointer_inside = false;  // the pointer is over the window
    std::array<ButtonState, MOUSE_BUTTON_COUNT> buttons{};
    bool double_click = false;    // the primary button's second press of a double click (with its pressed)
    Modifiers mods;
    float wheel_dx = 0.0f;
    float wheel_dy = 0.0f;       // positive: the wheel turned up (away from the user), in notches

    std::string text;        // characters typed during the frame, UTF-8 (no control characters)
    std::vector<Key> keys;   // keys pressed (or repeated) during the frame, in order
    // The platform's clipboard text, filled when a paste (ctrl+v) is among keys.
    std::string clipboard;

    const ButtonState& button(MouseButton b) const { return buttons[static_cast<size_t>(b)]; }
    ButtonState& button(MouseButton b) { return buttons[static_cast<size_t>(b)]; }
    bool key_pressed(Key k) const {
        for (Key p : keys)
            if (p == k) return true;
        return false;
    }

    // Forgets the frame's events and keeps what lasts (size, pointer, held
    // buttons, modifiers), ready for the next frame. Keeps the capacity.
    void next_frame() {
        for (ButtonState& b : buttons) b.pressed = b.released = false;
        double_click = false;
        wheel_dx = wheel_dy = 0.0f;
        text.clear();
        keys.clear();
        clipboard.clear();
    }
};

}  // namespace solka::ui
