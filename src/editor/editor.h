#pragma once
// The plug-in's editor: one record per plug-in instance that outlives the
// window, and the frame that lays out, paints and handles the whole window
// (preset bar, faceplate, menu, About panel) anew each time it is called.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "editor/editor_host.h"
#include "editor/presets/presets.h"
#include "editor/ui/context.h"
#include "editor/ui/input.h"
#include "editor/ui/painter.h"
#include "editor/ui/widgets.h"

namespace solka {

// Window sizes in logical pixels: the bar is 30 pixels at both.
inline constexpr uint32_t EDITOR_WIDTH = 1304;
inline constexpr uint32_t EDITOR_HEIGHT = 398;
inline constexpr uint32_t EDITOR_SMALL_WIDTH = 1043;
inline constexpr uint32_t EDITOR_SMALL_HEIGHT = 324;
inline constexpr float PRESET_BAR_HEIGHT = 30.0f;
// The faceplate image's pixels (RGBA, 4 bytes a pixel).
inline constexpr int FACEPLATE_WIDTH = 1304;
inline constexpr int FACEPLATE_HEIGHT = 368;

// The preset bar's state; lives as long as the instance.
struct PresetBarState {
    std::vector<PresetEntry> list;
    std::optional<size_t> selected = 0;  // the factory preset
    std::string current_category = "Init";
    std::string name_text;
    std::string category_text;
    std::string status;
    bool save_as = false;
    bool delete_armed = false;
};

struct Editor {
    // Reads the preset list under preset_root (allocates, reads files). The
    // byte spans must outlive the editor; an empty image span draws no image,
    // an empty font span registers no font (tests).
    explicit Editor(std::filesystem::path preset_root, std::span<const uint8_t> faceplate_rgba = {},
                    std::span<const uint8_t> font_ttf = {});

    // The window was created: the next frame uploads the image and registers
    // the font again. The window's ui::Context starts fresh (or is reset()),
    // so lists and the menu are closed.
    void window_opened();
    // The window is about to close: a knob drag in progress ends its gesture,
    // so the host never keeps a gesture open.
    void window_closing(EditorHost& host);

    // One frame: begin_frame, layout, painting and handling, end_frame on
    // painter. Never touches a file while painting; preset files are read or
    // written only in the frame where the user asks for it. Allocates.
    void frame(ui::Context& ctx, const ui::Input& input, ui::Painter& painter, EditorHost& host);

    std::filesystem::path preset_root;
    std::span<const uint8_t> faceplate_rgba;
    std::span<const uint8_t> font_ttf;

    int faceplate_image = 0;    // the painter's image id; 0 = none
    bool assets_ready = false;  // image uploaded and font registered in this window
    float strip_held_db = 0.0f;  // the gain-reduction strip's held meter value
    float lamp_held_db = 0.0f;   // the lamp's held meter value
    bool about_open = false;
    PresetBarState bar;
    std::optional<size_t> dragged_param;  // the knob whose drag gesture is open

    // Reused from frame to frame, so a steady frame stops allocating.
    struct Scratch {
        std::vector<std::string> categories;  // preset_categories of bar.list
        std::vector<std::string> lines;
        std::vector<ui::ListItem> items;
        std::vector<size_t> rows;  // list index of each line of the preset drop-down
    } scratch;

    // The list was read again: the categories follow. Allocates.
    void list_changed();
};

}  // namespace solka
