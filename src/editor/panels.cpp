// The right-click menu and the About panel, drawn in canvas units above the faceplate.

#include <array>
#include <cmath>
#include <string>

#include "editor/frame_parts.h"

namespace solka {

using ui::Color;
using ui::Layer;
using ui::Point;
using ui::Rect;

namespace {

// Exactly 1174 still counts as full size, because the test against this limit is a strict
// less-than.
constexpr float SMALL_WIDTH_LIMIT = 1174.0f;  // below it the window counts as 80 %

// Every button in the input counts here, not just the primary one; draw_about uses this to close
// its panel on a press outside.
bool any_pressed(const ui::Input& in) {
    for (const ui::ButtonState& b : in.buttons)
        if (b.pressed) return true;
    return false;
}

std::string_view host_name_of(std::string_view url) {
    if (const size_t at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
    return url.substr(0, url.find('/'));
}

// The normalised position of the os setting's index.
size_t os_index(EditorHost& host) {
    const double v = normalized_to_plain(param::os, host.normalized_value(param::os));
    // Splits halfway between neighbouring indices instead of casting, so a value that comes back
    // slightly off still finds its index: 0.98 gives 1, where a cast would give 0.
    return v < 0.5 ? 0 : v > 1.5 ? 2 : 1;
}

}  // namespace

// Each call handles the opening click, measures the entries, draws them and then carries out the
// one that was clicked. What lasts between calls is the open flag and the position in the
// context's memory; the entries are rebuilt from the host and the window width, so their marks
// follow the current values.
void draw_menu(ui::Context& ctx, EditorHost& host, const Canvas& cv, Editor& editor) {
    const ui::Input& in = ctx.input();
    const ui::WidgetKey key = ui::key_of("menu");
    ui::Memory& m = ctx.memory(key);

    // A secondary click in the canvas opens the menu there (or moves it), unless
    // it lands on another floating frame, which takes it.
    if (in.button(ui::MouseButton::secondary).pressed && in.pointer_inside && cv.bounds().contains(in.pointer) &&
        !ctx.over_area(Layer::popup, key)) {
        m.open = true;
        // Kept in canvas units and turned back into pixels by cv.pt when drawing, so the menu
        // stays at the same spot of the faceplate when the window changes size.
        m.position = cv.units_of(in.pointer);
    }
    if (!m.open) return;

    enum class Kind : uint8_t { heading, item, gap };
    // os0, os1 and os2 must stay next to each other in this order, because the switch below gets
    // the setting's index by subtraction. Headings and gaps carry none, which is also what remains
    // when no line was clicked.
    enum class Action : uint8_t { none, os0, os1, os2, ext, small, large, about };
    struct Entry {
        Kind kind;
        std::string_view text;
        float size;
        // Read for headings only. Items are coloured coral or cream by current, which is why their
        // rows leave this empty.
        Color color;
        bool current;
        Action action;
    };
    const size_t os = os_index(host);
    const bool ext = host.normalized_value(param::ext) >= 0.5;
    const bool small = in.width < SMALL_WIDTH_LIMIT;
    const std::array<Entry, 12> entries{{
        {Kind::heading, "OVERSAMPLING", 2.3f, palette::menu_heading, false, Action::none},
        {Kind::item, "OFF", 2.8f, {}, os == 0, Action::os0},
        {Kind::item, "2x", 2.8f, {}, os == 1, Action::os1},
        {Kind::item, "4x", 2.8f, {}, os == 2, Action::os2},
        {Kind::gap, "", 0.0f, {}, false, Action::none},
        {Kind::item, ext ? "EXTERNAL SIDECHAIN: ON" : "EXTERNAL SIDECHAIN: OFF", 2.8f, {}, ext, Action::ext},
        {Kind::gap, "", 0.0f, {}, false, Action::none},
        {Kind::heading, "SCALE", 2.3f, palette::scale_heading, false, Action::none},
        {Kind::item, "80 %", 2.8f, {}, small, Action::small},
        {Kind::item, "100 %", 2.8f, {}, !small, Action::large},
        {Kind::gap, "", 0.0f, {}, false, Action::none},
        {Kind::item, "ABOUT", 2.8f, {}, false, Action::about},
    }};
    constexpr float SPACING = 0.3f;

    // Measure, then draw the frame and the lines over it.
    const float margin = cv.margin(1.4f);
    float w = 0.0f, h = 0.0f;
    bool first = true;
    // Takes the same steps as the drawing loop below: spacing before each text line but the first,
    // the line's height, and 0.8 for a gap. The two loops must change together, or the frame no
    // longer fits its lines.
    for (const Entry& e : entries) {
        if (e.kind == Kind::gap) {
            h += cv.gap(0.8f);
            continue;
        }
        const Rect b = ctx.painter().text_bounds(ui::FONT_KALAM, cv.len(e.size), {0, 0}, e.text);
        w = std::max(w, b.w);
        h += (first ? 0.0f : cv.len(SPACING)) + b.h;
        first = false;
    }
    const Point corner = cv.pt(m.position.x, m.position.y);
    const Rect frame{corner.x, corner.y, w + 2 * margin, h + 2 * margin};
    // Registered under the same key that the over_area test at the top passes, so a secondary
    // click on the menu's own frame moves the menu instead of counting as a click on another
    // frame.
    ctx.add_area(frame, Layer::popup, key);
    ui::frame_box(ctx.layer(Layer::popup), frame, cv.radius(1.2f), palette::popup_fill, cv.len(0.35f), palette::cream);

    // The clicked action is only noted in the loop and carried out after it, so all lines of this
    // frame are drawn from the same values of os, ext and small.
    Action chosen = Action::none;
    Point at{frame.x + margin, frame.y + margin};
    first = true;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.kind == Kind::gap) {
            at.y += cv.gap(0.8f);
            continue;
        }
        if (!first) at.y += cv.len(SPACING);
        first = false;
        if (e.kind == Kind::heading) {
            ctx.layer(Layer::popup).text(ui::FONT_KALAM, cv.len(e.size), at, e.color, e.text);
            at.y += ctx.painter().text_bounds(ui::FONT_KALAM, cv.len(e.size), at, e.text).h;
            continue;
        }
        // The key is made from the array index, not from the text, so the sidechain line stays the
        // same widget when its label changes from OFF to ON.
        const MenuLine line = menu_line(ctx, ui::key_of(key, i), cv, at, e.size, SPACING, e.text,
                                        e.current ? palette::coral : palette::cream, true, Layer::popup);
        if (line.clicked) chosen = e.action;
        at.y += line.box.h;
    }

