/*
 * Draws the editor's shapes, text and images through one NanoVG context. begin_frame() resets the
 * clip stack and the box of what has been drawn; each shape or text call then adds its area to
 * that box through cover() before queueing its path, and end_frame() sends the queue to GL.
 * image() reads the box and the clip depth to choose between an immediate GL quad and the queue,
 * so a drawing method that skipped cover() could end up over an image that should hide it. If the
 * context could not be made, drawing calls do nothing and measuring calls return plain fallback
 * boxes.
 */
#include "editor/window/nanovg_painter.h"

#include <algorithm>

#include "editor/window/gl_api.h"
#include "nanovg.h"
// Asks the header for the GL2 declarations only. The function bodies are compiled in
// nanovg_gl.cpp, and defining the implementation macro here as well would duplicate them.
#define NANOVG_GL2 1
#include "nanovg_gl.h"

namespace solka::window {
namespace {

NVGcolor to_nvg(ui::Color c) { return nvgRGBA(c.r, c.g, c.b, c.a); }

// A line of text stays within this many font sizes below its top (Kalam's
// and DejaVu's line boxes are about 1.2 to 1.6 sizes high).
constexpr float LINE_BOX = 1.7f;

// The comparisons are strict, so boxes that merely share an edge do not overlap: x from 0 to 10
// and x from 10 to 20 gives false.
bool overlaps(const ui::Rect& a, const ui::Rect& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

}  // namespace

// The GL entry points must be loaded before NanoVG compiles its shaders through them; if that
// fails vg_ stays null and ok() is false. The font bytes are not copied, so default_ttf has to
// outlive the painter. A font that fails to register does not change ok().
NanoVgPainter::NanoVgPainter(std::span<const uint8_t> default_ttf) {
    if (!load_gl_functions()) return;
    vg_ = nvgCreateGL2(NVG_ANTIALIAS);
    if (vg_ && !default_ttf.empty())
        add_font(ui::FONT_DEFAULT, default_ttf.data(), default_ttf.size());
}

NanoVgPainter::~NanoVgPainter() {
    if (vg_) nvgDeleteGL2(vg_);
}

// Failure is reported as 0, an id that image() and delete_image() ignore, so a caller may pass a
// failed result on unchecked.
int NanoVgPainter::create_image_rgba(int width, int height, const uint8_t* rgba) {
    if (!vg_ || !rgba || width <= 0 || height <= 0) return 0;
    // No flags: linear filtering both ways, clamped edges, no mip-maps.
    return std::max(0, nvgCreateImageRGBA(vg_, width, height, 0, rgba));
}

void NanoVgPainter::delete_image(int id) {
    if (vg_ && id > 0) nvgDeleteImage(vg_, id);
}

// NanoVG takes the size as an int, hence the upper limit. Font ids start at 0, so success is
// tested with >= 0, unlike image ids, where 0 means none.
bool NanoVgPainter::add_font(const char* name, const uint8_t* ttf, size_t size) {
    if (!vg_ || !name || !ttf || size == 0 || size > 0x7fffffff) return false;
    // A font registered again under its name (the window reopened in the same
    // context) is found, not added twice.
    if (nvgFindFont(vg_, name) >= 0) return true;
    // NanoVG reads the bytes in place and never writes or frees them (freeData 0).
    return nvgCreateFontMem(vg_, name, const_cast<uint8_t*>(ttf), static_cast<int>(size), 0) >= 0;
}

void NanoVgPainter::begin_frame(float width, float height, float pixel_ratio) {
    if (!vg_) return;
    // A push left without its pop in the last frame must not clip this one or keep image() off its
    // quick path.
    clip_depth_ = 0;
    frame_w_ = width;
    frame_h_ = height;
    covered_ = {};
    any_covered_ = false;
    nvgBeginFrame(vg_, width, height, pixel_ratio);
    nvgResetScissor(vg_);
}

void NanoVgPainter::end_frame() {
    if (vg_) nvgEndFrame(vg_);
}

void NanoVgPainter::fill_rect(ui::Rect r, ui::Color c) {
    if (!vg_) return;
    cover(r);
    nvgBeginPath(vg_);
    nvgRect(vg_, r.x, r.y, r.w, r.h);
    nvgFillColor(vg_, to_nvg(c));
    nvgFill(vg_);
}

void NanoVgPainter::fill_rounded_rect(ui::Rect r, float radius, ui::Color c) {
    if (!vg_) return;
    cover(r);
    nvgBeginPath(vg_);
    nvgRoundedRect(vg_, r.x, r.y, r.w, r.h, radius);
    nvgFillColor(vg_, to_nvg(c));
    nvgFill(vg_);
}

void NanoVgPainter::stroke_rounded_rect(ui::Rect r, float radius, float width, ui::Color c) {
    if (!vg_) return;
    // A stroke straddles its path, so half its width lies outside r: a width of 2 reaches 1 pixel
    // beyond. The box has to include that part.
    cover(r.grown(width));
    nvgBeginPath(vg_);
    nvgRoundedRect(vg_, r.x, r.y, r.w, r.h, radius);
    nvgStrokeWidth(vg_, width);
    nvgStrokeColor(vg_, to_nvg(c));
    nvgStroke(vg_);
}

void NanoVgPainter::line(ui::Point a, ui::Point b, float width, ui::Color c) {
    if (!vg_) return;
    // The ends may come in any order, so the corners are sorted first: (30, 5) to (10, 5) gives
    // (10, 5) and (30, 5). That box has no height until it is grown, and cover() would drop it
    // under a clip.
    cover(ui::Rect::from_corners({std::min(a.x, b.x), std::min(a.y, b.y)}, {std::max(a.x, b.x), std::max(a.y, b.y)}).grown(width));
    nvgBeginPath(vg_);
    nvgMoveTo(vg_, a.x, a.y);
    nvgLineTo(vg_, b.x, b.y);
    nvgLineCap(vg_, NVG_BUTT);
    nvgStrokeWidth(vg_, width);
    nvgStrokeColor(vg_, to_nvg(c));
    nvgStroke(vg_);
}

void NanoVgPainter::fill_circle(ui::Point centre, float radius, ui::Color c) {
    if (!vg_) return;
    cover(ui::Rect::centred(centre, 2 * radius, 2 * radius));
    nvgBeginPath(vg_);
    nvgCircle(vg_, centre.x, centre.y, radius);
    nvgFillColor(vg_, to_nvg(c));
    nvgFill(vg_);
}

void NanoVgPainter::fill_triangle(ui::Point a, ui::Point b, ui::Point c, ui::Color color) {
    if (!vg_) return;
    cover(ui::Rect::from_corners({std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y})}, {std::max({a.x, b.x, c.x}), std::max({a.y, b.y, c.y})}));
    nvgBeginPath(vg_);
    nvgMoveTo(vg_, a.x, a.y);
    nvgLineTo(vg_, b.x, b.y);
    nvgLineTo(vg_, c.x, c.y);
    nvgClosePath(vg_);
    nvgFillColor(vg_, to_nvg(color));
    nvgFill(vg_);
}

