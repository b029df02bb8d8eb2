#pragma once
// The toolkit's widgets in the default style, in plain pixels: labels,
// buttons, one-line text fields, drop-down lists, tooltips. Each is a call
// made every frame that draws the widget and returns what the user did.
// All run on the GUI thread; they allocate only where their text does.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "editor/ui/context.h"

namespace solka::ui {

// A text field holds at most this many code points; longer typed or pasted
// text is cut at a code point boundary.
inline constexpr size_t TEXT_FIELD_MAX_CODE_POINTS = 256;

// The size of a line of text in the style's font.
Rect text_size(Context& ctx, std::string_view text);

// A line of text in the style's font, vertically centred in row; returns the text's box.
Rect label(Context& ctx, Rect row, std::string_view text, Color color);

// The width a button needs for its label.
float button_width(Context& ctx, std::string_view label);
// A push button; true when clicked (never while disabled).
bool button(Context& ctx, WidgetKey key, Rect r, std::string_view label, bool enabled = true);

// Applies one frame's keys and typed text to a focused field's text and
// cursor (m.cursor, m.anchor): moving, selecting, deleting, select all, copy,
// cut and paste. Copied text goes to clipboard_out. Returns true when the text changed.
bool edit_text(std::string& text, Memory& m, const Input& input, std::optional<std::string>& clipboard_out,
               size_t max_code_points = TEXT_FIELD_MAX_CODE_POINTS);

// A one-line text field editing text; true when the text changed this frame.
bool text_field(Context& ctx, WidgetKey key, Rect r, std::string& text);

// One line of a drop-down list.
struct ListItem {
    std::string_view text;
    bool selected = false;
    std::string_view tooltip;  // shown while the line is hovered; empty for none
};

// A drop-down: a button showing closed_text (empty draws just the arrow)
// that opens a list of items below it, at least list_width wide. Returns the
// index of the line chosen this frame; choosing a line or clicking elsewhere
// closes the list.
std::optional<size_t> drop_down(Context& ctx, WidgetKey key, Rect r, std::string_view closed_text,
                                std::span<const ListItem> items, float list_width = 0.0f);

// A tooltip near the pointer, in the style's pop-up frame.
void tooltip(Context& ctx, std::string_view text);

// A frame's fill and outline, as pop-ups, lists and panels draw them.
void frame_box(Painter& p, Rect r, float radius, Color fill, float stroke_width, Color stroke);

}  // namespace solka::ui
