#pragma once
// Drawing recorded as a list of commands, to be replayed into another painter.
// The toolkit records each layer of a frame into one (so popups drawn early in
// the frame still land above the faceplate), and the recording back end of the
// tests is one. Text lives in one arena per list; clearing keeps the capacity,
// so a list reused frame after frame stops allocating once it has grown.

#include <span>
#include <string>
#include <vector>

#include "editor/ui/painter.h"

namespace solka::ui {

struct DrawCommand {
    enum class Op : uint8_t {
        fill_rect,
        fill_rounded_rect,
        stroke_rounded_rect,
        line,
        fill_circle,
        fill_triangle,
        image,
        push_clip,
        pop_clip,
        text,
        text_box,
    };
    Op op = Op::fill_rect;
    Rect rect;            // rectangles, clip, image destination
    Point a, b, c;        // line ends, circle centre, triangle corners, text top-left
    float radius = 0.0f;  // corner or circle radius
    float width = 0.0f;   // stroke width, text box wrap width
    float size = 0.0f;    // font size
    Color color;
    int image = 0;
    const char* font = nullptr;  // a name that outlives the list (FONT_KALAM, FONT_DEFAULT)
    uint32_t text_begin = 0;
    uint32_t text_size = 0;
};

// Records every drawing call; images, fonts, frames and measuring are left to
// the derived painter. Recording allocates only while the list grows.
class CommandList : public Painter {
public:
    void clear();
    bool empty() const { return commands_.empty(); }
    std::span<const DrawCommand> commands() const { return commands_; }
    std::string_view text_of(const DrawCommand& command) const;
    // Plays the commands into target in order. Allocates nothing itself.
    void replay(Painter& target) const;

    void fill_rect(Rect r, Color c) override;
    void fill_rounded_rect(Rect r, float radius, Color c) override;
    void stroke_rounded_rect(Rect r, float radius, float width, Color c) override;
    void line(Point a, Point b, float width, Color c) override;
    void fill_circle(Point centre, float radius, Color c) override;
    void fill_triangle(Point a, Point b, Point c, Color color) override;
    void image(int id, Rect dst) override;
    void push_clip(Rect r) override;
    void pop_clip() override;
    void text(const char* font, float size, Point top_left, Color c, std::string_view utf8) override;
    void text_box(const char* font, float size, Point top_left, float wrap_width, Color c,
                  std::string_view utf8) override;

protected:
    DrawCommand& add(DrawCommand::Op op);
    void add_text(DrawCommand& command, std::string_view utf8);

private:
    std::vector<DrawCommand> commands_;
    std::string text_;
};

// One layer of a frame: records drawing, measures through the frame's painter.
class DrawList final : public CommandList {
public:
    void set_target(Painter* target) { target_ = target; }

    int create_image_rgba(int width, int height, const uint8_t* rgba) override;
    void delete_image(int id) override;
    bool add_font(const char* name, const uint8_t* ttf, size_t size) override;
    void begin_frame(float, float, float) override {}
    void end_frame() override {}
    Rect text_bounds(const char* font, float size, Point top_left, std::string_view utf8) override;
    Rect text_box_bounds(const char* font, float size, Point top_left, float wrap_width,
                         std::string_view utf8) override;

private:
    Painter* target_ = nullptr;
};

}  // namespace solka::ui
