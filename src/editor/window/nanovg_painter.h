#pragma once
// The editor's Painter on NanoVG (OpenGL). Lives inside one GL context: create
// it with the context current, use it between a window's begin and end of
// drawing, destroy it with the context current again.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "editor/ui/painter.h"

struct NVGcontext;

namespace solka::window {

class NanoVgPainter final : public ui::Painter {
public:
    // Creates the NanoVG context (antialiased geometry) and registers
    // default_ttf as the font "default". Allocates.
    explicit NanoVgPainter(std::span<const uint8_t> default_ttf);
    ~NanoVgPainter() override;
    NanoVgPainter(const NanoVgPainter&) = delete;
    NanoVgPainter& operator=(const NanoVgPainter&) = delete;

    // False when the GL context could not take NanoVG's shaders.
    bool ok() const { return vg_ != nullptr; }

    int create_image_rgba(int width, int height, const uint8_t* rgba) override;
    void delete_image(int id) override;
    bool add_font(const char* name, const uint8_t* ttf, size_t size) override;
    void begin_frame(float width, float height, float pixel_ratio) override;
    void end_frame() override;
    void fill_rect(ui::Rect r, ui::Color c) override;
    void fill_rounded_rect(ui::Rect r, float radius, ui::Color c) override;
    void stroke_rounded_rect(ui::Rect r, float radius, float width, ui::Color c) override;
    void line(ui::Point a, ui::Point b, float width, ui::Color c) override;
    void fill_circle(ui::Point centre, float radius, ui::Color c) override;
    void fill_triangle(ui::Point a, ui::Point b, ui::Point c, ui::Color color) override;
    void image(int id, ui::Rect dst) override;
    void push_clip(ui::Rect r) override;
    void pop_clip() override;
    void text(const char* font, float size, ui::Point top_left, ui::Color c, std::string_view utf8) override;
    ui::Rect text_bounds(const char* font, float size, ui::Point top_left, std::string_view utf8) override;
    void text_box(const char* font, float size, ui::Point top_left, float wrap_width, ui::Color c,
                  std::string_view utf8) override;
    ui::Rect text_box_bounds(const char* font, float size, ui::Point top_left, float wrap_width,
                             std::string_view utf8) override;

private:
    bool set_font(const char* font, float size);
    void cover(ui::Rect r);
    void draw_quad(unsigned texture, ui::Rect dst);

    NVGcontext* vg_ = nullptr;
    int clip_depth_ = 0;
    float frame_w_ = 0.0f, frame_h_ = 0.0f;
    ui::Rect covered_;  // what NanoVG has been asked to draw this frame, as one box
    bool any_covered_ = false;
    static constexpr int MAX_CLIPS = 16;
    float clips_[MAX_CLIPS][4]{};
};

}  // namespace solka::window
