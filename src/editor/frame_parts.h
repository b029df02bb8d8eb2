#pragma once
// The pieces of the editor's frame, each drawing and handling its part of the
// window. Internal to the editor library.

#include "editor/canvas.h"
#include "editor/editor.h"

namespace solka {

void draw_preset_bar(Editor& editor, ui::Context& ctx, EditorHost& host);
void draw_faceplate(Editor& editor, ui::Context& ctx, EditorHost& host, const Canvas& cv);
// The maker-name zone and the About panel.
void draw_about(Editor& editor, ui::Context& ctx, EditorHost& host, const Canvas& cv);
void draw_menu(ui::Context& ctx, EditorHost& host, const Canvas& cv, Editor& editor);

// One complete host gesture setting a parameter to a normalised value.
void send_gesture(EditorHost& host, size_t index, double normalized);

// A value bubble centred at a canvas point: "kalam" 3.0, bubble colours.
void draw_bubble(ui::Painter& p, const Canvas& cv, ui::Point centre_units, std::string_view text);

// Coral or cream lines of "kalam" text in a popup frame: one line's box and
// whether the pointer is over it.
struct MenuLine {
    ui::Rect box;
    bool hovered = false;
    bool clicked = false;
};
// A line of a popup menu or list at top-left in layer l; a clickable line
// shows the pointing hand and the highlight while hovered.
MenuLine menu_line(ui::Context& ctx, ui::WidgetKey key, const Canvas& cv, ui::Point top_left, float size_units,
                   float spacing_units, std::string_view text, ui::Color color, bool clickable, ui::Layer l);

}  // namespace solka
