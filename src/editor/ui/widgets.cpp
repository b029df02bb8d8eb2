/*
 * Immediate-mode widgets: a call finds out what the pointer did through ctx.interact, updates the
 * state, draws into a layer's painter and returns the outcome for this frame. State that must
 * outlast a frame, such as cursor, scroll and open, lives in ctx.memory under the widget's key, so
 * a widget has to be given the same key each time. Buttons, labels and fields draw on the base
 * layer, while open lists and tooltips use layers of their own. Sizes are measured with the
 * style's font through ctx.painter().
 */
#include "editor/ui/widgets.h"

#include <algorithm>
#include <cmath>

#include "editor/ui/text.h"

namespace solka::ui {

namespace {

constexpr float FIELD_PADDING = 4.0f;  // text to the field's edge, left and right
constexpr float LIST_MARGIN = 4.0f;    // lines to the list's frame
constexpr float LIST_GAP = 2.0f;       // between a drop-down button and its list

// The order of the tests matters: disabled beats everything, and active beats hovered, so the
// active widget keeps its look when the pointer slides off it. The result refers into ctx.style.
const WidgetLook& look_of(const Context& ctx, WidgetKey key, bool hovered, bool enabled) {
    if (!enabled) return ctx.style.disabled;
    if (ctx.active == key) return ctx.style.active;
    return hovered ? ctx.style.hovered : ctx.style.inactive;
}

float text_width(Context& ctx, std::string_view text) {
    return ctx.painter().text_bounds(ctx.style.font, ctx.style.font_size, {0, 0}, text).w;
}

// Top-left of a line of text of height h centred vertically in r, starting at x.
Point centred_text_origin(Rect r, float x, float h) { return {x, r.y + (r.h - h) / 2}; }

// The byte offset in text nearest to x pixels from its start.
size_t offset_at(Context& ctx, std::string_view text, float x) {
    size_t best = 0;
    // Offset 0 is the first candidate, at a distance of x itself. With boundaries at 0, 7 and 14
    // pixels and x = 10, the distances are 10, 3 and 4, so the offset at 7 wins; a tie goes to the
    // earlier one.
    float best_distance = std::fabs(x);
    for (size_t pos = next_boundary(text, 0); pos <= text.size();) {
        // Whole prefixes are measured instead of adding up single characters, so the result agrees
        // with how the text is laid out. The price is one measurement per code point.
        const float d = std::fabs(text_width(ctx, text.substr(0, pos)) - x);
        if (d < best_distance) {
            best = pos;
            best_distance = d;
        }
        // next_boundary returns the size again at the end, so without this break the loop would
        // not finish.
        if (pos == text.size()) break;
        pos = next_boundary(text, pos);
    }
    return best;
}

}  // namespace

Rect text_size(Context& ctx, std::string_view text) {
    return ctx.painter().text_bounds(ctx.style.font, ctx.style.font_size, {0, 0}, text);
}

// Returns the box the text really covers, not the row, so a caller can place something beside it.
// In a row at y 10 and 30 high, text 14 high lands at y 18. Text wider than the row is not
// clipped.
Rect label(Context& ctx, Rect row, std::string_view text, Color color) {
    const Rect size = text_size(ctx, text);
    const Point at = centred_text_origin(row, row.x, size.h);
    ctx.layer(Layer::base).text(ctx.style.font, ctx.style.font_size, at, color, text);
    return {at.x, at.y, size.w, size.h};
}

void frame_box(Painter& p, Rect r, float radius, Color fill, float stroke_width, Color stroke) {
    // The fill goes first because the stroke is centred on the outline; filling afterwards would
    // cover its inner half.
    p.fill_rounded_rect(r, radius, fill);
    if (stroke_width > 0.0f) p.stroke_rounded_rect(r, radius, stroke_width, stroke);
}

float button_width(Context& ctx, std::string_view text) {
    // Rounded up to whole pixels so the text keeps its padding: 41.3 of text with 6 on either side
    // gives 53.3, hence 54.
    return std::ceil(text_width(ctx, text) + 2 * ctx.style.button_padding);
}

bool button(Context& ctx, WidgetKey key, Rect r, std::string_view text, bool enabled) {
    Response resp;
    // A disabled button skips interact altogether, so it neither reacts to the pointer nor reports
    // a click.
    if (enabled) resp = ctx.interact(key, r);
    const WidgetLook& look = look_of(ctx, key, resp.hovered, enabled);
    Painter& p = ctx.layer(Layer::base);
    frame_box(p, r, ctx.style.widget_radius, look.fill, 1.0f, look.stroke);
    const Rect size = text_size(ctx, text);
    p.text(ctx.style.font, ctx.style.font_size, centred_text_origin(r, r.x + (r.w - size.w) / 2, size.h), look.text,
           text);
    return enabled && resp.clicked;
}

bool edit_text(std::string& text, Memory& m, const Input& input, std::optional<std::string>& clipboard_out,
               size_t max_code_points) {
    size_t& cursor = m.cursor;
    size_t& anchor = m.anchor;
    // The caller may have replaced the text since the offsets were stored. Flooring also pulls an
    // offset past the end back to the end, which the erase and insert calls below rely on.
    cursor = floor_boundary(text, cursor);
    anchor = floor_boundary(text, anchor);
    const bool shift = input.mods.shift;
    const bool command = input.mods.ctrl || input.mods.super;
    bool changed = false;

    auto selection = [&] { return std::pair{std::min(cursor, anchor), std::max(cursor, anchor)}; };
    auto erase_selection = [&] {
        const auto [from, to] = selection();
        if (from == to) return false;
        text.erase(from, to - from);
        cursor = anchor = from;
        return true;
    };
    auto insert = [&](std::string_view typed) {
        const auto [from, to] = selection();
        // Code points that will remain once the selection is replaced. With 10 in the text, 4 of
        // them selected and a limit of 12, 6 remain and 6 may be inserted.
        const size_t others = code_point_count(text) - code_point_count(std::string_view(text).substr(from, to - from));
        const std::string clean = clean_line_text(typed, others < max_code_points ? max_code_points - others : 0);
        // Nothing to insert and nothing to replace, so the text is not reported as changed.
        if (clean.empty() && from == to) return;
        erase_selection();
        text.insert(cursor, clean);
        cursor = anchor = cursor + clean.size();
        changed = true;
    };
    auto move_to = [&](size_t pos) {
        cursor = pos;
        // With shift held the anchor stays behind, which is what extends the selection.
        if (!shift) anchor = pos;
    };

    for (Key key : input.keys) {
        // Taken anew for each key, since an earlier key of the same frame may have moved or erased
        // the selection.
        const auto [from, to] = selection();
        switch (key) {
        // Without shift, an arrow key collapses a selection to its near end instead of stepping.
        // With bytes 1 to 3 of "abcd" selected, left goes to 1 and right to 3.
        case Key::left: move_to(!shift && from != to ? from : prev_boundary(text, cursor)); break;
        case Key::right: move_to(!shift && from != to ? to : next_boundary(text, cursor)); break;
        case Key::home: move_to(0); break;
        case Key::end: move_to(text.size()); break;
        case Key::backspace:
            // erase_selection returns false when nothing is selected, and just then a single code
            // point before the cursor is removed.
            if (!erase_selection() && cursor > 0) {
                const size_t p = prev_boundary(text, cursor);
                text.erase(p, cursor - p);
                cursor = anchor = p;
            }
            changed = true;
            break;
        case Key::del:
            if (!erase_selection() && cursor < text.size()) text.erase(cursor, next_boundary(text, cursor) - cursor);
            changed = true;
            break;
        case Key::a:
            if (command) {
                anchor = 0;
                cursor = text.size();
            }
            break;
        case Key::c:
        case Key::x:
            if (command && from != to) {
                // The copy has to be made before a cut erases the range.
                clipboard_out = text.substr(from, to - from);
                if (key == Key::x) changed |= erase_selection();
            }
            break;
        case Key::v:
            if (command) insert(input.clipboard);
            break;
        // These leave the text alone; text_field looks for the same keys afterwards to give up the
        // focus.
        case Key::enter:
        case Key::escape:
        case Key::tab: break;
        }
    }
    // Input holds keys and characters separately, so their relative order is unknown; the keys act
    // first and the characters go in where they leave the cursor.
    if (!input.text.empty()) insert(input.text);
    return changed;
}

// Works in a fixed order: pointer, keys, scroll, drawing. The frame therefore shows the text and
// cursor as this frame's input left them.
bool text_field(Context& ctx, WidgetKey key, Rect r, std::string& text) {
    const Input& in = ctx.input();
    const Response resp = ctx.interact(key, r, Layer::base, Sense::drag);
    Memory& m = ctx.memory(key);
    const Rect inner = r.grown(-FIELD_PADDING, 0);
    if (resp.hovered || ctx.active == key) ctx.cursor = Cursor::text;

    // Pointer: a press puts the cursor (shift extends the selection), a drag selects.
    const float pointer_x = in.pointer.x - inner.x + m.scroll;
    if (resp.pressed) {
        ctx.focused = key;
        // pointer_x has the scroll added, turning a window position into one within the text:
        // pointer 150, inner edge 100 and scroll 20 give 70.
        m.cursor = offset_at(ctx, text, pointer_x);
        if (!in.mods.shift) m.anchor = m.cursor;
    } else if (resp.dragging) {
        // The anchor stays where the press put it, so dragging selects from there.
        m.cursor = offset_at(ctx, text, pointer_x);
    }
    // A press outside the field takes the focus away before any keys are handled, so keys of that
    // frame no longer edit it.
    if (ctx.focused == key && in.button(MouseButton::primary).pressed && !resp.hovered) ctx.focused = NO_WIDGET;

    bool changed = false;
    if (ctx.focused == key) {
        changed = edit_text(text, m, in, ctx.clipboard_out);
        if (in.key_pressed(Key::enter) || in.key_pressed(Key::escape) || in.key_pressed(Key::tab))
            ctx.focused = NO_WIDGET;
    }
    // Repeated here because a field without focus skips edit_text, yet its offsets are still used
    // to cut the text below.
    m.cursor = floor_boundary(text, m.cursor);
    m.anchor = floor_boundary(text, m.anchor);

    // Keep the cursor inside the visible part.
    const float caret = text_width(ctx, std::string_view(text).substr(0, m.cursor));
    const float full = text_width(ctx, text);
    // The lower bound brings the caret in from the right, the upper one from the left, and also
    // stops empty space opening after the text. With inner.w 100, text 180 wide and the caret at
    // 130, the range is 30 to 80, so a scroll of 0 becomes 30.
    m.scroll = std::clamp(m.scroll, std::max(0.0f, caret - inner.w), std::max(0.0f, std::min(caret, full - inner.w)));

    const bool focused = ctx.focused == key;
    if (focused) ctx.keep_focus();
    Painter& p = ctx.layer(Layer::base);
    const WidgetLook& look = focused ? ctx.style.active : look_of(ctx, key, resp.hovered, true);
    frame_box(p, r, ctx.style.widget_radius, ctx.style.field_fill, 1.0f, focused ? ctx.style.selection : look.stroke);
    // Measured on an empty string so the line height does not depend on the field having content.
    const float line_h = text_size(ctx, "").h;
    const Point origin = centred_text_origin(r, inner.x - m.scroll, line_h);
    p.push_clip(inner);
    // The highlight is drawn before the text, otherwise it would cover the letters.
    if (focused && m.cursor != m.anchor) {
        const size_t from = std::min(m.cursor, m.anchor), to = std::max(m.cursor, m.anchor);
        const float x0 = text_width(ctx, std::string_view(text).substr(0, from));
        const float x1 = text_width(ctx, std::string_view(text).substr(0, to));
        p.fill_rect({origin.x + x0, origin.y, x1 - x0, line_h}, ctx.style.selection);
    }
    p.text(ctx.style.font, ctx.style.font_size, origin, ctx.style.active.text, text);
    if (focused) p.fill_rect({origin.x + caret, origin.y, 1.0f, line_h}, ctx.style.text_cursor);
    p.pop_clip();
    return changed;
}

// Draws the closed button and, while m.open is set, the list under it. An index comes back just in
// the frame a row is clicked; otherwise the result is empty. Marking the selected row is left to
// the caller through ListItem::selected.
std::optional<size_t> drop_down(Context& ctx, WidgetKey key, Rect r, std::string_view closed_text,
                                std::span<const ListItem> items, float list_width) {
    const Input& in = ctx.input();
    const Style& st = ctx.style;
    Memory& m = ctx.memory(key);
    const Response resp = ctx.interact(key, r);
    if (resp.clicked) m.open = !m.open;

    // The button: closed text at the left, a small downward triangle at the right.
    const WidgetLook& look = m.open ? st.active : look_of(ctx, key, resp.hovered, true);
    Painter& base = ctx.layer(Layer::base);
    frame_box(base, r, st.widget_radius, look.fill, 1.0f, look.stroke);
    const float arrow = 4.0f;
    // The tip sits one half-width further in than the padding. With a right edge of 200 and
    // padding 6 it is at x 190, and the triangle spans 186 to 194.
    const Point tip{r.right() - st.button_padding - arrow, r.y + r.h / 2 + arrow / 2};
    base.fill_triangle({tip.x - arrow, tip.y - arrow}, {tip.x + arrow, tip.y - arrow}, tip, look.text);
    if (!closed_text.empty()) {
        const float line_h = text_size(ctx, closed_text).h;
        // Keeps long text off the triangle: a button 100 wide leaves 80 for text, and the triangle
        // begins at 86. The lower limit of 0 prevents a negative width on very narrow buttons.
        base.push_clip({r.x, r.y, std::max(0.0f, r.w - 2 * (arrow + st.button_padding)), r.h});
        base.text(st.font, st.font_size, centred_text_origin(r, r.x + st.button_padding, line_h), look.text,
                  closed_text);
        base.pop_clip();
    }
    if (!m.open) return std::nullopt;

    // The list below the button; when it does not fit above the window's
    // bottom it scrolls with the wheel.
    float widest = 0.0f;
    for (const ListItem& item : items) widest = std::max(widest, text_width(ctx, item.text));
    const float line_h = text_size(ctx, "").h;
    const float row_h = line_h + 2 * st.row_padding;
    const float w = std::max({r.w, list_width, std::ceil(widest + 2 * st.button_padding + 2 * LIST_MARGIN)});
    const float top = r.bottom() + LIST_GAP;
    const float full_h = row_h * static_cast<float>(items.size()) + 2 * LIST_MARGIN;
    // At least one row is shown even when the window leaves no room. With rows 20 high and 10
    // items the full height is 208; in a window 398 high with top at 300, the list gets 96 and can
    // scroll by 112.
    const float h = std::max(row_h + 2 * LIST_MARGIN, std::min(full_h, in.height - top - LIST_GAP));
    const Rect list{r.x, top, w, h};
    ctx.add_area(list, Layer::popup, key);

    // A wheel turned up is positive and moves towards the first item, one row per notch.
    if (ctx.hovering(list, Layer::popup)) m.scroll -= in.wheel_dy * row_h;
    // The inner maximum is needed because h can exceed full_h: an empty list still gets the height
    // of one row.
    m.scroll = std::clamp(m.scroll, 0.0f, std::max(0.0f, full_h - h));

    Painter& p = ctx.layer(Layer::popup);
    frame_box(p, list, st.widget_radius, st.window_fill, st.window_stroke_width, st.window_stroke);
    const Rect inside = list.grown(-LIST_MARGIN);
    p.push_clip(inside);
    std::optional<size_t> chosen;
    for (size_t i = 0; i < items.size(); ++i) {
        const Rect row{inside.x, inside.y - m.scroll + row_h * static_cast<float>(i), inside.w, row_h};
        // Rows wholly outside the list are neither drawn nor tested against the pointer.
        if (row.bottom() < inside.y || row.y > inside.bottom()) continue;
        // The clip limits drawing but not hit testing, so a partly scrolled row is cut to its
        // visible part here; otherwise it would react beyond the list's edge.
        const Rect visible = Rect::from_corners({row.x, std::max(row.y, inside.y)},
                                                {row.right(), std::min(row.bottom(), inside.bottom())});
        const Response line = ctx.interact(key_of(key, i), visible, Layer::popup);
        if (items[i].selected) p.fill_rounded_rect(row, st.widget_radius, st.selection);
        else if (line.hovered) p.fill_rounded_rect(row, st.widget_radius, st.hovered.fill);
        p.text(st.font, st.font_size, {row.x + st.button_padding, row.y + st.row_padding},
               line.hovered || items[i].selected ? st.active.text : st.inactive.text, items[i].text);
        if (line.hovered && !items[i].tooltip.empty()) tooltip(ctx, items[i].tooltip);
        // Remembered instead of returned at once, because the clip still has to be popped and the
        // list closed.
        if (line.clicked) chosen = i;
    }
    p.pop_clip();

    bool pressed_elsewhere = false;
    for (const ButtonState& b : in.buttons) pressed_elsewhere |= b.pressed;
    // Presses on the button itself are left out: its click toggles m.open, so closing on the press
    // would make that click open the list again.
    pressed_elsewhere = pressed_elsewhere && !list.contains(in.pointer) && !r.contains(in.pointer);
    if (chosen || pressed_elsewhere) m.open = false;
    return chosen;
}

void tooltip(Context& ctx, std::string_view text) {
    const Style& st = ctx.style;
    const Input& in = ctx.input();
    const Rect size = text_size(ctx, text);
    const float pad = st.window_margin;
    // The offset from the pointer keeps the box from sitting directly under it.
    Rect box{in.pointer.x + 12.0f, in.pointer.y + 18.0f, size.w + 2 * pad, size.h + 2 * pad};
    // Kept inside the window: flipped above the pointer or moved left where needed.
    if (box.bottom() > in.height) box.y = in.pointer.y - 6.0f - box.h;
    // In a window 1304 wide, a box 100 wide with the pointer at 1290 would end at 1402, so it
    // moves to x 1204. If the box is wider than the window, its left edge stays at 0 and the right
    // side runs out.
    if (box.right() > in.width) box.x = std::max(0.0f, in.width - box.w);
    Painter& p = ctx.layer(Layer::tooltip);
    frame_box(p, box, st.window_radius, st.window_fill, st.window_stroke_width, st.window_stroke);
    p.text(st.font, st.font_size, {box.x + pad, box.y + pad}, st.active.text, text);
}

}  // namespace solka::ui
