#pragma once
// Turns the window system's events (as pugl reports them) into the editor's
// per-frame input snapshot. Plain logic, no window: tests feed it events.

#include <cstdint>
#include <string>

#include "editor/ui/input.h"
#include "editor/window/pugl_api.h"

namespace solka::window {

struct InputCollector {
    // Physical pixels per logical pixel; positions are divided by it.
    double scale = 1.0;
    // A second primary press within this time and distance is a double click.
    static constexpr double DOUBLE_CLICK_S = 0.4;
    static constexpr float DOUBLE_CLICK_PX = 4.0f;

    // Adds one event to the snapshot being built. Returns true when the event
    // asks the platform to paste (ctrl+v): the key reaches the snapshot only
    // once clipboard_arrived() brings the text. Allocates (text, keys).
    bool add(const PuglEvent& event);
    // The platform's clipboard text for a paste asked for earlier (empty when
    // the clipboard held no text). Allocates.
    void clipboard_arrived(std::string_view text);
    // Called once a frame with the window's clock: a paste that got no
    // answer within a second is given up. Never allocates.
    void expire_paste(double now_s);

    // The snapshot for the frame about to be drawn; size and pixel ratio come
    // from the window. After the frame, next_frame() forgets its events.
    ui::Input& snapshot() { return input_; }
    void next_frame() { input_.next_frame(); }

    // Window closed or focus lost: buttons and modifiers are let go.
    void release_all();

private:
    void set_mods(uint32_t state);
    ui::Point logical(double x, double y) const;

    ui::Input input_;
    double last_press_time_ = -1.0;
    ui::Point last_press_pos_;
    bool paste_pending_ = false;
    double paste_asked_at_ = 0.0;
};

}  // namespace solka::window
