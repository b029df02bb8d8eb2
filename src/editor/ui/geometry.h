#pragma once
// Points, rectangles and colours of the editor's drawing, in logical pixels of
// the window unless a name says otherwise. Plain values; nothing allocates.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace solka::ui {

struct Point {
    float x = 0.0f;
    float y = 0.0f;
    constexpr Point operator+(Point o) const { return {x + o.x, y + o.y}; }
    constexpr Point operator-(Point o) const { return {x - o.x, y - o.y}; }
    constexpr Point operator*(float k) const { return {x * k, y * k}; }
    constexpr bool operator==(const Point&) const = default;
};

struct Rect {
    float x = 0.0f;
    float y = 0.0f;
    float w = 0.0f;
    float h = 0.0f;

    static constexpr Rect from_corners(Point a, Point b) { return {a.x, a.y, b.x - a.x, b.y - a.y}; }
    static constexpr Rect centred(Point c, float w, float h) { return {c.x - w / 2, c.y - h / 2, w, h}; }

    constexpr float right() const { return x + w; }
    constexpr float bottom() const { return y + h; }
    constexpr Point top_left() const { return {x, y}; }
    constexpr Point centre() const { return {x + w / 2, y + h / 2}; }
    // Half-open on the right and bottom, so two touching rectangles never both hold a point.
    constexpr bool contains(Point p) const { return p.x >= x && p.x < x + w && p.y >= y && p.y < y + h; }
    constexpr Rect grown(float dx, float dy) const { return {x - dx, y - dy, w + 2 * dx, h + 2 * dy}; }
    constexpr Rect grown(float d) const { return grown(d, d); }
    constexpr Rect translated(Point d) const { return {x + d.x, y + d.y, w, h}; }
    constexpr bool operator==(const Rect&) const = default;
};

// Unpremultiplied 8-bit RGBA.
struct Color {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 255;

    // From the four bytes of a premultiplied colour: each channel divided by alpha, rounded.
    static constexpr Color from_premultiplied(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        if (a == 0) return {0, 0, 0, 0};
        auto un = [a](uint8_t c) {
            const int v = (c * 255 + a / 2) / a;
            return static_cast<uint8_t>(v > 255 ? 255 : v);
        };
        return {un(r), un(g), un(b), a};
    }
    constexpr Color with_alpha(uint8_t alpha) const { return {r, g, b, alpha}; }
    constexpr bool operator==(const Color&) const = default;
};

}  // namespace solka::ui
