#pragma once
// The state blob the host keeps in its project: an 8-byte little-endian length,
// then a JSON text {"version", "params", "fields"}. Also the typed values that
// preset files share with it.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "engine/params.h"

namespace solka {

// One stored parameter value; the alternative names its kind:
// float -> "f32", int32_t -> "i32", bool -> "bool", std::string -> "string".
using TypedValue = std::variant<float, int32_t, bool, std::string>;

// The plug-in's state as "get state" returns it: version text, params by id
// (std::map keeps ascending byte order of the ids), persisted fields.
struct SavedState {
    std::string version;
    std::map<std::string, TypedValue> params;
    std::map<std::string, std::string> fields;
    bool operator==(const SavedState&) const = default;
};

inline constexpr std::string_view EDITOR_STATE_FIELD = "editor-state";

// The typed value of one parameter's plain value (enumerations by variant id). Allocates.
TypedValue typed_value_of(size_t index, double plain);
// The plain value a typed value gives a parameter, by the state's load rules:
// floats take f32, integers i32, booleans bool, enumerations string id or i32
// index; anything else, a NaN or an unknown id gives nullopt. Never allocates.
std::optional<double> plain_of_typed_value(size_t index, const TypedValue& value);

// Shortest text that reads back to the same float, always with a decimal point
// or exponent ("4.0"); "null" when not finite. Allocates.
std::string f32_json_text(float value);
// A JSON string literal with the standard escapes. Allocates.
std::string json_string_text(std::string_view text);

// EditorState as {"size":[width,height]} and back. Allocate.
std::string editor_state_json(const EditorState& state);
Result<EditorState> parse_editor_state_json(std::string_view text);

// Current values and editor size as a SavedState. Allocates.
SavedState saved_state_from_params(const PluginParams& params);
// Applies a state by the load rules: unknown ids, misfitting kinds and unknown
// variant ids are skipped, missing parameters keep their values, "editor-state"
// is restored when present and readable. Never allocates beyond parsing the field.
void apply_saved_state(const SavedState& state, PluginParams& params);

// The JSON text of a state (compact, members in order). Allocates.
std::string saved_state_json(const SavedState& state);
// Parses a state's JSON text; an error text when it is not one. Allocates.
Result<SavedState> parse_saved_state_json(std::string_view text);

// The whole blob: 8-byte little-endian length + JSON. Allocates.
std::vector<uint8_t> save_state(const PluginParams& params);
// Reads a blob and applies it; a short, damaged or foreign blob fails and
// changes nothing. Allocates.
Status load_state(std::span<const uint8_t> blob, PluginParams& params);

}  // namespace solka
