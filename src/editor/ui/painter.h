#pragma once
// The drawing interface the editor's frame code paints through. The window
// implements it on NanoVG; tests and the benchmark use a recording back end.
// Coordinates are logical pixels of the window; the frame code converts canvas
// units itself. Calls happen on the GUI thread between begin_frame and end_frame
// (images and fonts may also be created there).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "editor/ui/geometry.h"

namespace solka::ui {

// Font names: the display font the editor registers, and the painter's own default.
inline constexpr const char* FONT_KALAM = "kalam";
inline constexpr const char* FONT_DEFAULT = "default";

struct Painter {
    virtual ~Painter() = default;

    // An RGBA image (unpremultiplied, rows top to bottom), linear filtering for
    // magnification and minification, clamped edges, no mip-maps. Returns its
    // id (> 0), or 0 when it could not be created.
    virtual int create_image_rgba(int width, int height, const uint8_t* rgba) = 0;
    virtual void delete_image(int id) = 0;
    // Registers a TrueType font under name; the bytes must outlive the painter
    // (they are the editor's embedded bytes). False when the font cannot be read.
    virtual bool add_font(const char* name, const uint8_t* ttf, size_t size) = 0;

    // One frame of a window of width x height logical pixels.
    virtual void begin_frame(float width, float height, float pixel_ratio) = 0;
    virtual void end_frame() = 0;

    virtual void fill_rect(Rect r, Color c) = 0;
    virtual void fill_rounded_rect(Rect r, float radius, Color c) = 0;
    // The stroke is centred on the rectangle's outline.
    virtual void stroke_rounded_rect(Rect r, float radius, float width, Color c) = 0;
    // A straight line with butt caps.
    virtual void line(Point a, Point b, float width, Color c) = 0;
    virtual void fill_circle(Point centre, float radius, Color c) = 0;
    virtual void fill_triangle(Point a, Point b, Point c, Color color) = 0;
    // The whole image stretched over dst, untinted.
    virtual void image(int id, Rect dst) = 0;
    // Clips later drawing to r intersected with the current clip, until the matching pop_clip.
    virtual void push_clip(Rect r) = 0;
    virtual void pop_clip() = 0;

    // One line of text whose line box starts at top_left (the font's ascender
    // at top_left.y); size is the font size in pixels. No wrapping.
    virtual void text(const char* font, float size, Point top_left, Color c, std::string_view utf8) = 0;
    // The line box of that text: x from top_left.x over the advance width, y
    // from top_left.y over the font's line height. Measuring never draws.
    virtual Rect text_bounds(const char* font, float size, Point top_left, std::string_view utf8) = 0;
    // A paragraph wrapped at word boundaries to wrap_width, lines one line height apart.
    virtual void text_box(const char* font, float size, Point top_left, float wrap_width, Color c,
                          std::string_view utf8) = 0;
    virtual Rect text_box_bounds(const char* font, float size, Point top_left, float wrap_width,
                                 std::string_view utf8) = 0;
};

}  // namespace solka::ui
