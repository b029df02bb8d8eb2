#pragma once
// User presets: one JSON file per preset under a per-user folder, one sub-folder
// per category. Everything here runs on the editor's thread (or in a tool),
// never on the audio thread; every operation allocates.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engine/params.h"
#include "engine/saved_state.h"

namespace solka {

inline constexpr std::string_view PRESET_FORMAT = "vok-preset";
inline constexpr uint32_t PRESET_FORMAT_VERSION = 1;

// The content of one preset file, fields in file order.
struct Preset {
    std::string format{PRESET_FORMAT};
    uint32_t format_version = PRESET_FORMAT_VERSION;
    std::string plugin{PLUGIN_CLAP_ID};
    std::string name;
    std::string category;
    std::string note;
    std::map<std::string, TypedValue> params;  // ascending byte order of the ids
    bool operator==(const Preset&) const = default;
};

// One row of the preset list.
struct PresetEntry {
    std::string label;     // file stem; the factory preset's name
    std::string category;  // "Init", "User" for the root, else the sub-folder's name
    Preset preset;
    std::optional<std::filesystem::path> path;  // absent for the factory preset
    bool user = false;     // only user presets can be saved over or deleted
};

// True for the three parameters a preset never stores, takes or changes.
bool preset_skips_param(std::string_view id);

// The preset root: $APPDATA/VOK/SOLKA/presets; without APPDATA (not Windows)
// $XDG_DATA_HOME or ~/.local/share, and the temporary folder only when there is
// no home at all. Never fails; the folder need not exist.
std::filesystem::path preset_folder();

// The one factory preset, "Init", built from the parameter defaults.
const Preset& init_preset();
std::vector<PresetEntry> factory_presets();

// Factory entries first, then the user presets under root sorted by
// (category, label) lower-cased. Unreadable or refused files are left out silently.
std::vector<PresetEntry> list_presets(const std::filesystem::path& root);

// Category names for the menus: first occurrence by ASCII case folding, "User" always present.
std::vector<std::string> preset_categories(const std::vector<PresetEntry>& list);

// Reads a preset file's text: the ordinary JSON grammar plus the layout's checks,
// first failure wins ("damaged preset: ...", "this is not a VOK preset", ...).
Result<Preset> read_preset(std::string_view text);

// Reads a preset file from disk (the renderer's --preset): the file's own
// read error ("cannot read FILE: ...") or read_preset's result.
Result<Preset> read_preset_file(const std::filesystem::path& path);

// The file layout: two-space indentation, keys in order, no final line break.
std::string preset_file_text(const Preset& preset);

// A name or category made safe as a file name; may be empty.
std::string safe_file_name(std::string_view text);

// True when path lies inside root (lexically, after making both absolute and normal).
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// Writes root/category/name.json through a temporary file and a replacing
// rename; returns the final path. A failure leaves an earlier file intact.
Result<std::filesystem::path> save_preset(const std::filesystem::path& root, std::string_view category,
                                          std::string_view name, const SavedState& state);

// Removes a user preset's file (it must lie under root), then its folder when that is now empty.
Status delete_preset(const PresetEntry& entry, const std::filesystem::path& root);

// What apply_preset needs of the editor's GUI context: the plug-in's current
// state, the current unmodulated normalised values, and host gestures.
struct PresetGuiContext {
    virtual ~PresetGuiContext() = default;
    virtual SavedState current_state() const = 0;
    virtual double normalized_value(size_t index) const = 0;
    virtual void begin_set(size_t index) = 0;
    virtual void set_normalized(size_t index, double normalized) = 0;
    virtual void end_set(size_t index) = 0;
};

// Sets the plug-in's parameters from a preset over the defaults of "Init",
// one complete gesture per changed parameter; cannot fail.
void apply_preset(const Preset& preset, PresetGuiContext& gui);
inline void apply_preset(const PresetEntry& entry, PresetGuiContext& gui) { apply_preset(entry.preset, gui); }

// The same, straight onto a parameter set (the renderer's --preset).
void apply_preset_to_params(const Preset& preset, PluginParams& params);

// The two halves of save_preset, apart so that a crash between them can be
// exercised: write the temporary file, then rename it over the final name.
namespace preset_io {
std::filesystem::path temporary_path(const std::filesystem::path& folder, std::string_view name);
Status write_temporary(const std::filesystem::path& tmp, std::string_view text);
Status replace_with(const std::filesystem::path& tmp, const std::filesystem::path& final_path);
}  // namespace preset_io

}  // namespace solka
