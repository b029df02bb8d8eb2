#include "editor/ui/context.h"

namespace solka::ui {

void Context::begin_frame(const Input& input, Painter& painter) {
    input_ = &input;
    painter_ = &painter;
    for (DrawList& l : layers_) {
        l.clear();
        l.set_target(&painter);
    }
    prev_areas_.swap(areas_);
    areas_.clear();
    cursor = Cursor::arrow;
    clipboard_out.reset();
    repaint = false;
    pointer_delta_ = have_last_pointer_ ? input.pointer - last_pointer_ : Point{};
    last_pointer_ = input.pointer;
    have_last_pointer_ = true;
    hot = NO_WIDGET;
}

void Context::end_frame() {
    for (const DrawList& l : layers_) l.replay(*painter_);
    // An active widget whose button went up without it noticing (it was not
    // drawn this frame) lets go, so nothing stays captured.
    if (active != NO_WIDGET && !input_->button(MouseButton::primary).down) active = NO_WIDGET;
}

void Context::reset() {
    memory_.clear();
    areas_.clear();
    prev_areas_.clear();
    hot = active = focused = NO_WIDGET;
    have_last_pointer_ = false;
    pointer_delta_ = {};
}

void Context::add_area(Rect r, Layer l) { areas_.push_back({r, l}); }


bool Context::over_area(Layer l) const {
    if (!input_ || !input_->pointer_inside) return false;
    for (const auto* list : {&areas_, &prev_areas_})
        for (const Area& a : *list)
            if (a.layer >= l && a.rect.contains(input_->pointer)) return true;
    return false;
}

bool Context::hovering(Rect r, Layer l) const {
    if (!input_ || !input_->pointer_inside || !r.contains(input_->pointer)) return false;
    const Layer above = static_cast<Layer>(static_cast<uint8_t>(l) + 1);
    return l == Layer::tooltip || !over_area(above);
}

Memory* Context::find_memory(WidgetKey key) {
    auto it = memory_.find(key);
    return it == memory_.end() ? nullptr : &it->second;
}

Response Context::interact(WidgetKey key, Rect r, Layer l) {
    Response out;
    const Input& in = *input_;
    const ButtonState& primary = in.button(MouseButton::primary);
    out.hovered = hovering(r, l) && (active == NO_WIDGET || active == key);
    if (out.hovered) hot = key;
    if (out.hovered && primary.pressed) {
        active = key;
        out.pressed = true;
        out.drag_started = true;
        out.double_clicked = in.double_click;
    }
    if (active == key) {
        if (primary.down) {
            out.dragging = true;
        } else {
            out.drag_stopped = true;
            out.clicked = hovering(r, l) && (primary.released || out.pressed);
            active = NO_WIDGET;
        }
    }
    if (out.hovered && in.button(MouseButton::secondary).pressed) out.secondary_clicked = true;
    return out;
}

}  // namespace solka::ui