    switch (chosen) {
    case Action::none: break;
    case Action::os0:
    case Action::os1:
    case Action::os2: {
        // For the 4x line this is 3 - 1 = 2, the same numbering that os_index returns.
        const size_t index = static_cast<size_t>(chosen) - static_cast<size_t>(Action::os0);
        if (index == os) break;  // the current setting: nothing happens, the menu stays
        // The index is the plain value of the setting, and normalize brings it into the range the
        // host works with, the reverse of what os_index does.
        send_gesture(host, param::os, host.normalize(param::os, static_cast<double>(index)));
        m.open = false;
        break;
    }
    case Action::ext:
        send_gesture(host, param::ext, ext ? 0.0 : 1.0);
        m.open = false;
        break;
    case Action::small:
        // This is only a request. The mark beside the scale lines comes from the window width on a
        // later call, so it shows the size that was really given.
        host.request_size(EDITOR_SMALL_WIDTH, EDITOR_SMALL_HEIGHT);
        m.open = false;
        break;
    case Action::large:
        host.request_size(EDITOR_WIDTH, EDITOR_HEIGHT);
        m.open = false;
        break;
    case Action::about:
        editor.about_open = true;
        m.open = false;
        break;
    }
    // Only the primary button closes the menu here, since a secondary press in the canvas moves it
    // through the test at the top. A press on a heading or a gap lies inside the frame and leaves
    // the menu open.
    if (in.button(ui::MouseButton::primary).pressed && !frame.contains(in.pointer)) m.open = false;
}

