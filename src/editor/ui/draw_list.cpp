/*
 * Drawing calls are turned into DrawCommand entries and kept in call order, so a frame can be
 * described now and painted later through replay. Text bytes are collected in one string, and a
 * text command holds an offset and a length into it, which text_of turns back into a view.
 * DrawList hands images, fonts and text measuring straight to its target painter, so layout code
 * gets real sizes while the drawing itself is still deferred. Without a target those calls return
 * neutral results.
 */
#include "editor/ui/draw_list.h"

namespace solka::ui {

// Both containers go together: the offsets in the commands mean nothing once the text arena has
// been emptied.
void CommandList::clear() {
    commands_.clear();
    text_.clear();
}

// The command must come from this list, as its offsets count from the start of this arena. The
// view points into text_, so it lasts until more text is recorded or the list is cleared.
std::string_view CommandList::text_of(const DrawCommand& command) const {
    return std::string_view(text_).substr(command.text_begin, command.text_size);
}

// The reference points into the vector and may dangle after the next add, so callers fill in the
// command before recording another. Fields they leave alone keep the defaults of DrawCommand.
DrawCommand& CommandList::add(DrawCommand::Op op) {
    DrawCommand& command = commands_.emplace_back();
    command.op = op;
    return command;
}

void CommandList::add_text(DrawCommand& command, std::string_view utf8) {
    // The offset has to be taken before the append. With 5 bytes already in the arena, recording
    // "abc" stores begin 5 and size 3, and the arena grows to 8. Offsets survive a reallocation of
    // the string, which pointers would not.
    command.text_begin = static_cast<uint32_t>(text_.size());
    command.text_size = static_cast<uint32_t>(utf8.size());
    text_.append(utf8);
}

void CommandList::fill_rect(Rect r, Color c) {
    DrawCommand& d = add(DrawCommand::Op::fill_rect);
    d.rect = r;
    d.color = c;
}

void CommandList::fill_rounded_rect(Rect r, float radius, Color c) {
    DrawCommand& d = add(DrawCommand::Op::fill_rounded_rect);
    d.rect = r;
    d.radius = radius;
    d.color = c;
}

void CommandList::stroke_rounded_rect(Rect r, float radius, float width, Color c) {
    DrawCommand& d = add(DrawCommand::Op::stroke_rounded_rect);
    d.rect = r;
    d.radius = radius;
    d.width = width;
    d.color = c;
}

void CommandList::line(Point a, Point b, float width, Color c) {
    DrawCommand& d = add(DrawCommand::Op::line);
    d.a = a;
    d.b = b;
    d.width = width;
    d.color = c;
}

void CommandList::fill_circle(Point centre, float radius, Color c) {
    DrawCommand& d = add(DrawCommand::Op::fill_circle);
    // The centre travels in a, the field that also carries line starts and text origins; replay
    // must read it from the same place.
    d.a = centre;
    d.radius = radius;
    d.color = c;
}

void CommandList::fill_triangle(Point a, Point b, Point c, Color color) {
    DrawCommand& d = add(DrawCommand::Op::fill_triangle);
    d.a = a;
    d.b = b;
    d.c = c;
    d.color = color;
}

void CommandList::image(int id, Rect dst) {
    DrawCommand& d = add(DrawCommand::Op::image);
    d.image = id;
    d.rect = dst;
}

void CommandList::push_clip(Rect r) {
    DrawCommand& d = add(DrawCommand::Op::push_clip);
    d.rect = r;
}

void CommandList::pop_clip() { add(DrawCommand::Op::pop_clip); }

void CommandList::text(const char* font, float size, Point top_left, Color c, std::string_view utf8) {
    DrawCommand& d = add(DrawCommand::Op::text);
    // Just the pointer is stored, so the name must still exist when the list is replayed.
    d.font = font;
    d.size = size;
    d.a = top_left;
    d.color = c;
    add_text(d, utf8);
}

void CommandList::text_box(const char* font, float size, Point top_left, float wrap_width, Color c,
                           std::string_view utf8) {
    DrawCommand& d = add(DrawCommand::Op::text_box);
    d.font = font;
    d.size = size;
    d.a = top_left;
    // The wrap width shares a field with the stroke width; op decides which meaning applies.
    d.width = wrap_width;
    d.color = c;
    add_text(d, utf8);
}

// The target must not be this same list, because recording into commands_ while looping over it
// would invalidate the iteration.
void CommandList::replay(Painter& target) const {
    using Op = DrawCommand::Op;
    for (const DrawCommand& d : commands_) {
        // There is no default case, so a new Op needs a line here besides its recording method, or
        // its commands would be passed over at run time.
        switch (d.op) {
        case Op::fill_rect: target.fill_rect(d.rect, d.color); break;
        case Op::fill_rounded_rect: target.fill_rounded_rect(d.rect, d.radius, d.color); break;
        case Op::stroke_rounded_rect: target.stroke_rounded_rect(d.rect, d.radius, d.width, d.color); break;
        case Op::line: target.line(d.a, d.b, d.width, d.color); break;
        case Op::fill_circle: target.fill_circle(d.a, d.radius, d.color); break;
        case Op::fill_triangle: target.fill_triangle(d.a, d.b, d.c, d.color); break;
        case Op::image: target.image(d.image, d.rect); break;
        case Op::push_clip: target.push_clip(d.rect); break;
        case Op::pop_clip: target.pop_clip(); break;
        case Op::text: target.text(d.font, d.size, d.a, d.color, text_of(d)); break;
        case Op::text_box: target.text_box(d.font, d.size, d.a, d.width, d.color, text_of(d)); break;
        }
    }
}

int DrawList::create_image_rgba(int width, int height, const uint8_t* rgba) {
    // 0 is the id the Painter interface reserves for an image that could not be created.
    return target_ ? target_->create_image_rgba(width, height, rgba) : 0;
}

void DrawList::delete_image(int id) {
    if (target_) target_->delete_image(id);
}

bool DrawList::add_font(const char* name, const uint8_t* ttf, size_t size) {
    return target_ && target_->add_font(name, ttf, size);
}

Rect DrawList::text_bounds(const char* font, float size, Point top_left, std::string_view utf8) {
    // With no target the text measures as an empty box at top_left, so callers still get a usable
    // position.
    return target_ ? target_->text_bounds(font, size, top_left, utf8) : Rect{top_left.x, top_left.y, 0, 0};
}

Rect DrawList::text_box_bounds(const char* font, float size, Point top_left, float wrap_width,
                               std::string_view utf8) {
    return target_ ? target_->text_box_bounds(font, size, top_left, wrap_width, utf8)
                   : Rect{top_left.x, top_left.y, 0, 0};
}

}  // namespace solka::ui
