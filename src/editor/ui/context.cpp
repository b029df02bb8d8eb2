/*
 * Decides which widget the pointer acts on and carries that over from frame to frame. begin_frame
 * must come first, as it stores the input and painter pointers the rest reads; widgets then
 * register floating areas and ask interact, which builds on hovering and over_area; end_frame
 * plays the layers into the painter and drops stale capture and focus. Hit tests look at the areas
 * of this frame and of the one before, because a popup may be drawn after the widget it covers.
 */
#include "editor/ui/context.h"

namespace solka::ui {

void Context::begin_frame(const Input& input, Painter& painter) {
    input_ = &input;
    painter_ = &painter;
    for (DrawList& l : layers_) {
        l.clear();
        l.set_target(&painter);
    }
    // Swapping keeps the last frame's areas for hit tests and reuses the storage of the older
    // list.
    prev_areas_.swap(areas_);
    areas_.clear();
    cursor = Cursor::arrow;
    clipboard_out.reset();
    repaint = false;
    wants_keyboard = false;
    focus_kept_ = false;
    // The first frame after a reset has no earlier position, so its travel is zero rather than a
    // jump.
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
    if (!focus_kept_) focused = NO_WIDGET;
    wants_keyboard = focused != NO_WIDGET;
}

void Context::reset() {
    memory_.clear();
    areas_.clear();
    prev_areas_.clear();
    hot = active = focused = NO_WIDGET;
    drag_on_ = false;
    have_last_pointer_ = false;
    pointer_delta_ = {};
}

void Context::add_area(Rect r, Layer l, WidgetKey owner) { areas_.push_back({r, l, owner}); }


bool Context::over_area(Layer l, WidgetKey except) const {
    if (!input_ || !input_->pointer_inside) return false;
    for (const auto* list : {&areas_, &prev_areas_})
        for (const Area& a : *list)
            if (a.layer >= l && (except == NO_WIDGET || a.owner != except) && a.rect.contains(input_->pointer))
                return true;
    return false;
}

bool Context::hovering(Rect r, Layer l) const {
    if (!input_ || !input_->pointer_inside || !r.contains(input_->pointer)) return false;
    const Layer above = static_cast<Layer>(static_cast<uint8_t>(l) + 1);
    // Nothing lies above tooltip, and its successor is no named layer, so the area check is
    // skipped there.
    return l == Layer::tooltip || !over_area(above);
}

Memory* Context::find_memory(WidgetKey key) {
    auto it = memory_.find(key);
    return it == memory_.end() ? nullptr : &it->second;
}

Response Context::interact(WidgetKey key, Rect r, Layer l, Sense sense) {
    Response out;
    const Input& in = *input_;
    const ButtonState& primary = in.button(MouseButton::primary);
    const bool over = hovering(r, l);
    out.hovered = over && (active == NO_WIDGET || active == key);
    if (out.hovered) hot = key;
    if (out.hovered && primary.pressed) {
        active = key;
        drag_on_ = false;
        press_position_ = in.pointer;
        out.pressed = true;
        out.double_clicked = in.double_click;
    }
    if (active == key) {
        // released counts as well: a long move and the release within one frame give drag_started
        // and drag_stopped together, not a click.
        if (sense == Sense::drag && !drag_on_ && (primary.down || primary.released)) {
            const Point d = in.pointer - press_position_;
            if (d.x * d.x + d.y * d.y > DRAG_THRESHOLD * DRAG_THRESHOLD) {
                drag_on_ = true;
                out.drag_started = true;
            }
        }
        out.dragging = drag_on_;
        if (!primary.down) {
            out.drag_stopped = drag_on_;
            out.clicked = !drag_on_ && over;
            active = NO_WIDGET;
            drag_on_ = false;
        }
    }
    if (out.hovered && in.button(MouseButton::secondary).pressed) out.secondary_clicked = true;
    return out;
}

}  // namespace solka::ui