// Handles the click on the maker's name, then measures all texts, draws them in a centred frame
// and finally looks at the link and the ways to close. The state between calls is
// editor.about_open, which the menu's ABOUT line sets as well.
void draw_about(Editor& editor, ui::Context& ctx, EditorHost& host, const Canvas& cv) {
    const ui::Input& in = ctx.input();
    ui::Painter& measure = ctx.painter();

    // The maker's name printed at the top-left toggles the panel.
    const float name_w = measure.text_bounds(ui::FONT_KALAM, cv.len(8.4f), {0, 0}, "VOK").w;
    // The width is measured from the text while position and height are fixed canvas units, so the
    // zone ends where the name does.
    const Rect zone{cv.pt(7.0f, 5.88f).x, cv.pt(7.0f, 5.88f).y, name_w, cv.len(7.56f)};
    const ui::Response zone_resp = ctx.interact(ui::key_of("maker"), zone);
    if (zone_resp.hovered) ctx.cursor = ui::Cursor::pointing_hand;
    if (zone_resp.clicked) {
        editor.about_open = !editor.about_open;
        // The panel is not drawn in the call that toggles it. After opening it appears from the
        // next call on, and the closing tests at the end never see the click that opened it.
        return;
    }
    if (!editor.about_open) return;

    // Layout in pixels, measured first so the frame can be centred on the canvas.
    const float margin = cv.margin(2.6f), content_w = cv.len(132.0f);
    const float gap_x = cv.len(1.8f), gap_y = cv.len(0.5f);
    const float grid_gap_x = cv.len(2.2f), grid_gap_y = cv.len(0.5f);
    auto bounds = [&](float size, std::string_view text) {
        return measure.text_bounds(ui::FONT_KALAM, cv.len(size), {0, 0}, text);
    };
    static constexpr std::string_view SUBTITLE = "CARBON MICROPHONE PREAMP \u00b7 TUBE OPTO COMPRESSOR";
    static constexpr std::string_view BODY =
        "The signal first passes a carbon microphone capsule with its supply and a one-transistor preamp, "
        "then a tube opto compressor. Both are calculated as circuits, component by component: the carbon "
        "granules heat up and change their resistance, the photocell follows the light slowly and remembers "
        "it. Capsule, supply and photocell are selectable; MIX blends the result with the untouched input.";
    // "VOK SOLKA": the vendor's first word and the product.
    std::string title(PLUGIN_VENDOR.substr(0, PLUGIN_VENDOR.find(' ')));
    title += ' ';
    title += PLUGIN_NAME;
    std::string version(1, 'v');
    version += PLUGIN_VERSION;
    // Only the host name is shown; the click at the end still opens the full PLUGIN_URL.
    const std::string_view web = host_name_of(PLUGIN_URL);
    struct Cell {
        std::string_view text;
        float size;
        Color color;
    };
    const std::array<Cell, 8> grid{{
        {"FORMATS", 2.2f, palette::about_caption},
        {"CLAP \u00b7 VST3 \u00b7 Linux \u00b7 Windows", 2.5f, palette::cream},
        {"WEB", 2.2f, palette::about_caption},
        {web, 2.5f, palette::coral},
        {"SETTINGS", 2.2f, palette::about_caption},
        {"Right-click the panel", 2.5f, palette::cream},
        {"CONTACT", 2.2f, palette::about_caption},
        {PLUGIN_CONTACT, 2.5f, palette::cream},
    }};

    const Rect title_b = bounds(5.0f, title), version_b = bounds(3.2f, version);
    const float row1_h = std::max(title_b.h, version_b.h);
    const Rect subtitle_b = bounds(2.4f, SUBTITLE);
    // Must use the same font size and wrap width as the text_box call below, because the number of
    // wrapped lines decides the height reserved for the body.
    const Rect body_b = measure.text_box_bounds(ui::FONT_KALAM, cv.len(2.5f), {0, 0}, content_w, BODY);
    std::array<float, 4> col_w{};
    std::array<float, 2> row_h{};
    // Cells run row by row, four to a row: cell 5 lands in column 5 % 4 = 1 and row 5 / 4 = 1.
    // Each column takes its widest text and each row its tallest, so captions and values line up
    // across both rows.
    for (size_t c = 0; c < grid.size(); ++c) {
        const Rect b = bounds(grid[c].size, grid[c].text);
        col_w[c % 4] = std::max(col_w[c % 4], b.w);
        row_h[c / 4] = std::max(row_h[c / 4], b.h);
    }
    const Rect legal_b = bounds(2.2f, PLUGIN_LEGAL), close_b = bounds(2.8f, "CLOSE");
    const float last_h = std::max(legal_b.h, close_b.h);
    const float gap = cv.len(0.8f);
    // Mirrors, term by term, the steps that y takes while drawing. A block added below needs its
    // height and gap here too, or it runs over the frame.
    const float content_h = row1_h + gap_y + subtitle_b.h + gap_y + body_b.h + gap_y + gap + gap_y + row_h[0] +
                            grid_gap_y + row_h[1] + gap_y + gap + gap_y + last_h;
    const Rect canvas = cv.bounds();
    const Rect frame = Rect::centred(canvas.centre(), content_w + 2 * margin, content_h + 2 * margin);

    const ui::WidgetKey key = ui::key_of("about");
    ctx.add_area(frame, Layer::panel, key);
    ui::Painter& p = ctx.layer(Layer::panel);
    ui::frame_box(p, frame, cv.radius(1.2f), palette::popup_fill, cv.len(0.35f), palette::cream);

    float y = frame.y + margin;
    const float x = frame.x + margin;
    // Title and version are each centred in the height of the taller one: with heights of 20 and
    // 12, the version starts (20 - 12) / 2 = 4 pixels lower.
    p.text(ui::FONT_KALAM, cv.len(5.0f), {x, y + (row1_h - title_b.h) / 2}, palette::cream, title);
    p.text(ui::FONT_KALAM, cv.len(3.2f), {x + title_b.w + gap_x, y + (row1_h - version_b.h) / 2}, palette::coral,
           version);
    y += row1_h + gap_y;
    p.text(ui::FONT_KALAM, cv.len(2.4f), {x, y}, palette::coral, SUBTITLE);
    y += subtitle_b.h + gap_y;
    p.text_box(ui::FONT_KALAM, cv.len(2.5f), {x, y}, content_w, palette::about_body, BODY);
    y += body_b.h + gap_y + gap + gap_y;

    bool open_link = false;
    for (size_t r = 0; r < 2; ++r) {
        float cx = x;
        for (size_t c = 0; c < 4; ++c) {
            const Cell& cell = grid[r * 4 + c];
            const Point at{cx, y};
            // The link is recognised by its text, so no other cell may hold the same text; it
            // would become a link too, under the same widget key.
            if (cell.text == web) {
                const Rect link = measure.text_bounds(ui::FONT_KALAM, cv.len(cell.size), at, cell.text);
                const ui::Response resp = ctx.interact(ui::key_of(key, 1), link, Layer::panel);
                if (resp.hovered) {
                    ctx.cursor = ui::Cursor::pointing_hand;
                    // The underline never gets thinner than one pixel, so it stays visible in a
                    // small window.
                    p.line({link.x, link.bottom()}, {link.right(), link.bottom()}, std::max(1.0f, cv.len(0.2f)),
                           cell.color);
                }
                open_link = resp.clicked;
            }
            p.text(ui::FONT_KALAM, cv.len(cell.size), at, cell.color, cell.text);
            cx += col_w[c] + grid_gap_x;
        }
        y += row_h[r] + grid_gap_y;
    }
    // Takes back the grid gap that the loop also added after the last row; content_h counts that
    // gap only once, between the rows.
    y += -grid_gap_y + gap_y + gap + gap_y;

    p.text(ui::FONT_KALAM, cv.len(2.2f), {x, y + (last_h - legal_b.h) / 2}, palette::about_caption, PLUGIN_LEGAL);
    const Point close_at{x + content_w - close_b.w, y + (last_h - close_b.h) / 2};
    // close_b was measured at the origin, so it has to be moved to where the text is drawn before
    // it can take clicks.
    const ui::Response close =
        ctx.interact(ui::key_of(key, 2), close_b.translated(close_at), Layer::panel);
    if (close.hovered) ctx.cursor = ui::Cursor::pointing_hand;
    p.text(ui::FONT_KALAM, cv.len(2.8f), close_at, palette::cream, "CLOSE");

    if (open_link) host.open_url(PLUGIN_URL);
    // The maker's name is left out because its click already toggles the panel at the top; closing
    // here on the press would let that click open it again.
    if (close.clicked || (any_pressed(in) && !frame.contains(in.pointer) && !zone.contains(in.pointer)))
        editor.about_open = false;
}

}  // namespace solka
