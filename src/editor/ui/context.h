#pragma once
// The toolkit's state across frames and what one frame asks of the window.
// Immediate mode: widgets are calls made anew every frame; the context keeps
// only which widget is hot (under the pointer) or active (being pressed or
// dragged), which has the keyboard, per-key window memory, and the layers the
// frame draws into. Everything runs on the GUI thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "editor/ui/draw_list.h"
#include "editor/ui/geometry.h"
#include "editor/ui/input.h"
#include "editor/ui/painter.h"
#include "editor/ui/style.h"

namespace solka::ui {

// A widget's identity across frames: a hash of its name (and of a parent key for rows).
using WidgetKey = uint64_t;
inline constexpr WidgetKey NO_WIDGET = 0;

constexpr WidgetKey key_of(std::string_view name) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return h == NO_WIDGET ? 1 : h;
}
constexpr WidgetKey key_of(WidgetKey parent, uint64_t index) {
    uint64_t h = parent;
    for (int i = 0; i < 8; ++i) h = (h ^ ((index >> (8 * i)) & 0xff)) * 1099511628211ull;
    return h == NO_WIDGET ? 1 : h;
}

enum class Cursor : uint8_t { arrow, pointing_hand, text };

// Drawing order of a frame: each layer is drawn over the ones before it.
enum class Layer : uint8_t { base, popup, panel, tooltip };
inline constexpr size_t LAYER_COUNT = 4;

// What a widget keeps for one opening of the window: a knob's drag, whether a
// list is open, a menu's position, a text field's cursor.
struct Memory {
    bool open = false;         // a list or menu is open; a knob's gesture is open
    bool skip_drag = false;    // this press is a double click: it starts no drag
    double start = 0.0;        // a drag's start value
    double accumulated = 0.0;  // a drag's accumulated travel
    Point position;            // where a menu or list was opened
    size_t cursor = 0;         // text field: byte offset of the cursor
    size_t anchor = 0;         // text field: the other end of the selection
    float scroll = 0.0f;       // text field: pixels scrolled to keep the cursor visible
};

// What a widget reacts to: clicks only, or clicks and drags (a drag starts
// once the pointer has moved DRAG_THRESHOLD pixels with the button held, so a
// plain click or double click on a knob is no drag).
enum class Sense : uint8_t { click, drag };
inline constexpr float DRAG_THRESHOLD = 3.0f;

// How the pointer met a widget this frame.
struct Response {
    bool hovered = false;         // under the pointer and not covered by a higher layer
    bool pressed = false;         // the primary button went down on it
    bool clicked = false;         // the primary button went down and up on it, without a drag
    bool secondary_clicked = false;
    bool double_clicked = false;
    bool drag_started = false;    // the drag began this frame
    bool dragging = false;        // a drag is on (including its first and last frame)
    bool drag_stopped = false;    // the drag ended this frame (button up)
};

struct Context {
    Style style;

    // The frame's requests to the window, set afresh by every frame.
    Cursor cursor = Cursor::arrow;
    std::optional<std::string> clipboard_out;  // text to put on the clipboard
    bool repaint = false;
    // A text field has the keyboard: the window should keep key events for
    // itself; otherwise they belong to the host (its transport keys and so on).
    bool wants_keyboard = false;

    WidgetKey hot = NO_WIDGET;      // under the pointer last time it was asked
    WidgetKey active = NO_WIDGET;   // holds the pointer (pressed or dragged)
    WidgetKey focused = NO_WIDGET;  // takes the keys and typed text

    // Starts a frame: keeps input (which must outlive the frame) and the
    // painter used for measuring, clears the layers and the requests.
    void begin_frame(const Input& input, Painter& painter);
    // Draws the layers into the painter in order and keeps this frame's
    // floating areas for the next frame's hit tests.
    void end_frame();
    // Window closed: forgets window memory, hot, active and focus; the style stays.
    void reset();

    const Input& input() const { return *input_; }
    Painter& painter() { return *painter_; }
    Painter& layer(Layer l) { return layers_[static_cast<size_t>(l)]; }
    // Vertical and horizontal pointer travel since the previous frame.
    Point pointer_delta() const { return pointer_delta_; }

    // A floating frame or pop-up occupies r on layer l this frame: widgets of
    // lower layers under it are not hovered (this frame after the call, and
    // the next frame from its start).
    // owner names the frame, so that it can ask whether the pointer is over
    // some other floating frame.
    void add_area(Rect r, Layer l, WidgetKey owner = NO_WIDGET);
    // True when the pointer is over r and no area of a higher layer covers it.
    bool hovering(Rect r, Layer l = Layer::base) const;
    // True when the pointer is over any area of layer l or higher not owned by except.
    bool over_area(Layer l, WidgetKey except = NO_WIDGET) const;

    // The pointer interaction of a widget: hover, press, click, drag, double click.
    Response interact(WidgetKey key, Rect r, Layer l = Layer::base, Sense sense = Sense::click);
    // Where the primary button last went down.
    Point press_position() const { return press_position_; }

    // The focused widget says it was drawn this frame; focus on a widget that
    // was not drawn is dropped at the end of the frame.
    void keep_focus() { focus_kept_ = true; }

    // Window memory of a widget, created empty on first use; allocates then.
    Memory& memory(WidgetKey key) { return memory_[key]; }
    Memory* find_memory(WidgetKey key);
    void forget(WidgetKey key) { memory_.erase(key); }

private:
    struct Area {
        Rect rect;
        Layer layer;
        WidgetKey owner;
    };
    const Input* input_ = nullptr;
    Painter* painter_ = nullptr;
    std::array<DrawList, LAYER_COUNT> layers_;
    std::vector<Area> areas_;       // this frame's so far
    std::vector<Area> prev_areas_;  // the previous frame's
    std::unordered_map<WidgetKey, Memory> memory_;
    Point last_pointer_;
    bool have_last_pointer_ = false;
    Point pointer_delta_;
    Point press_position_;
    bool drag_on_ = false;  // the active widget's drag has started
    bool focus_kept_ = false;
};

}  // namespace solka::ui
