/*
 * Runs an Editor frame by frame without a window. A test changes the pointer, buttons or keys in
 * Harness::in, mostly through move, press, release and keys, which run a frame at once; in it the
 * editor reads its values from FakeHost, sends gestures back and draws into the painter. Tests
 * then check the host's recorded calls or search the last drawing with find_text. Positions in
 * canvas units go through at first, because the input is in window points.
 */
#pragma once
// A headless editor: a fake plug-in behind EditorHost that records gestures,
// the recording painter, and synthetic input driven frame by frame.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "editor/canvas.h"
#include "editor/editor.h"
#include "editor/ui/recording_painter.h"
#include "editor/ui/text.h"
#include "engine/saved_state.h"

namespace solka::test {

namespace fs = std::filesystem;

// A fresh preset root per test, removed afterwards.
struct TempRoot {
    TempRoot() {
        static int counter = 0;
        // The process id and the counter keep roots apart, between test processes and within one.
        // The unique folder is the parent of presets, so that is what gets removed.
        path = fs::temp_directory_path() /
               ("solka-editor-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)) / "presets";
        fs::remove_all(path.parent_path());
        fs::create_directories(path);
    }
    ~TempRoot() { fs::remove_all(path.parent_path()); }
    fs::path path;
};

struct Call {
    enum Kind { begin, set, end } kind;
    size_t index;
    double value;  // set only
    // Compares value too, so begin and end are recorded with 0.0 and an expected call must carry
    // the same.
    bool operator==(const Call&) const = default;
};

struct FakeHost final : EditorHost {
    PluginParams params;
    std::vector<Call> calls;
    float meter = 0.0f;
    std::vector<std::pair<uint32_t, uint32_t>> size_requests;
    std::vector<std::string> urls;

    SavedState current_state() const override { return saved_state_from_params(params); }
    double normalized_value(size_t i) const override { return plain_to_normalized(i, params.get(i)); }
    void begin_set(size_t i) override { calls.push_back({Call::begin, i, 0.0}); }
    void set_normalized(size_t i, double v) override {
        calls.push_back({Call::set, i, v});
        // Stored as well as recorded, so the next normalized_value returns what the editor has
        // just set.
        params.set(i, normalized_to_plain(i, v));
    }
    void end_set(size_t i) override { calls.push_back({Call::end, i, 0.0}); }
    float meter_db() const override { return meter; }
    EditorState editor_state() const override { return params.editor_state(); }
    void request_size(uint32_t w, uint32_t h) override { size_requests.emplace_back(w, h); }
    void open_url(std::string_view url) override { urls.emplace_back(url); }

    void set_plain(size_t i, double plain) { params.set(i, plain); }
    // The calls recorded so far; forgets them.
    std::vector<Call> take() {
        std::vector<Call> out;
        out.swap(calls);
        return out;
    }
};

struct Harness {
    // Must stay above editor: members are built in this order and the constructor hands root.path
    // to editor. In reverse, the folder is removed after the editor is gone.
    TempRoot root;
    FakeHost host;
    ui::Context ctx;
    ui::RecordingPainter painter;
    ui::Input in;
    Editor editor;

    explicit Harness(float width = 1304.0f, float height = 398.0f) : editor(root.path) {
        in.width = width;
        in.height = height;
        in.pointer_inside = true;
        // Off the window, so nothing is hovered until a test moves the pointer.
        in.pointer = {-100.0f, -100.0f};
        frame();  // the first frame only uploads
        frame();
    }

    Canvas cv() const { return Canvas::of_window(in.width, in.height, PRESET_BAR_HEIGHT); }
    ui::Point at(float x, float y) const { return cv().pt(x, y); }

    void frame() {
        editor.frame(ctx, in, painter, host);
        in.next_frame();
    }
    void move(ui::Point p) {
        in.pointer = p;
        frame();
    }
    void press(ui::MouseButton b = ui::MouseButton::primary, bool double_click = false) {
        // down stays set until release, so moves between the two calls are a drag.
        in.button(b).pressed = in.button(b).down = true;
        in.double_click = double_click;
        frame();
    }
    void release(ui::MouseButton b = ui::MouseButton::primary) {
        in.button(b).down = false;
        in.button(b).released = true;
        frame();
    }
    // A click, then one more frame, as the window repaints continuously:
    // the recording shows what the click changed.
    void click(ui::Point p, ui::MouseButton b = ui::MouseButton::primary) {
        move(p);
        press(b);
        release(b);
        frame();
    }
    void keys(std::vector<ui::Key> k, ui::Modifiers mods = {}) {
        in.keys = std::move(k);
        in.mods = mods;
        frame();
        // The modifiers last for this frame alone; a drag under Shift sets in.mods itself.
        in.mods = {};
    }

    // The recorded text commands of the last frame.
    const ui::DrawCommand* find_text(std::string_view text) const {
        // Takes the first exact match in drawing order, so "OFF" does not find a longer label
        // ending in it. The pointer is into the recording: use it before the next frame.
        for (const ui::DrawCommand& d : painter.commands())
            if ((d.op == ui::DrawCommand::Op::text || d.op == ui::DrawCommand::Op::text_box) &&
                painter.text_of(d) == text)
                return &d;
        return nullptr;
    }
    // The middle of a drawn text, where a user would click it.
    ui::Point text_centre(std::string_view text) const {
        const ui::DrawCommand* d = find_text(text);
        if (!d) {
            ADD_FAILURE() << "no text \"" << text << "\" in the last frame";
            // Far off the window, so a click on a missing text hits nothing and the test runs on.
            return {-1000.0f, -1000.0f};
        }
        // Counts code points, not bytes, as the advance is per character: "Save as…" is 8 code
        // points in 10 bytes.
        const float w = ui::RecordingPainter::ADVANCE * d->size * static_cast<float>(ui::code_point_count(text));
        return {d->a.x + w / 2, d->a.y + d->size / 2};
    }
    void click_text(std::string_view text) { click(text_centre(text)); }
};

}  // namespace solka::test
