// The faceplate: image, knobs, power lever, lamp, the three selectors and the
// gain-reduction strip, in that drawing order.

#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

#include "editor/frame_parts.h"

namespace solka {

using ui::Color;
using ui::Layer;
using ui::Point;
using ui::Rect;

namespace {

// Centre and radius are in canvas units; the key names the knob's widget and its stored drag
// state.
struct KnobSpec {
    const char* key;
    size_t param;
    float x, y, r;
};
constexpr std::array<KnobSpec, 7> KNOBS{{
    {"input", param::input, 20.0f, 42.8f, 7.6f},
    {"trim", param::trim, 88.0f, 44.0f, 6.4f},
    {"thresh", param::thr, 110.0f, 44.0f, 6.4f},
    {"ratio", param::ratio, 131.0f, 44.0f, 6.4f},
    {"time", param::time, 152.0f, 44.0f, 6.4f},
    {"gain", param::gain, 173.0f, 44.0f, 6.4f},
    {"mix", param::mix, 194.0f, 44.0f, 6.4f},
}};
constexpr float DRAG_PER_POINT = 0.005f;  // 200 points sweep the range
// With Shift held a point counts a tenth, so the full range takes 2000 points.
constexpr float FINE = 0.1f;

// short_names is indexed by variant number, so it needs an entry for each variant of the
// parameter.
struct SelectorSpec {
    const char* key;
    const char* title;
    size_t param;
    Rect left, right;  // arrow hit boxes, units
    Point value;       // value text centre, units
    Color value_color;
    std::span<const char* const> short_names;
};
constexpr std::array<const char*, 8> OPTO_SHORT{"VTL5C3",     "VTL5C1",     "VTL5C2",     "NSL-32SR3",
                                                "3WK 163 41", "3WK 163 43", "3WK 163 81", "LT 2001"};
constexpr std::array<const char*, 10> CAPSULE_SHORT{"T1",          "F1",          "387",     "No. 16", "No. 13C",
                                                    "4 FE 560 01", "4 FE 560 07", "RLA 204", "MK-16",  "MM-2"};
constexpr std::array<const char*, 7> SUPPLY_SHORT{"5.1 V", "20.5 V", "25 mA", "50 V", "60 V", "2.8 V", "12 V"};
const std::array<SelectorSpec, 3> SELECTORS{{
    {"cell", "OPTO CELL", param::opto, {49.1f, 15.8f, 4.8f, 5.0f}, {70.1f, 15.8f, 4.8f, 5.0f}, {62.0f, 19.4f},
     palette::cream, OPTO_SHORT},
    {"caps", "CAPSULE", param::caps, {40.6f, 36.6f, 4.8f, 5.0f}, {70.6f, 36.6f, 4.8f, 5.0f}, {58.0f, 40.2f},
     palette::coral, CAPSULE_SHORT},
    {"feed", "FEED", param::feed, {40.6f, 47.6f, 4.8f, 5.0f}, {70.6f, 47.6f, 4.8f, 5.0f}, {58.0f, 51.2f},
     palette::coral, SUPPLY_SHORT},
}};

// The full names a selector's list shows: the supply names say "ohm" for the sign.
std::string list_name(size_t param, size_t index) {
    std::string name = param_infos()[param].variants[index].name;
    // The sign takes two bytes in UTF-8, hence the length 2. The replacement does not contain it,
    // so the loop ends.
    for (size_t at; (at = name.find("\u03a9")) != std::string::npos;) name.replace(at, 2, "ohm");
    return name;
}

// max that ignores a NaN on either side, as the held values need.
float max_ignoring_nan(float a, float b) {
    // Two NaNs still give NaN; the callers avoid that by passing a finite meter and a held value
    // that starts at 0.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

// Clamps first because converting a float outside the byte range is undefined; the fraction is
// dropped.
uint8_t channel(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// Handles input before drawing, so the pointer and bubble show this frame's value. A drag is one
// host gesture spread over frames: begin_set at its start, set_normalized while it moves, end_set
// at its stop. editor.dragged_param records the open gesture so that Editor::frame or
// window_closing can end it if no stop arrives here.
void knob(Editor& editor, ui::Context& ctx, EditorHost& host, const Canvas& cv, const KnobSpec& k) {
    const ui::WidgetKey key = ui::key_of(k.key);
    const ui::Input& in = ctx.input();
    const ui::Response resp = ctx.interact(key, cv.rect_centred(k.x, k.y, 2.4f * k.r, 2.4f * k.r), Layer::base,
                                           ui::Sense::drag);
    double value = host.normalized_value(k.param);
    // This can be null until a press has asked for the entry, hence the checks on m below.
    ui::Memory* m = ctx.find_memory(key);
    if (resp.pressed) {
        m = &ctx.memory(key);
        // The second press of a double click resets the value, and this flag keeps a drag from
        // that same press from moving it off the default. Each new press sets the flag again.
        m->skip_drag = resp.double_clicked;
        if (resp.double_clicked) {
            value = host.default_normalized(k.param);
            send_gesture(host, k.param, value);
        }
    }
    if (resp.drag_started && m && !m->skip_drag) {
        host.begin_set(k.param);
        editor.dragged_param = k.param;
        m->open = true;
        m->start = value;
        // Starts from the distance already covered since the press, so movement made before the
        // drag was recognised still counts.
        m->accumulated = (in.pointer.y - ctx.press_position().y) * (in.mods.shift ? FINE : 1.0f);
    } else if (resp.dragging && m && m->open) {
        // Runs only on later frames, since the starting frame's movement is already in the total.
        // Scaling each step separately lets Shift change in mid-drag without a jump in value.
        m->accumulated += ctx.pointer_delta().y * (in.mods.shift ? FINE : 1.0f);
    }
    if (resp.dragging && m && m->open) {
        // Screen y grows downwards, so dragging up raises the value: from 0.5, 40 points up give
        // 0.5 + 0.005 * 40 = 0.7. Only the result is clamped, not the total, so an overshoot must
        // be dragged back before the value moves again.
        value = std::clamp(m->start - DRAG_PER_POINT * m->accumulated, 0.0, 1.0);
        host.set_normalized(k.param, value);
    }
    if (resp.drag_stopped && m && m->open) {
        host.end_set(k.param);
        editor.dragged_param.reset();
        m->open = false;
    }

    // The pointer: 0 degrees up, clockwise, over 270 degrees.
    ui::Painter& p = ctx.layer(Layer::base);
    // Value 0 gives -135 degrees, 0.5 points straight up and 1 gives +135. The cosine is negated
    // below because screen y grows downwards.
    const double theta = (std::clamp(value, 0.0, 1.0) * 270.0 - 135.0) * std::numbers::pi / 180.0;
    const Point dir{static_cast<float>(std::sin(theta)), static_cast<float>(-std::cos(theta))};
    const Point a = cv.pt(k.x + 0.18f * k.r * dir.x, k.y + 0.18f * k.r * dir.y);
    const Point b = cv.pt(k.x + 0.80f * k.r * dir.x, k.y + 0.80f * k.r * dir.y);
    p.line(a, b, cv.len(0.13f * k.r), palette::ink);
    // The circles' radius is half the line's width, which rounds off both ends.
    p.fill_circle(a, cv.len(0.065f * k.r), palette::ink);
    p.fill_circle(b, cv.len(0.065f * k.r), palette::ink);
    // The active test keeps the bubble up while a drag has left the knob's box.
    if (resp.hovered || ctx.active == key) {
        draw_bubble(p, cv, {k.x, k.y + k.r + 4.6f}, host.display_text(k.param, value));
    }
}

// The state is read before the click is handled, so a click shows in the lever's position from the
// next frame.
void power_lever(ui::Context& ctx, EditorHost& host, const Canvas& cv) {
    const bool on = host.normalized_value(param::power) >= 0.5;
    if (ctx.interact(ui::key_of("power"), cv.rect_centred(213.0f, 44.0f, 10.0f, 16.0f)).clicked)
        send_gesture(host, param::power, on ? 0.0 : 1.0);
    // On puts the tip above the pivot, at y 38; off puts it below, at y 50.
    const float d = on ? -1.0f : 1.0f;
    ui::Painter& p = ctx.layer(Layer::base);
    const Point p0 = cv.pt(213.0f, 44.0f), p1 = cv.pt(213.0f, 44.0f + 6.0f * d);
    auto rod = [&](Point a, Point b, float width, float dot, Color c) {
        p.line(a, b, cv.len(width), c);
        if (dot > 0) {
            p.fill_circle(a, cv.len(dot), c);
            p.fill_circle(b, cv.len(dot), c);
        }
    };
    // Painted back to front. The ink rod is 0.9 units wider than the body over it, which leaves an
    // outline of 0.45 on each side.
    rod(cv.pt(213.8f, 45.0f), cv.pt(214.0f, 44.0f + 6.0f * d + 1.3f), 2.4f, 0.0f, palette::lever_shadow);
    rod(p0, p1, 3.3f, 1.65f, palette::ink);
    rod(p0, p1, 2.4f, 1.2f, palette::lever_body);
    rod(cv.pt(212.6f, 44.0f), cv.pt(212.6f, 44.0f + 5.8f * d), 0.5f, 0.25f, palette::lever_highlight);
    p.fill_circle(p0, cv.len(1.2f), palette::ink);
    p.fill_circle(p0, cv.len(0.8f), palette::pivot_cap);
}

void lamp(Editor& editor, ui::Context& ctx, const Canvas& cv, float meter) {
    // Peak hold: rises at once and falls by 15 % a frame, so the fade follows the frame rate. With
    // no reduction, 12 dB becomes 10.2 and then 8.67.
    editor.lamp_held_db = max_ignoring_nan(meter, editor.lamp_held_db * 0.85f);
    // Full brightness comes at 12 dB. The exponent lifts small readings: 3 dB gives 0.25 to the
    // power 0.6, about 0.44.
    const float v = std::pow(std::clamp(editor.lamp_held_db / 12.0f, 0.0f, 1.0f), 0.6f);
    ui::Painter& p = ctx.layer(Layer::base);
    p.fill_circle(cv.pt(57.7f, 12.2f), cv.len(1.45f),
                  {channel(184 * v + 43), channel(23 * v + 11), channel(18 * v + 10)});
    p.fill_circle(cv.pt(57.7f, 12.2f), cv.len(0.85f),
                  {channel(212 * v + 43), channel(63 * v + 11), channel(50 * v + 10)});
}

void arrow(ui::Context& ctx, const Canvas& cv, ui::WidgetKey key, Rect box, float dir, bool& clicked) {
    const ui::Response resp = ctx.interact(key, cv.rect(box.x, box.y, box.w, box.h));
    // Set before the early return, so the caller's flag is written on each call. The triangle
    // itself appears only under the pointer, and dir mirrors it.
    clicked = resp.clicked;
    if (!resp.hovered) return;
    ctx.cursor = ui::Cursor::pointing_hand;
    const Point c = box.centre() + Point{0.0f, 0.4f};
    ctx.layer(Layer::base).fill_triangle(cv.pt(c.x + 1.2f * dir, c.y), cv.pt(c.x - 1.2f * dir, c.y - 1.6f),
                                         cv.pt(c.x - 1.2f * dir, c.y + 1.6f), palette::coral);
}

// Draws the arrows and the value text, then the list if it is open. The open flag lives in the
// widget memory under the selector's own key, and changes go to the host as complete gestures.
void selector(ui::Context& ctx, EditorHost& host, const Canvas& cv, const SelectorSpec& sel) {
    const ParamInfo& info = param_infos()[sel.param];
    const size_t n = info.variants.size();
    const double plain = normalized_to_plain(sel.param, host.normalized_value(sel.param));
    // Rounding and clamping keep the index valid for the name tables. The parameter must have at
    // least one variant, or n - 1 would wrap.
    const size_t i = static_cast<size_t>(std::clamp(std::lround(plain), 0L, static_cast<long>(n - 1)));
    const ui::WidgetKey key = ui::key_of(sel.key);
    auto select = [&](size_t j) { send_gesture(host, sel.param, host.normalize(sel.param, static_cast<double>(j))); };

    bool left = false, right = false;
    // Sub-keys 1 and 2 are the arrows, 3 the value text and 100 upwards the list lines; they must
    // stay distinct.
    arrow(ctx, cv, ui::key_of(key, 1), sel.left, -1.0f, left);
    arrow(ctx, cv, ui::key_of(key, 2), sel.right, 1.0f, right);
    // Adding n first keeps the unsigned sum from going below zero: with 8 variants, index 0 steps
    // left to 7. The index i is not updated, so the new value shows from the next frame.
    if (left) select((i + n - 1) % n);
    if (right) select((i + 1) % n);

    // The value text opens and closes the list.
    ui::Memory& m = ctx.memory(key);
    const float size = cv.len(3.0f);
    const std::string_view shown = sel.short_names[i];
    const Rect tb = ctx.painter().text_bounds(ui::FONT_KALAM, size, {0, 0}, shown);
    const Point centre = cv.pt(sel.value.x, sel.value.y - 1.1f);
    const Point at{centre.x - tb.w / 2, centre.y - tb.h / 2};
    const Rect hit = Rect{at.x, at.y, tb.w, tb.h}.grown(cv.len(1.0f));
    const ui::Response resp = ctx.interact(ui::key_of(key, 3), hit);
    if (resp.hovered) ctx.cursor = ui::Cursor::pointing_hand;
    if (resp.clicked) m.open = !m.open;
    ctx.layer(Layer::base).text(ui::FONT_KALAM, size, at, resp.hovered || m.open ? palette::coral : sel.value_color,
                                shown);
    if (!m.open) return;

    // The list: title, then one line per variant.
    const float margin = cv.margin(1.4f), spacing = cv.len(0.3f);
    const float title_size = cv.len(2.6f), line_size = cv.len(2.8f);
    // The whole list is measured first, because the frame must be painted before the text that
    // lies on it.
    float w = ctx.painter().text_bounds(ui::FONT_KALAM, title_size, {0, 0}, sel.title).w;
    float h = ctx.painter().text_bounds(ui::FONT_KALAM, title_size, {0, 0}, sel.title).h;
    // Indexed up to n - 1, so a selector's parameter may have at most ten variants.
    std::array<std::string, 10> names;
    for (size_t j = 0; j < n; ++j) {
        names[j] = list_name(sel.param, j);
        const Rect b = ctx.painter().text_bounds(ui::FONT_KALAM, line_size, {0, 0}, names[j]);
        w = std::max(w, b.w);
        h += spacing + b.h;
    }
    const Rect frame{centre.x - cv.len(20.0f), hit.bottom(), w + 2 * margin, h + 2 * margin};
    ctx.add_area(frame, Layer::popup, key);
    ui::Painter& p = ctx.layer(Layer::popup);
    ui::frame_box(p, frame, cv.radius(1.2f), palette::popup_fill, cv.len(0.35f), palette::cream);
    Point line_at{frame.x + margin, frame.y + margin};
    p.text(ui::FONT_KALAM, title_size, line_at, palette::coral, sel.title);
    line_at.y += ctx.painter().text_bounds(ui::FONT_KALAM, title_size, {0, 0}, sel.title).h + spacing;
    std::optional<size_t> chosen;
    for (size_t j = 0; j < n; ++j) {
        // Passing false for clickable only leaves the cursor alone; clicks are still reported.
        const MenuLine line = menu_line(ctx, ui::key_of(key, 100 + j), cv, line_at, 2.8f, 0.3f, names[j],
                                        j == i ? palette::coral : palette::cream, false, Layer::popup);
        if (line.clicked) chosen = j;
        line_at.y += line.box.h + spacing;
    }
    bool pressed = false;
    for (const ui::ButtonState& b : ctx.input().buttons) pressed |= b.pressed;
    const Point ptr = ctx.input().pointer;
    if (chosen) {
        // Picking the current variant just closes the list and sends the host nothing.
        if (*chosen != i) select(*chosen);
        m.open = false;
    } else if (pressed && !frame.contains(ptr) && !hit.contains(ptr)) {
        m.open = false;
    }
}

void strip(Editor& editor, ui::Context& ctx, const Canvas& cv, float meter) {
    // Falls by 8 % a frame, more slowly than the lamp.
    editor.strip_held_db = max_ignoring_nan(meter, editor.strip_held_db * 0.92f);
    const float g = std::clamp(editor.strip_held_db, 0.0f, 40.0f);
    // The first 12 dB take 55 % of the length and the next 28 dB the rest; both formulas meet at
    // 0.55. So 6 dB gives 0.275, or 33.55 units, and 26 dB gives 0.775, or 94.55 units.
    const float fraction = g <= 12.0f ? 0.55f * g / 12.0f : 0.55f + 0.45f * (g - 12.0f) / 28.0f;
    const float w = 122.0f * fraction;
    ui::Painter& p = ctx.layer(Layer::base);
    if (w > 0.05f) {
        struct Glow {
            float y0, y1, radius;
            Color color;
        };
        constexpr std::array<Glow, 5> layers{{
            {10.28f, 14.12f, 1.92f, palette::meter_glow.with_alpha(45)},
            {11.0f, 13.4f, 1.2f, palette::meter_glow.with_alpha(120)},
            {11.456f, 12.944f, 0.744f, palette::meter_glow.with_alpha(210)},
            {11.648f, 12.752f, 0.552f, palette::coral},
            {11.96f, 12.44f, 0.24f, palette::meter_core},
        }};
        // Layers run from the widest, faintest glow to the narrow core, so the bright parts end up
        // on top.
        for (size_t l = 0; l < layers.size(); ++l) {
            const bool core = l + 1 == layers.size();
            // The bar grows leftwards from x 213. The core is inset by 0.6 at both ends, so at a
            // width of 1.2 or less it has no extent and is skipped.
            const float x0 = 213.0f - w + (core ? 0.6f : 0.0f), x1 = core ? 212.4f : 213.0f;
            if (x1 <= x0) continue;
            p.fill_rounded_rect(Rect::from_corners(cv.pt(x0, layers[l].y0), cv.pt(x1, layers[l].y1)),
                                cv.radius(layers[l].radius), layers[l].color);
        }
    }
    if (ctx.hovering(Rect::from_corners(cv.pt(87.0f, 9.2f), cv.pt(213.0f, 15.2f)))) {
        char text[48];
        // Shows the held, clamped value that the bar shows, not the raw reading.
        std::snprintf(text, sizeof text, "GR \u2212%.1f dB", static_cast<double>(g));
        draw_bubble(p, cv, {152.0f, 21.7f}, text);
    }
}

}  // namespace

// The calls run back to back, so the gesture is closed on return; a knob drag spreads the same
// calls over frames.
void send_gesture(EditorHost& host, size_t index, double normalized) {
    host.begin_set(index);
    host.set_normalized(index, normalized);
    host.end_set(index);
}

void draw_bubble(ui::Painter& p, const Canvas& cv, Point centre_units, std::string_view text) {
    const float size = cv.len(3.0f);
    const Rect tb = p.text_bounds(ui::FONT_KALAM, size, {0, 0}, text);
    // The box adds 1 unit at each side and 0.3 above and below; the text offset further down must
    // match these.
    const Rect box = Rect::centred(cv.pt(centre_units.x, centre_units.y), tb.w + cv.len(2.0f), tb.h + cv.len(0.6f));
    p.fill_rounded_rect(box, std::round(cv.s), palette::bubble_fill);
    p.text(ui::FONT_KALAM, size, box.top_left() + Point{cv.len(1.0f), cv.len(0.3f)}, palette::bubble_text, text);
}

MenuLine menu_line(ui::Context& ctx, ui::WidgetKey key, const Canvas& cv, Point top_left, float size_units,
                   float spacing_units, std::string_view text, Color color, bool clickable, Layer l) {
    const float size = cv.len(size_units);
    MenuLine out;
    // This box excludes the hover padding, so callers step to the next line by its height plus
    // their spacing.
    out.box = ctx.painter().text_bounds(ui::FONT_KALAM, size, top_left, text);
    // Lines sense the pointer up to half the spacing above and below, so
    // neighbours never both light up.
    const ui::Response resp =
        ctx.interact(key, out.box.grown(cv.len(0.3f), cv.len(spacing_units) / 2), l);
    out.hovered = resp.hovered;
    out.clicked = resp.clicked;
    ui::Painter& p = ctx.layer(l);
    if (out.hovered) {
        if (clickable) ctx.cursor = ui::Cursor::pointing_hand;
        // Painted before the text so that it lies behind it, and for any hovered line; clickable
        // affects only the cursor.
        p.fill_rounded_rect(out.box.grown(cv.len(0.3f)), cv.radius(0.6f), palette::highlight);
    }
    p.text(ui::FONT_KALAM, size, top_left, color, text);
    return out;
}

void draw_faceplate(Editor& editor, ui::Context& ctx, EditorHost& host, const Canvas& cv) {
    // The meter is read once a frame; a reading that is not a number counts as none.
    float meter = host.meter_db();
    // Infinity must go too: it would stay in the held values for good, since scaling it down
    // leaves it infinite.
    if (!std::isfinite(meter)) meter = 0.0f;
    // The picture goes first, as everything after it in this layer is painted over it.
    if (editor.faceplate_image != 0) ctx.layer(Layer::base).image(editor.faceplate_image, cv.bounds());
    for (const KnobSpec& k : KNOBS) knob(editor, ctx, host, cv, k);
    power_lever(ctx, host, cv);
    lamp(editor, ctx, cv, meter);
    for (const SelectorSpec& sel : SELECTORS) selector(ctx, host, cv, sel);
    draw_about(editor, ctx, host, cv);
    strip(editor, ctx, cv, meter);
    draw_menu(ctx, host, cv, editor);
}

}  // namespace solka
