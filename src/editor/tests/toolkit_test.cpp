// The toolkit on its own: text editing, hit tests across layers, drags and
// the drop-down list.

#include <gtest/gtest.h>

#include <string>

#include "editor/ui/context.h"
#include "editor/ui/recording_painter.h"
#include "editor/ui/text.h"
#include "editor/ui/widgets.h"

namespace solka::ui {
namespace {

// One table row: text and selection before the edit, one frame's input, and the wanted result. The
// anchor after the edit is not compared.
struct EditCase {
    const char* name;
    std::string text;
    // Byte offsets, not character counts, and either may be the larger: the cut row has cursor 4
    // and anchor 1 and still takes out the three bytes of €.
    size_t cursor, anchor;
    std::vector<Key> keys;
    Modifiers mods;
    std::string typed;
    std::string clipboard;
    std::string want_text;
    size_t want_cursor;
    std::optional<std::string> want_copied;
};

TEST(TextEdit, KeysAndTypedTextEditWholeCodePoints) {
    // The modifiers hold for all keys of a row, so in the shift row backspace arrives with shift
    // down too. Typed text is applied after the keys: ctrl+a first selects "old", then "new"
    // replaces it and leaves the cursor at 3.
    const Modifiers none{}, shift{.shift = true}, ctrl{.ctrl = true};
    // "Žluť" is Ž(2) l u ť(2): 6 bytes; "€" is 3 bytes, "😀" 4.
    const std::vector<EditCase> cases = {
        {"backspace removes a two-byte letter", "Žluť", 6, 6, {Key::backspace}, none, "", "", "Žlu", 4, {}},
        {"delete at the start removes Ž", "Žluť", 0, 0, {Key::del}, none, "", "", "luť", 0, {}},
        {"left steps over ť", "Žluť", 6, 6, {Key::left}, none, "", "", "Žluť", 4, {}},
        {"right steps over Ž", "Žluť", 0, 0, {Key::right}, none, "", "", "Žluť", 2, {}},
        {"home and end", "a€b", 1, 1, {Key::end, Key::home}, none, "", "", "a€b", 0, {}},
        {"a cursor inside a code point falls back to its start", "€", 2, 2, {Key::backspace}, none, "", "", "€", 0,
         {}},
        {"typing replaces the selection", "abcd", 1, 3, {}, none, "😀", "", "a😀d", 5, {}},
        {"shift+right extends, backspace removes the selection", "a€b", 0, 0, {Key::right, Key::right, Key::backspace},
         shift, "", "", "b", 0, {}},
        {"ctrl+a then typing replaces everything", "old", 1, 1, {Key::a}, ctrl, "new", "", "new", 3, {}},
        {"ctrl+c copies the selection", "a€b", 1, 4, {Key::c}, ctrl, "", "", "a€b", 1, std::string("€")},
        {"ctrl+x cuts it", "a€b", 4, 1, {Key::x}, ctrl, "", "", "ab", 1, std::string("€")},
        {"ctrl+c without a selection copies nothing", "ab", 1, 1, {Key::c}, ctrl, "", "", "ab", 1, {}},
        {"paste inserts at the cursor", "ab", 1, 1, {Key::v}, ctrl, "", "Ž", "aŽb", 3, {}},
        {"pasted line breaks and tabs become spaces", "", 0, 0, {Key::v}, ctrl, "", "a\r\nb\tc\n", "a b c ", 6, {}},
        {"pasted controls are dropped, invalid bytes replaced", "", 0, 0, {Key::v}, ctrl, "", "a\x01\x7f\xff\xc3",
         "a\xef\xbf\xbd\xef\xbf\xbd", 7, {}},
        {"a, c, v without ctrl do nothing (the typed text carries them)", "x", 1, 1, {Key::a, Key::v}, none, "", "y",
         "x", 1, {}},
        {"enter and escape leave the text alone", "x", 1, 1, {Key::enter, Key::escape}, none, "", "", "x", 1, {}},
    };
    for (const EditCase& c : cases) {
        std::string text = c.text;
        Memory m;
        m.cursor = c.cursor;
        m.anchor = c.anchor;
        Input in;
        in.keys = c.keys;
        in.mods = c.mods;
        in.text = c.typed;
        in.clipboard = c.clipboard;
        std::optional<std::string> copied;
        edit_text(text, m, in, copied);
        EXPECT_EQ(text, c.want_text) << c.name;
        EXPECT_EQ(m.cursor, c.want_cursor) << c.name;
        EXPECT_EQ(copied, c.want_copied) << c.name;
    }
}

TEST(TextEdit, ALongPasteIsCutAtACodePointBoundaryAndStaysValid) {
    // A megabyte of three- and four-byte characters: the field keeps its cap
    // and never ends in half a character, whatever the byte count.
    std::string paste;
    while (paste.size() < (1u << 20)) paste += "€😀";
    // The loop above stops after 149797 pairs, which is 1048579 bytes or 299594 code points. The
    // starts cover an empty field, a paste between two letters, and a longer text of 300 one-byte
    // letters.
    for (const std::string& start : {std::string(), std::string("ab"), std::string(300, 'x')}) {
        std::string text = start;
        Memory m;
        m.cursor = m.anchor = floor_boundary(text, 1);
        Input in;
        in.keys = {Key::v};
        in.mods.ctrl = true;
        in.clipboard = paste;
        std::optional<std::string> copied;
        edit_text(text, m, in, copied);
        // The count must be exact: a shorter start is filled right up to the cap, while one
        // already at or over it keeps its length, so the paste may not shorten it.
        const size_t kept = std::max(code_point_count(start), TEXT_FIELD_MAX_CODE_POINTS);
        EXPECT_EQ(code_point_count(text), kept);
        // Cleaning again without a length limit must change nothing, which is how the test detects
        // half a character left at the cut.
        EXPECT_EQ(clean_line_text(text, SIZE_MAX), text) << "the text stays valid UTF-8";
        EXPECT_EQ(floor_boundary(text, m.cursor), m.cursor);
    }
}

// A context driven frame by frame against the recording painter.
struct Frames {
    Context ctx;
    RecordingPainter painter;
    // Kept between frames: a test sets only what changes, and a held button stays down until the
    // test lifts it.
    Input in;
    Frames() {
        in.pointer_inside = true;
        in.width = 400;
        in.height = 300;
    }
    template <class F>
    void frame(F&& body) {
        painter.begin_frame(in.width, in.height, 1.0f);
        ctx.begin_frame(in, painter);
        body();
        ctx.end_frame();
        // Must follow end_frame, since the context keeps a pointer to in and end_frame still reads
        // the primary button through it.
        in.next_frame();
    }
};

TEST(Context, AFloatingAreaHidesWhatLiesUnderItFromTheNextFrameOn) {
    Frames f;
    const Rect under{10, 10, 100, 100}, popup{50, 50, 100, 100};
    f.in.pointer = {60, 60};
    bool base_hovered = false, popup_hovered = false;
    auto body = [&](bool with_popup) {
        // with_popup is captured by value because the outer lambda has returned by the time
        // frame() calls the inner one; the rest are locals of the test and outlive it.
        return [&, with_popup] {
            base_hovered = f.ctx.interact(key_of("under"), under).hovered;
            if (with_popup) {
                f.ctx.add_area(popup, Layer::popup);
                // The popup's own area does not cover its item: a hit test on layer popup asks
                // only about areas from panel upward.
                popup_hovered = f.ctx.interact(key_of("item"), popup, Layer::popup).hovered;
            }
        };
    };
    f.frame(body(true));
    EXPECT_TRUE(base_hovered) << "the area is not known before it is drawn";
    EXPECT_TRUE(popup_hovered);
    f.frame(body(true));
    EXPECT_FALSE(base_hovered);
    EXPECT_TRUE(popup_hovered);
    // The first frame without the popup still finds its area in prev_areas_; only in the second
    // are both lists empty of it.
    f.frame(body(false));
    f.frame(body(false));
    EXPECT_TRUE(base_hovered) << "a closed popup stops covering";
    f.in.pointer = {20, 20};
    // Two frames again, so that in the second the area is known before the lower widget is asked;
    // the result then rests on the position alone.
    f.frame(body(true));
    f.frame(body(true));
    EXPECT_TRUE(base_hovered) << "outside the area the widget under it is reachable";
}

TEST(Context, APressStartsADragOnlyAfterThePointerTravels) {
    Frames f;
    const Rect r{0, 0, 50, 50};
    Response resp;
    auto body = [&] { resp = f.ctx.interact(key_of("knob"), r, Layer::base, Sense::drag); };
    f.in.pointer = {25, 25};
    // down has to go with pressed: interact would otherwise see the button up and end the press
    // within the same call.
    f.in.button(MouseButton::primary).pressed = f.in.button(MouseButton::primary).down = true;
    f.frame(body);
    EXPECT_TRUE(resp.pressed);
    EXPECT_FALSE(resp.drag_started);
    // Two pixels of travel give 4 against a squared threshold of 9, so no drag starts.
    f.in.pointer = {25, 27};
    f.frame(body);
    EXPECT_FALSE(resp.dragging) << "within the threshold";
    // Travel counts from the press at y 25, so it is 65 pixels here; an active widget is followed
    // without asking whether the pointer is still over it.
    f.in.pointer = {25, 90};  // leaves the widget: the drag goes on
    f.frame(body);
    EXPECT_TRUE(resp.drag_started);
    EXPECT_TRUE(resp.dragging);
    f.in.button(MouseButton::primary).down = false;
    f.in.button(MouseButton::primary).released = true;
    f.frame(body);
    EXPECT_TRUE(resp.drag_stopped);
    EXPECT_FALSE(resp.clicked) << "a drag is no click";
    EXPECT_EQ(f.ctx.active, NO_WIDGET);
}

TEST(Context, ResetForgetsWindowMemoryAndCapture) {
    Frames f;
    // memory() creates the entry; find_memory() below does not, so it can show that reset removed
    // it.
    f.ctx.memory(key_of("cell")).open = true;
    f.ctx.active = f.ctx.focused = key_of("x");
    f.ctx.reset();
    EXPECT_EQ(f.ctx.find_memory(key_of("cell")), nullptr);
    EXPECT_EQ(f.ctx.active, NO_WIDGET);
    EXPECT_EQ(f.ctx.focused, NO_WIDGET);
}

TEST(DropDown, OpensChoosesClosesAndClosesOnAClickElsewhere) {
    Frames f;
    const Rect button_rect{10, 10, 90, 24};
    const std::array<ListItem, 3> items{{{"Init", true, {}}, {"User", false, "a note"}, {"Drums", false, {}}}};
    std::optional<size_t> chosen;
    auto body = [&] { chosen = drop_down(f.ctx, key_of("dd"), button_rect, "Init", items); };
    auto click = [&](Point p) {
        f.in.pointer = p;
        f.in.button(MouseButton::primary).pressed = true;
        // down stays false, so interact reports the press and the click in one call and a single
        // frame makes a whole click.
        f.in.button(MouseButton::primary).released = true;
        f.frame(body);
    };
    // Finds a list line by its recorded text; the test on y skips the button's own label above the
    // list. Without a match it returns (-1, -1), which the assertion on user.y turns into a stop.
    auto line_centre = [&](std::string_view text) {
        for (const DrawCommand& d : f.painter.commands())
            if (d.op == DrawCommand::Op::text && f.painter.text_of(d) == text && d.a.y > button_rect.bottom())
                return Point{d.a.x + 2, d.a.y + d.size / 2};
        return Point{-1, -1};
    };
    click({20, 20});
    EXPECT_TRUE(f.ctx.memory(key_of("dd")).open);
    // The list must already be drawn in the frame of the opening click, as its commands are the
    // ones searched.
    const Point user = line_centre("User");
    ASSERT_GT(user.y, 0);
    f.in.pointer = user;
    f.frame(body);
    bool note_shown = false;
    for (const DrawCommand& d : f.painter.commands())
        note_shown |= d.op == DrawCommand::Op::text && f.painter.text_of(d) == "a note";
    EXPECT_TRUE(note_shown) << "hovering a line shows its tooltip";
    click(user);
    EXPECT_EQ(chosen, 1u);
    EXPECT_FALSE(f.ctx.memory(key_of("dd")).open);

    click({20, 20});
    ASSERT_TRUE(f.ctx.memory(key_of("dd")).open);
    f.in.pointer = {300, 280};
    f.in.button(MouseButton::secondary).pressed = true;
    f.frame(body);
    EXPECT_FALSE(chosen);
    EXPECT_FALSE(f.ctx.memory(key_of("dd")).open) << "any button pressed elsewhere closes it";
}

TEST(DropDown, AListTallerThanTheWindowStopsAtItsBottomAndScrolls) {
    Frames f;
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back("preset " + std::to_string(i));
    std::vector<ListItem> items;
    for (const std::string& n : names) items.push_back({n, false, {}});
    const Rect button_rect{10, 10, 90, 24};
    auto body = [&] { drop_down(f.ctx, key_of("dd"), button_rect, "", items); };
    f.ctx.memory(key_of("dd")).open = true;
    auto drawn = [&](std::string_view text) {
        for (const DrawCommand& d : f.painter.commands())
            if (d.op == DrawCommand::Op::text && f.painter.text_of(d) == text) return true;
        return false;
    };
    f.in.pointer = {20, 100};
    f.frame(body);
    f.frame(body);
    for (const DrawCommand& d : f.painter.commands()) {
        if (d.op == DrawCommand::Op::fill_rounded_rect && d.color == f.ctx.style.window_fill) {
            EXPECT_LE(d.rect.bottom(), f.in.height);
        }
    }
    EXPECT_TRUE(drawn("preset 0"));
    EXPECT_FALSE(drawn("preset 99"));
    for (int i = 0; i < 40; ++i) {
        // Set anew before each frame; 40 steps of -5 add up to -200, and "preset 99" must still be
        // drawn then, so scrolling has to stop at the last line.
        f.in.wheel_dy = -5.0f;
        f.frame(body);
    }
    EXPECT_FALSE(drawn("preset 0"));
    EXPECT_TRUE(drawn("preset 99")) << "scrolled to the end, and no further";
}

}  // namespace
}  // namespace solka::ui
