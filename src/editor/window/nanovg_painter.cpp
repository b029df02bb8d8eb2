#include "editor/window/nanovg_painter.h"

#include <algorithm>

#include "editor/window/gl_api.h"
#include "nanovg.h"
#define NANOVG_GL2 1
#include "nanovg_gl.h"

namespace solka::window {
namespace {

NVGcolor to_nvg(ui::Color c) { return nvgRGBA(c.r, c.g, c.b, c.a); }

}  // namespace

NanoVgPainter::NanoVgPainter(std::span<const uint8_t> default_ttf) {
    if (!load_gl_functions()) return;
    vg_ = nvgCreateGL2(NVG_ANTIALIAS);
    if (vg_ && !default_ttf.empty())
        add_font(ui::FONT_DEFAULT, default_ttf.data(), default_ttf.size());
}

NanoVgPainter::~NanoVgPainter() {
    if (vg_) nvgDeleteGL2(vg_);
}

int NanoVgPainter::create_image_rgba(int width, int height, const uint8_t* rgba) {
    if (!vg_ || !rgba || width <= 0 || height <= 0) return 0;
    // No flags: linear filtering both ways, clamped edges, no mip-maps.
    return std::max(0, nvgCreateImageRGBA(vg_, width, height, 0, rgba));
}

void NanoVgPainter::delete_image(int id) {
    if (vg_ && id > 0) nvgDeleteImage(vg_, id);
}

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
    clip_depth_ = 0;
    nvgBeginFrame(vg_, width, height, pixel_ratio);
    nvgResetScissor(vg_);
}

void NanoVgPainter::end_frame() {
    if (vg_) nvgEndFrame(vg_);
}

void NanoVgPainter::fill_rect(ui::Rect r, ui::Color c) {
    if (!vg_) return;
    nvgBeginPath(vg_);
    nvgRect(vg_, r.x, r.y, r.w, r.h);
    nvgFillColor(vg_, to_nvg(c));
    nvgFill(vg_);
}

void NanoVgPainter::fill_rounded_rect(ui::Rect r, float radius, ui::Color c) {
    if (!vg_) return;
    nvgBeginPath(vg_);
    nvgRoundedRect(vg_, r.x, r.y, r.w, r.h, radius);
    nvgFillColor(vg_, to_nvg(c));
    nvgFill(vg_);
}

void NanoVgPainter::stroke_rounded_rect(ui::Rect r, float radius, float width, ui::Color c) {
    if (!vg_) return;
    nvgBeginPath(vg_);
    nvgRoundedRect(vg_, r.x, r.y, r.w, r.h, radius);
    nvgStrokeWidth(vg_, width);
    nvgStrokeColor(vg_, to_nvg(c));
    nvgStroke(vg_);
}

void NanoVgPainter::line(ui::Point a, ui::Point b, float width, ui::Color c) {
    if (!vg_) return;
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
    nvgBeginPath(vg_);
    nvgCircle(vg_, centre.x, centre.y, radius);
    nvgFillColor(vg_, to_nvg(c));
    nvgFill(vg_);
}

void NanoVgPainter::fill_triangle(ui::Point a, ui::Point b, ui::Point c, ui::Color color) {
    if (!vg_) return;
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
    const NVGpaint paint = nvgImagePattern(vg_, dst.x, dst.y, dst.w, dst.h, 0.0f, id, 1.0f);
    nvgBeginPath(vg_);
    nvgRect(vg_, dst.x, dst.y, dst.w, dst.h);
    nvgFillPaint(vg_, paint);
    nvgFill(vg_);
}

void NanoVgPainter::push_clip(ui::Rect r) {
    if (!vg_) return;
    if (clip_depth_ < MAX_CLIPS) {
        float* c = clips_[clip_depth_];
        c[0] = r.x, c[1] = r.y, c[2] = r.w, c[3] = r.h;
    }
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
    for (int i = 0; i < depth; ++i) {
        const float* c = clips_[i];
        if (i == 0) nvgScissor(vg_, c[0], c[1], c[2], c[3]);
        else nvgIntersectScissor(vg_, c[0], c[1], c[2], c[3]);
    }
}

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
    nvgFillColor(vg_, to_nvg(c));
    nvgText(vg_, top_left.x, top_left.y, utf8.data(), utf8.data() + utf8.size());
}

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
    nvgFillColor(vg_, to_nvg(c));
    nvgTextBox(vg_, top_left.x, top_left.y, wrap_width, utf8.data(), utf8.data() + utf8.size());
}

ui::Rect NanoVgPainter::text_box_bounds(const char* font, float size, ui::Point top_left, float wrap_width,
                                        std::string_view utf8) {
    if (utf8.empty() || !set_font(font, size)) return {top_left.x, top_left.y, 0.0f, 0.0f};
    float b[4]{};
    nvgTextBoxBounds(vg_, top_left.x, top_left.y, wrap_width, utf8.data(), utf8.data() + utf8.size(), b);
    return {top_left.x, top_left.y, std::max(0.0f, b[2] - top_left.x), std::max(0.0f, b[3] - top_left.y)};
}

}  // namespace solka::window
