// The preset bar: 30 pixels above the faceplate, the toolkit's default font
// and widgets. Preset files are read and written only in the frame where the
// user asks for it.

#include <algorithm>

#include "editor/frame_parts.h"

namespace solka {

using ui::Rect;

namespace {

constexpr float MARGIN_X = 8.0f, MARGIN_Y = 3.0f;
constexpr float SEPARATOR_SPACING = 6.0f;
// The keys of both text fields are constants because several places need them: normal_row hands
// the focus to the name field before that field is drawn, and save_as_row compares the focus with
// both.
constexpr ui::WidgetKey NAME_FIELD = ui::key_of("bar.name");
constexpr ui::WidgetKey CATEGORY_FIELD = ui::key_of("bar.category_text");

// Enables Save and Delete, whose branches read the selected entry without checking the index
// again. It is false without a selection, for an index past the end of the list and for factory
// entries.
bool selected_is_user(const PresetBarState& bar) {
    return bar.selected && *bar.selected < bar.list.size() && bar.list[*bar.selected].user;
}

// The index must lie within bar.list. The category follows the entry, because stepping can lead
// into another category and the preset list is filtered by it.
void apply_entry(Editor& editor, EditorHost& host, size_t i) {
    PresetBarState& bar = editor.bar;
    apply_preset(bar.list[i], host);
    bar.selected = i;
    bar.current_category = bar.list[i].category;
    // A delete that was armed for the previous preset must not be confirmed for this one.
    bar.delete_armed = false;
    bar.status.clear();
}

// After a save: the list is read again and the written file's entry selected.
void reload_and_select(Editor& editor, const std::filesystem::path& written) {
    PresetBarState& bar = editor.bar;
    bar.list = list_presets(editor.preset_root);
    editor.list_changed();
    // The names are taken from the written path and not from the typed text, because save_preset
    // cleans them first: "a/b" is stored, and listed, as "a_b".
    const std::string category = written.parent_path().filename().string();
    const std::string label = written.stem().string();
    // The old index belongs to the replaced list. If the written file does not turn up in the new
    // one, nothing is selected.
    bar.selected.reset();
    for (size_t i = 0; i < bar.list.size(); ++i) {
        // The user test keeps a saved preset named Init in a category Init from being mistaken for
        // the factory entry.
        if (bar.list[i].user && bar.list[i].category == category && bar.list[i].label == label) {
            bar.selected = i;
            bar.current_category = category;
            break;
        }
    }
}

// Lays widgets out left to right in the bar's row.
struct Row {
    Rect content;
    float x;
    float spacing;
    // Hands out a cell of width w and moves on past it: with x at 8, w of 90 and spacing of 4, the
    // cell spans 8 to 98 and the next one starts at 102.
    Rect next(float w) {
        const Rect r{x, content.y, w, content.h};
        x += w + spacing;
        return r;
    }
    void label(ui::Context& ctx, std::string_view text, ui::Color color) {
        x += ui::label(ctx, {x, content.y, 0, content.h}, text, color).w + spacing;
    }
};

// Each widget takes effect as soon as it is laid out, so a category chosen on the left already
// decides what the preset list beside it shows in the same frame.
void normal_row(Editor& editor, ui::Context& ctx, EditorHost& host, Row& row) {
    PresetBarState& bar = editor.bar;
    Editor::Scratch& sc = editor.scratch;

    // Category drop-down.
    sc.items.clear();
    for (const std::string& c : sc.categories) sc.items.push_back({c, c == bar.current_category, {}});
    if (const auto chosen = ui::drop_down(ctx, ui::key_of("bar.category"), row.next(90.0f), bar.current_category,
                                          sc.items)) {
        const std::string category = sc.categories[*chosen];
        const auto it = std::find_if(bar.list.begin(), bar.list.end(),
                                     [&](const PresetEntry& e) { return e.category == category; });
        // A category is entered through its first preset in list order, which is applied at once.
        // A category without entries only changes the filter and leaves nothing selected.
        if (it != bar.list.end()) {
            apply_entry(editor, host, static_cast<size_t>(it - bar.list.begin()));
        } else {
            bar.current_category = category;
            bar.selected.reset();
        }
    }

    // Preset drop-down: the current category's entries; user presets marked.
    sc.lines.clear();
    sc.rows.clear();
    for (size_t i = 0; i < bar.list.size(); ++i) {
        if (bar.list[i].category != bar.current_category) continue;
        sc.lines.push_back(bar.list[i].user ? bar.list[i].label + "  \u00b7" : bar.list[i].label);
        sc.rows.push_back(i);
    }
    sc.items.clear();
    for (size_t l = 0; l < sc.rows.size(); ++l)
        sc.items.push_back({sc.lines[l], bar.selected == sc.rows[l], bar.list[sc.rows[l]].preset.note});
    const std::string_view closed = bar.selected && *bar.selected < bar.list.size()
                                        ? std::string_view(bar.list[*bar.selected].label)
                                        : std::string_view("\u2014");
    if (const auto chosen = ui::drop_down(ctx, ui::key_of("bar.preset"), row.next(230.0f), closed, sc.items))
        apply_entry(editor, host, sc.rows[*chosen]);

    // Stepping through the whole list, all categories.
    const size_t n = bar.list.size();
    const bool have = bar.selected && *bar.selected < n;
    // Adding n before subtracting keeps the unsigned index from wrapping below zero: from entry 0
    // of 5, (0 + 5 - 1) % 5 gives 4. Without a selection, both buttons start at entry 0.
    if (ui::button(ctx, ui::key_of("bar.prev"), row.next(ui::button_width(ctx, "\u25c0")), "\u25c0") && n > 0)
        apply_entry(editor, host, have ? (*bar.selected + n - 1) % n : 0);
    if (ui::button(ctx, ui::key_of("bar.next"), row.next(ui::button_width(ctx, "\u25b6")), "\u25b6") && n > 0)
        apply_entry(editor, host, have ? (*bar.selected + 1) % n : 0);

    // Separator.
    row.x += SEPARATOR_SPACING - row.spacing;
    ctx.layer(ui::Layer::base).line({row.x, row.content.y}, {row.x, row.content.bottom()}, 1.0f, ctx.style.separator);
    row.x += 1.0f + SEPARATOR_SPACING;

    const bool user = selected_is_user(bar);
    if (ui::button(ctx, ui::key_of("bar.save"), row.next(ui::button_width(ctx, "Save")), "Save", user)) {
        // This refers into bar.list, which reload_and_select replaces, so it must not be read
        // after that call.
        const PresetEntry& entry = bar.list[*bar.selected];
        const auto saved = save_preset(editor.preset_root, entry.category, entry.label, host.current_state());
        if (saved) {
            reload_and_select(editor, *saved);
            bar.status = "saved";
        } else {
            bar.status = saved.error();
        }
    }
    if (ui::button(ctx, ui::key_of("bar.saveas"), row.next(ui::button_width(ctx, "Save as\u2026")), "Save as\u2026")) {
        bar.save_as = true;
        bar.delete_armed = false;
        bar.status.clear();
        bar.name_text = have ? bar.list[*bar.selected].label : std::string();
        // The factory category is not offered as a place to save; save_as_row leaves it out of its
        // list as well.
        bar.category_text = bar.current_category == "Init" ? std::string("User") : bar.current_category;
        // The name field takes the keyboard with its text selected, so typing replaces it.
        ctx.focused = NAME_FIELD;
        ctx.keep_focus();  // the field is drawn from the next frame on
        ui::Memory& field = ctx.memory(NAME_FIELD);
        field.anchor = 0;
        field.cursor = bar.name_text.size();
    }
    const std::string_view del = bar.delete_armed ? "Really delete?" : "Delete";
    // The selection is tested afresh instead of reusing user, because a save just above may have
    // changed it.
    if (ui::button(ctx, ui::key_of("bar.delete"), row.next(ui::button_width(ctx, del)), del, selected_is_user(bar))) {
        // The first click only arms the button and the second one deletes. Applying a preset or
        // opening the save row disarms it, and so does the attempt itself.
        if (!bar.delete_armed) {
            bar.delete_armed = true;
        } else {
            // A failed delete changes nothing but the status (the file is still listed).
            const Status done = delete_preset(bar.list[*bar.selected], editor.preset_root);
            bar.delete_armed = false;
            if (done) {
                bar.list = list_presets(editor.preset_root);
                editor.list_changed();
                bar.selected.reset();
                bar.status = "deleted";
            } else {
                bar.status = done.error();
            }
        }
    }
}

// The typed texts live in the bar state, so after a failed save the row stays open with the error
// beside it and the user can correct the name.
void save_as_row(Editor& editor, ui::Context& ctx, EditorHost& host, Row& row) {
    PresetBarState& bar = editor.bar;
    Editor::Scratch& sc = editor.scratch;
    const ui::Color text = ctx.style.inactive.text;
    row.label(ctx, "Name", text);
    // Enter in either field confirms, Escape cancels, as the buttons do.
    const ui::Input& in = ctx.input();
    // Focus and keys are read before the fields are drawn, so a field that gives up the focus on
    // Enter or Escape does not hide the key from this row.
    const bool typing = ctx.focused == NAME_FIELD || ctx.focused == CATEGORY_FIELD;
    const bool enter = typing && in.key_pressed(ui::Key::enter);
    const bool escape = typing && in.key_pressed(ui::Key::escape);
    ui::text_field(ctx, NAME_FIELD, row.next(200.0f), bar.name_text);
    row.label(ctx, "Category", text);
    ui::text_field(ctx, CATEGORY_FIELD, row.next(110.0f), bar.category_text);

    sc.items.clear();
    sc.lines.clear();
    for (const std::string& c : sc.categories)
        if (c != "Init") sc.lines.push_back(c);
    for (const std::string& c : sc.lines) sc.items.push_back({c, c == bar.category_text, {}});
    // Here the items match sc.lines one to one, so the chosen number needs no translation as it
    // does in normal_row.
    if (const auto chosen = ui::drop_down(ctx, ui::key_of("bar.category_pick"), row.next(24.0f), {}, sc.items, 110.0f))
        bar.category_text = sc.lines[*chosen];

    if (ui::button(ctx, ui::key_of("bar.ok"), row.next(ui::button_width(ctx, "OK")), "OK") || enter) {
        const auto saved = save_preset(editor.preset_root, bar.category_text, bar.name_text, host.current_state());
        if (saved) {
            reload_and_select(editor, *saved);
            bar.save_as = false;
            bar.status = "saved";
        } else {
            bar.status = saved.error();
        }
    }
    if (ui::button(ctx, ui::key_of("bar.cancel"), row.next(ui::button_width(ctx, "Cancel")), "Cancel") || escape) {
        bar.save_as = false;
        bar.status.clear();
    }
}

}  // namespace

// A click that switches between the two rows shows from the next call on, since the row is picked
// before its buttons run. The status comes last and so already shows a message set in this frame.
void draw_preset_bar(Editor& editor, ui::Context& ctx, EditorHost& host) {
    const ui::Input& in = ctx.input();
    ctx.layer(ui::Layer::base).fill_rect({0, 0, in.width, PRESET_BAR_HEIGHT}, palette::bar_fill);
    // A window narrower than both margins would give a negative width, such as 10 - 16 = -6; the
    // lower bound makes that 0.
    const Rect content{MARGIN_X, MARGIN_Y, std::max(0.0f, in.width - 2 * MARGIN_X), PRESET_BAR_HEIGHT - 2 * MARGIN_Y};
    Row row{content, content.x, ctx.style.item_spacing};
    ctx.layer(ui::Layer::base).push_clip({0, 0, in.width, PRESET_BAR_HEIGHT});
    if (editor.bar.save_as) save_as_row(editor, ctx, host, row);
    else normal_row(editor, ctx, host, row);
    row.label(ctx, editor.bar.status, palette::status_amber);
    ctx.layer(ui::Layer::base).pop_clip();
}

}  // namespace solka
