/*
 * Gathers pugl events into one input_ record that the window hands to the editor frame by frame.
 * Positions are converted to logical pixels, while keys, text and wheel movement add up in the
 * order they arrive. A paste spans several calls: add() returns true to have the window ask for
 * the clipboard, then clipboard_arrived() delivers the text or expire_paste() gives up.
 */
#include "editor/window/input_collector.h"

#include <cmath>

namespace solka::window {
namespace {

constexpr double PASTE_TIMEOUT_S = 1.0;

// True for the codes below space, delete, and the range 0x80 to 0x9f. Backspace (0x08) is caught,
// while 0xa0 passes as text.
bool is_control_text(const PuglTextEvent& e) {
    return e.character < 0x20 || e.character == 0x7f || (e.character >= 0x80 && e.character < 0xa0);
}

}  // namespace

// At scale 1.5 a physical x of 300 becomes 200. A scale that is not positive counts as 1, which
// avoids dividing by zero.
ui::Point InputCollector::logical(double x, double y) const {
    const double s = scale > 0.0 ? scale : 1.0;
    return {static_cast<float>(x / s), static_cast<float>(y / s)};
}

void InputCollector::set_mods(uint32_t state) {
    input_.mods.shift = (state & PUGL_MOD_SHIFT) != 0;
    input_.mods.ctrl = (state & PUGL_MOD_CTRL) != 0;
    input_.mods.alt = (state & PUGL_MOD_ALT) != 0;
    input_.mods.super = (state & PUGL_MOD_SUPER) != 0;
}

bool InputCollector::add(const PuglEvent& event) {
    switch (event.type) {
    case PUGL_POINTER_IN:
    case PUGL_POINTER_OUT: {
        const PuglCrossingEvent& e = event.crossing;
        input_.pointer = logical(e.x, e.y);
        input_.pointer_inside = event.type == PUGL_POINTER_IN;
        set_mods(e.state);
        return false;
    }
    case PUGL_MOTION: {
        const PuglMotionEvent& e = event.motion;
        input_.pointer = logical(e.x, e.y);
        input_.pointer_inside = true;
        set_mods(e.state);
        return false;
    }
    case PUGL_BUTTON_PRESS:
    case PUGL_BUTTON_RELEASE: {
        const PuglButtonEvent& e = event.button;
        // Guards the array access below; buttons beyond the array are dropped.
        if (e.button >= ui::MOUSE_BUTTON_COUNT) return false;
        input_.pointer = logical(e.x, e.y);
        set_mods(e.state);
        ui::ButtonState& b = input_.buttons[e.button];
        if (event.type == PUGL_BUTTON_PRESS) {
            // down is the present state, while pressed and released mark what happened. A quick
            // click between two frames leaves down false with both marks set, so it is not lost.
            b.down = b.pressed = true;
            if (e.button == 0) {
                const ui::Point p = input_.pointer;
                const bool near = std::fabs(p.x - last_press_pos_.x) <= DOUBLE_CLICK_PX &&
                                  std::fabs(p.y - last_press_pos_.y) <= DOUBLE_CLICK_PX;
                // The distance is tested per axis, in logical pixels. A negative last_press_time_
                // means there is no first press to pair with.
                if (last_press_time_ >= 0.0 && e.time - last_press_time_ <= DOUBLE_CLICK_S && near) {
                    input_.double_click = true;
                    last_press_time_ = -1.0;  // a third press starts a new pair
                } else {
                    last_press_time_ = e.time;
                    last_press_pos_ = p;
                }
            }
        } else {
            b.down = false;
            b.released = true;
        }
        return false;
    }
    case PUGL_SCROLL: {
        const PuglScrollEvent& e = event.scroll;
        // Summed, since several scroll events may arrive before one frame.
        input_.wheel_dx += static_cast<float>(e.dx);
        input_.wheel_dy += static_cast<float>(e.dy);
        set_mods(e.state);
        return false;
    }
    case PUGL_KEY_PRESS: {
        const PuglKeyEvent& e = event.key;
        set_mods(e.state);
        // The letters below count as keys only with Ctrl or Super held; otherwise they arrive as
        // text events.
        const bool command = (e.state & (PUGL_MOD_CTRL | PUGL_MOD_SUPER)) != 0;
        switch (e.key) {
        case PUGL_KEY_LEFT: input_.keys.push_back(ui::Key::left); break;
        case PUGL_KEY_RIGHT: input_.keys.push_back(ui::Key::right); break;
        case PUGL_KEY_HOME: input_.keys.push_back(ui::Key::home); break;
        case PUGL_KEY_END: input_.keys.push_back(ui::Key::end); break;
        case PUGL_KEY_BACKSPACE: input_.keys.push_back(ui::Key::backspace); break;
        case PUGL_KEY_DELETE: input_.keys.push_back(ui::Key::del); break;
        case PUGL_KEY_ESCAPE: input_.keys.push_back(ui::Key::escape); break;
        case '\r':
        case '\n': input_.keys.push_back(ui::Key::enter); break;
        case '\t': input_.keys.push_back(ui::Key::tab); break;
        case 'a':
            if (command) input_.keys.push_back(ui::Key::a);
            break;
        case 'c':
            if (command) input_.keys.push_back(ui::Key::c);
            break;
        case 'x':
            if (command) input_.keys.push_back(ui::Key::x);
            break;
        case 'v':
            // A held key repeats, so further presses are ignored while a request is still
            // unanswered.
            if (command && !paste_pending_) {
                paste_pending_ = true;
                paste_asked_at_ = -1.0;  // the window stamps it with its own clock
                return true;
            }
            break;
        default: break;
        }
        return false;
    }
    case PUGL_KEY_RELEASE:
        set_mods(event.key.state);
        return false;
    case PUGL_TEXT: {
        const PuglTextEvent& e = event.text;
        // Control characters and shortcuts are keys, not text.
        if (is_control_text(e) || (e.state & (PUGL_MOD_CTRL | PUGL_MOD_SUPER))) return false;
        // Appended, so fast typing between two frames keeps every character.
        input_.text.append(e.string);
        return false;
    }
    case PUGL_FOCUS_OUT:
    case PUGL_UNMAP:
        release_all();
        return false;
    default: return false;
    }
}

void InputCollector::clipboard_arrived(std::string_view text) {
    // Drops text nobody is waiting for, including an answer that comes after the timeout.
    if (!paste_pending_) return;
    paste_pending_ = false;
    // The paste key is recorded only now, so the frame that sees it also has the text.
    input_.keys.push_back(ui::Key::v);
    input_.clipboard.assign(text);
}

void InputCollector::expire_paste(double now_s) {
    if (!paste_pending_) return;
    // The first call after the request only stamps the time. Stamped at 10.0, the paste is still
    // awaited at 11.0 and dropped after that.
    if (paste_asked_at_ < 0.0) paste_asked_at_ = now_s;
    else if (now_s - paste_asked_at_ > PASTE_TIMEOUT_S) paste_pending_ = false;
}

// Once focus is lost or the window unmapped, the release events may never come, so held buttons
// are released here and a drag cannot stick. Buttons that were up get no release mark.
void InputCollector::release_all() {
    for (ui::ButtonState& b : input_.buttons) {
        if (b.down) b.released = true;
        b.down = false;
    }
    input_.mods = {};
}

}  // namespace solka::window