void NanoVgPainter::image(int id, ui::Rect dst) {
    if (!vg_ || id <= 0) return;
    // The faceplate fills most of the window each frame. Under nothing drawn
    // yet it goes straight to GL as one textured quad (the same bilinear,
    // clamped sampling) instead of through NanoVG's antialiasing shader,
    // which costs a software renderer several milliseconds a frame. NanoVG
    // draws its batch at end_frame, over it.
    if (clip_depth_ == 0 && !(any_covered_ && overlaps(covered_, dst))) {
        if (const GLuint tex = nvglImageHandleGL2(vg_, id)) {
            // No cover() here: the quad reaches the framebuffer at once, so a later quad lands
            // over it in call order and the queued batch lands over both. A zero handle instead
            // falls through to the NanoVG path below.
            draw_quad(tex, dst);
            return;
        }
    }
    cover(dst);
    // The pattern starts at the corner of dst and has its size, so the whole image is stretched
    // over it exactly once.
    const NVGpaint paint = nvgImagePattern(vg_, dst.x, dst.y, dst.w, dst.h, 0.0f, id, 1.0f);
    nvgBeginPath(vg_);
    nvgRect(vg_, dst.x, dst.y, dst.w, dst.h);
    nvgFillPaint(vg_, paint);
    nvgFill(vg_);
}

