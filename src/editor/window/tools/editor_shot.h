#pragma once
// Draws the editor in a real window (under X, typically Xvfb with Mesa's
// software GL) with a chosen parameter state, meter value and open panel, and
// reads the picture back. Used by the picture tool, the window tests and the
// frame benchmark. Allocates; never on an audio path.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "editor/editor.h"
#include "editor/editor_host.h"
#include "editor/window/editor_window.h"
#include "engine/params.h"
#include "engine/saved_state.h"

namespace solka::window {

// An EditorHost over a plain parameter set and a fixed meter: gestures set the
// parameters directly, size requests are kept, links are not opened.
struct ParamsEditorHost final : EditorHost {
    PluginParams params;
    float meter = 0.0f;
    EditorState size;

    SavedState current_state() const override { return saved_state_from_params(params); }
    double normalized_value(size_t i) const override { return plain_to_normalized(i, params.get(i)); }
    void begin_set(size_t) override {}
    void set_normalized(size_t i, double n) override { params.set(i, normalized_to_plain(i, n)); }
    void end_set(size_t) override {}
    float meter_db() const override { return meter; }
    EditorState editor_state() const override { return size; }
    void request_size(uint32_t w, uint32_t h) override { size = {w, h}; }
    void open_url(std::string_view) override {}
};

enum class OpenPanel { none, menu, about, opto_list, capsule_list, supply_list };

struct ShotRequest {
    bool small = false;   // 80 % instead of 100 %
    float meter_db = 0.0f;
    std::vector<std::pair<size_t, double>> params;  // plain values by parameter index
    OpenPanel open = OpenPanel::none;
    int settle_frames = 2;  // frames drawn with the meter held before the picture
};

// Logical window pixels of a canvas point at the given window size.
struct CanvasMap {
    float scale = 0.0f;
    float origin_y = PRESET_BAR_HEIGHT;
    explicit CanvasMap(uint32_t width, uint32_t height);
    ui::Point to_window(float x, float y) const { return {scale * x, origin_y + scale * y}; }
};

// A window with the editor in it, for pictures and measurements.
struct ShotSession {
    ParamsEditorHost host;
    std::unique_ptr<Editor> editor;
    std::unique_ptr<EditorWindow> window;

    // Opens a top-level window of the request's size. Allocates.
    static Result<std::unique_ptr<ShotSession>> open(const ShotRequest& request, const std::filesystem::path& preset_root);
    // Draws one frame with input (pointer far away when none), reading back when pixels given.
    bool frame(const ui::Input* input, Pixels* pixels);
    // A frame with one click of button at canvas point (x, y).
    bool click(float x, float y, ui::MouseButton button);
    ui::Input idle_input() const;
};

// Opens a session, sets it up as the request says and returns the last frame's picture.
Result<Pixels> render_shot(const ShotRequest& request, const std::filesystem::path& preset_root);

// Writes RGBA pixels as a PNG file.
Status write_png(const std::filesystem::path& path, const Pixels& pixels);

}  // namespace solka::window
