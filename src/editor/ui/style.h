#pragma once
// The toolkit's look: a dark style for windows, pop-ups and widgets. The editor
// takes the default and overrides a few fields each frame.

#include "editor/ui/geometry.h"
#include "editor/ui/painter.h"

namespace solka::ui {

struct WidgetLook {
    Color fill;
    Color stroke;
    Color text;
};

struct Style {
    const char* font = FONT_DEFAULT;
    float font_size = 14.0f;        // pixels
    float widget_radius = 3.0f;     // buttons, fields, drop-down buttons
    float item_spacing = 6.0f;      // between widgets of a row
    float button_padding = 6.0f;    // text to the edge of a button, left and right

    Color panel_fill{27, 27, 27};
    Color window_fill{27, 27, 27};   // windows, pop-ups, drop-down lists, tooltips
    Color window_stroke{60, 60, 60};
    float window_stroke_width = 1.0f;
    float window_radius = 6.0f;
    float window_margin = 6.0f;

    WidgetLook inactive{{60, 60, 60}, {60, 60, 60}, {180, 180, 180}};
    WidgetLook hovered{{70, 70, 70}, {150, 150, 150}, {240, 240, 240}};
    WidgetLook active{{55, 55, 55}, {255, 255, 255}, {255, 255, 255}};
    WidgetLook disabled{{40, 40, 40}, {48, 48, 48}, {100, 100, 100}};
    Color field_fill{10, 10, 10};    // text fields
    float row_padding = 3.0f;        // above and below a line of a drop-down list
    Color selection{0, 92, 128};     // selected text, the selected line of a list
    Color text_cursor{192, 222, 255};
    Color separator{60, 60, 60};
};

}  // namespace solka::ui