void NanoVgPainter::cover(ui::Rect r) {
    // Only what the present clips let through counts.
    const int depth = std::min(clip_depth_, MAX_CLIPS);
    // Clips deeper than MAX_CLIPS are not stored and so not applied here. The box can then only
    // come out too large, which costs the quick path but not the drawing order. Example: r {0, 0,
    // 15, 15} under the clip {10, 10, 20, 20} becomes {10, 10, 5, 5}.
    for (int i = 0; i < depth; ++i) {
        const float* c = clips_[i];
        const float x0 = std::max(r.x, c[0]), y0 = std::max(r.y, c[1]);
        const float x1 = std::min(r.right(), c[0] + c[2]), y1 = std::min(r.bottom(), c[1] + c[3]);
        if (x1 <= x0 || y1 <= y0) return;
        r = {x0, y0, x1 - x0, y1 - y0};
    }
    if (!any_covered_) {
        covered_ = r;
        any_covered_ = true;
        return;
    }
    // One bounding box also takes in the gaps: {0, 0, 10, 10} and {90, 0, 10, 10} become {0, 0,
    // 100, 10}. An image between the two then goes through NanoVG, which is slower but still in
    // order.
    const float x0 = std::min(covered_.x, r.x), y0 = std::min(covered_.y, r.y);
    const float x1 = std::max(covered_.right(), r.right()), y1 = std::max(covered_.bottom(), r.bottom());
    covered_ = {x0, y0, x1 - x0, y1 - y0};
}

// Uses the fixed pipeline, so no shader program may be bound; NanoVG unbinds its own after a
// flush. The matrices are overwritten and not restored, which NanoVG does not notice because its
// shader gets the view size as a uniform.
void NanoVgPainter::draw_quad(unsigned texture, ui::Rect dst) {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // Bottom and top are swapped to make y grow downwards in the units given to begin_frame(),
    // matching NanoVG's coordinates.
    glOrtho(0.0, frame_w_, frame_h_, 0.0, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_CULL_FACE);
    glActiveTexture(GL_TEXTURE0);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glBegin(GL_QUADS);
    glTexCoord2f(0.0f, 0.0f), glVertex2f(dst.x, dst.y);
    glTexCoord2f(1.0f, 0.0f), glVertex2f(dst.x + dst.w, dst.y);
    glTexCoord2f(1.0f, 1.0f), glVertex2f(dst.x + dst.w, dst.y + dst.h);
    glTexCoord2f(0.0f, 1.0f), glVertex2f(dst.x, dst.y + dst.h);
    glEnd();
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
}

void NanoVgPainter::push_clip(ui::Rect r) {
    if (!vg_) return;
    if (clip_depth_ < MAX_CLIPS) {
        float* c = clips_[clip_depth_];
        c[0] = r.x, c[1] = r.y, c[2] = r.w, c[3] = r.h;
    }
    // Counted even when the array is full, so that every pop still pairs with its push.
    ++clip_depth_;
    if (clip_depth_ == 1) nvgScissor(vg_, r.x, r.y, r.w, r.h);
    else nvgIntersectScissor(vg_, r.x, r.y, r.w, r.h);
}

