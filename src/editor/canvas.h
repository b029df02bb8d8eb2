#pragma once
// The faceplate's fixed coordinate system and palette. Geometry is given in
// canvas units (229.9229 x 64.8862) and drawn at s pixels a unit from the
// canvas area's top-left, below the 30-pixel preset bar.

#include <algorithm>
#include <cmath>

#include "editor/ui/geometry.h"

namespace solka {

inline constexpr float CANVAS_WIDTH_UNITS = 229.9229f;
inline constexpr float CANVAS_HEIGHT_UNITS = 64.8862f;

struct Canvas {
    ui::Point origin;  // top-left of the canvas area, pixels
    float s = 1.0f;    // pixels per unit

    // The canvas of a window of width x height logical pixels.
    static Canvas of_window(float width, float height, float bar_height) {
        const float area_w = std::max(0.0f, width), area_h = std::max(0.0f, height - bar_height);
        return {{0.0f, bar_height}, std::min(area_w / CANVAS_WIDTH_UNITS, area_h / CANVAS_HEIGHT_UNITS)};
    }

    ui::Point pt(float x, float y) const { return {origin.x + s * x, origin.y + s * y}; }
    ui::Rect rect(float x, float y, float w, float h) const { return {origin.x + s * x, origin.y + s * y, s * w, s * h}; }
    ui::Rect rect_centred(float cx, float cy, float w, float h) const { return rect(cx - w / 2, cy - h / 2, w, h); }
    ui::Rect bounds() const { return rect(0, 0, CANVAS_WIDTH_UNITS, CANVAS_HEIGHT_UNITS); }
    float len(float units) const { return s * units; }
    // The toolkit keeps corner radii and margins in whole pixels.
    float radius(float units) const { return std::clamp(std::round(s * units), 0.0f, 255.0f); }
    float margin(float units) const { return std::clamp(std::round(s * units), -128.0f, 127.0f); }
    // Menu gaps are kept to 1/32 pixel.
    float gap(float units) const { return std::round(s * units * 32.0f) / 32.0f; }
    // Canvas units of a pixel position.
    ui::Point units_of(ui::Point p) const { return {(p.x - origin.x) / s, (p.y - origin.y) / s}; }
};

namespace palette {
inline constexpr ui::Color cream{236, 230, 214};
inline constexpr ui::Color coral{255, 143, 128};
inline constexpr ui::Color ink{26, 26, 27};
inline constexpr ui::Color bubble_text{25, 25, 27};
inline constexpr ui::Color bubble_fill = ui::Color::from_premultiplied(234, 234, 232, 235);
inline constexpr ui::Color popup_fill{56, 56, 59};
inline constexpr ui::Color bar_fill{38, 38, 42};
inline constexpr ui::Color highlight{227, 34, 28, 40};
inline constexpr ui::Color meter_glow{227, 34, 28};
inline constexpr ui::Color meter_core{255, 232, 226};
inline constexpr ui::Color lever_body{201, 204, 208};
inline constexpr ui::Color lever_highlight{244, 245, 246};
inline constexpr ui::Color pivot_cap{211, 214, 217};
inline constexpr ui::Color lever_shadow{85, 80, 72, 70};
inline constexpr ui::Color status_amber{255, 176, 64};
inline constexpr ui::Color menu_heading{180, 176, 164};
inline constexpr ui::Color scale_heading = ui::Color::from_premultiplied(165, 161, 150, 179);
inline constexpr ui::Color about_body = ui::Color::from_premultiplied(201, 196, 182, 217);
inline constexpr ui::Color about_caption = ui::Color::from_premultiplied(130, 127, 118, 140);
}  // namespace palette

}  // namespace solka
