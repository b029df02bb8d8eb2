#pragma once
// The eighteen host parameters, the three model enumerations and the persisted
// editor size. Plain C++: the CLAP layer and the editor translate from here.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace solka {

// Identity shared by the plug-in descriptor, the saved state and preset files.
// Kept here (not in the CLAP layer) because presets must check it without CLAP.
inline constexpr std::string_view PLUGIN_NAME = "SOLKA";
inline constexpr std::string_view PLUGIN_VENDOR = "VOK Plugin";
inline constexpr std::string_view PLUGIN_VERSION = "0.23.4";
inline constexpr std::string_view PLUGIN_DESCRIPTION = "Carbon mic preamp + tube opto compressor";
inline constexpr std::string_view PLUGIN_CLAP_ID = "com.vokaudiolabs.solka";  // 22 characters
inline constexpr std::string_view PLUGIN_URL = "https://vokaudiolabs.com";
inline constexpr std::string_view PLUGIN_CONTACT = "info@vokaudiolabs.com";
// The About panel's legal line: the year and the maker's name.
inline constexpr std::string_view PLUGIN_LEGAL = "\u00a9 2026 VOK Plugin. All rights reserved.";

// One variant of a model enumeration: the id is what leaves the process.
struct EnumVariant {
    const char* id;
    const char* name;
};

enum class CapsuleType : uint8_t { t1, f1, n387, no16, no13c, fe56001, fe56007, rla204, mk16, mm2 };
enum class SupplyFeed : uint8_t { v5, v20, i25, v50, v60, v2, v12 };
enum class OptoCell : uint8_t { vtl5c3, vtl5c1, vtl5c2, nsl32sr3, wk16341, wk16343, wk16381, lt2001 };

inline constexpr std::array<EnumVariant, 10> CAPSULE_VARIANTS{{
    {"t1", "T1"},
    {"f1", "F1"},
    {"n387", "387 push-pull"},
    {"no16", "Inset No. 16"},
    {"no13c", "Inset No. 13C"},
    {"fe56001", "4 FE 560 01"},
    {"fe56007", "4 FE 560 07"},
    {"rla204", "RLA 204"},
    {"mk16", "MK-16"},
    {"mm2", "MM-2"},
}};
inline constexpr std::array<EnumVariant, 7> SUPPLY_VARIANTS{{
    {"v5", "5.1 V / 560 \u03a9"},
    {"v20", "20.5 V / 513 \u03a9"},
    {"i25", "25 mA constant current"},
    {"v50", "50 V / 30 mA"},
    {"v60", "60 V / 40 mA"},
    {"v2", "2.8 V / 56 mA"},
    {"v12", "12 V / 17.5 mA"},
}};
inline constexpr std::array<EnumVariant, 8> OPTO_VARIANTS{{
    {"vtl5c3", "VTL5C3"},
    {"vtl5c1", "VTL5C1"},
    {"vtl5c2", "VTL5C2"},
    {"nsl32sr3", "NSL-32SR3"},
    {"wk16341", "3WK 163 41"},
    {"wk16343", "3WK 163 43"},
    {"wk16381", "3WK 163 81"},
    {"lt2001", "LT 2001"},
}};

// Parameter indices in host order: `params.get(param::thr)`.
namespace param {
enum : size_t { input, caps, feed, trim, micgain, thr, ratio, time, gain, mix, opto, ref, fb, ext, os, link, lmem, power };
}
inline constexpr size_t PARAM_COUNT = 18;

enum class ParamKind { float_linear, enumeration, boolean, integer };

// The published number of a text id: h = h * 31 + byte, wrapping at 2^32, bit 31 cleared.
constexpr uint32_t param_id_from_text(std::string_view id) {
    uint32_t h = 0;
    for (char c : id) h = h * 31u + static_cast<uint8_t>(c);
    return h & 0x7fffffffu;
}

struct ParamInfo {
    const char* id;
    uint32_t param_id;
    const char* name;
    ParamKind kind;
    double min, max, def;
    double step;       // 0 = none
    const char* unit;  // "" = none
    int decimals;      // value-to-text decimals of a float; -1 = plain number (no formatter of its own)
    std::span<const EnumVariant> variants;  // enumerations only
};

// The eighteen parameters in host order. Never allocates.
const std::array<ParamInfo, PARAM_COUNT>& param_infos();

// Index of a text id or of a ParamId; nullopt when none matches. Never allocate.
std::optional<size_t> param_index_from_id(std::string_view id);
std::optional<size_t> param_index_from_param_id(uint32_t param_id);

// Clamps into the range and rounds to the step (enumerations, integers and
// booleans to whole numbers). A NaN gives nullopt: it has no place in the range.
// Never allocates.
std::optional<double> constrain_plain(size_t index, double plain);

// Host normalised scale 0..1, linear over the range. Never allocate.
double plain_to_normalized(size_t index, double plain);
double normalized_to_plain(size_t index, double normalized);

// Host text of a plain value; the unit is appended when with_unit. Allocates.
std::string value_to_text(size_t index, double plain, bool with_unit);
// Parses a host text into a constrained plain value; nullopt rejects it. Allocates.
std::optional<double> text_to_value(size_t index, std::string_view text);

// The editor window's logical size; persisted, never touched by the audio side.
struct EditorState {
    uint32_t width = 1304;
    uint32_t height = 398;
    bool operator==(const EditorState&) const = default;
};

// Plain current values of all parameters, read lock-free by the audio thread.
struct PluginParams {
    PluginParams();  // all defaults; never allocates

    double get(size_t index) const;       // acquire load; never allocates
    void set(size_t index, double plain);  // constrains; a NaN is ignored; never allocates
    void reset_to_defaults();             // never allocates

    // Typed reads for the chain. Never allocate.
    float get_float(size_t index) const { return static_cast<float>(get(index)); }
    bool get_bool(size_t index) const { return get(index) >= 0.5; }
    int get_int(size_t index) const;  // rounded
    CapsuleType capsule() const { return static_cast<CapsuleType>(get_int(param::caps)); }
    SupplyFeed feed() const { return static_cast<SupplyFeed>(get_int(param::feed)); }
    OptoCell opto() const { return static_cast<OptoCell>(get_int(param::opto)); }

    // Width and height travel in one 64-bit word, so a reader never mixes two updates.
    EditorState editor_state() const;              // never allocates
    void set_editor_state(const EditorState& s);   // never allocates

private:
    std::array<std::atomic<double>, PARAM_COUNT> values_;
    std::atomic<uint64_t> editor_state_;
};

}  // namespace solka