void NanoVgPainter::pop_clip() {
    if (!vg_ || clip_depth_ == 0) return;
    --clip_depth_;
    // NanoVG keeps one scissor: rebuild it from the clips still open.
    nvgResetScissor(vg_);
    const int depth = std::min(clip_depth_, MAX_CLIPS);
    // The first clip sets the scissor and the later ones narrow it. With none left the loop does
    // not run and drawing is unclipped.
    for (int i = 0; i < depth; ++i) {
        const float* c = clips_[i];
        if (i == 0) nvgScissor(vg_, c[0], c[1], c[2], c[3]);
        else nvgIntersectScissor(vg_, c[0], c[1], c[2], c[3]);
    }
}

// Drawing and measuring both go through here, so their sizes agree. An unknown name falls back to
// the default font; false means that neither exists. Top alignment makes the y passed to NanoVG
// the top of the line, not its baseline.
bool NanoVgPainter::set_font(const char* font, float size) {
    if (!vg_ || !font) return false;
    int id = nvgFindFont(vg_, font);
    if (id < 0) id = nvgFindFont(vg_, ui::FONT_DEFAULT);
    if (id < 0) return false;
    nvgFontFaceId(vg_, id);
    nvgFontSize(vg_, size);
    nvgTextAlign(vg_, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
    nvgTextLineHeight(vg_, 1.0f);
    return true;
}

void NanoVgPainter::text(const char* font, float size, ui::Point top_left, ui::Color c, std::string_view utf8) {
    if (utf8.empty() || !set_font(font, size)) return;
    // The line box from top_left, as wide as the window allows (glyphs may overhang a little).
    cover({top_left.x - 0.5f * size, top_left.y, frame_w_ + size - top_left.x, LINE_BOX * size});
    nvgFillColor(vg_, to_nvg(c));
    nvgText(vg_, top_left.x, top_left.y, utf8.data(), utf8.data() + utf8.size());
}

// The width is the pen's advance, not the inked extent, and the height is the font's line height.
// Empty text therefore still measures one line high, unlike in text_box_bounds().
ui::Rect NanoVgPainter::text_bounds(const char* font, float size, ui::Point top_left, std::string_view utf8) {
    if (!set_font(font, size)) return {top_left.x, top_left.y, 0.0f, size};
    float ascender = 0, descender = 0, line_h = size;
    nvgTextMetrics(vg_, &ascender, &descender, &line_h);
    const float advance =
        utf8.empty() ? 0.0f : nvgTextBounds(vg_, top_left.x, top_left.y, utf8.data(), utf8.data() + utf8.size(), nullptr);
    return {top_left.x, top_left.y, advance, line_h};
}

void NanoVgPainter::text_box(const char* font, float size, ui::Point top_left, float wrap_width, ui::Color c,
                             std::string_view utf8) {
    if (utf8.empty() || !set_font(font, size)) return;
    // The number of lines is unknown before layout, so the box runs to the bottom of the frame.
    // Size 10 at (20, 30), wrapped at 100 in a frame 200 high, covers {15, 30, 110, 170}.
    cover({top_left.x - 0.5f * size, top_left.y, wrap_width + size, frame_h_ - top_left.y});
    nvgFillColor(vg_, to_nvg(c));
    nvgTextBox(vg_, top_left.x, top_left.y, wrap_width, utf8.data(), utf8.data() + utf8.size());
}

ui::Rect NanoVgPainter::text_box_bounds(const char* font, float size, ui::Point top_left, float wrap_width,
                                        std::string_view utf8) {
    if (utf8.empty() || !set_font(font, size)) return {top_left.x, top_left.y, 0.0f, 0.0f};
    float b[4]{};
    nvgTextBoxBounds(vg_, top_left.x, top_left.y, wrap_width, utf8.data(), utf8.data() + utf8.size(), b);
    // NanoVG returns edges (left, top, right, bottom), turned here into a size from top_left. With
    // top_left (20, 30), edges {19, 30, 95, 58} give {20, 30, 75, 28}.
    return {top_left.x, top_left.y, std::max(0.0f, b[2] - top_left.x), std::max(0.0f, b[3] - top_left.y)};
}

}  // namespace solka::window
