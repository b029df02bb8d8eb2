#pragma once
// JSON reading shared by the saved state and preset files. Numbers are read as
// 32-bit floats directly (strtof), so a stored f32 text reads back to the very
// same float without a detour through double.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/saved_state.h"

namespace solka {

using FloatJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

// A one-member object {"f32": number|null} / {"i32": integer} / {"bool": b} /
// {"string": text}; nullopt for anything else. null reads as NaN. Allocates.
std::optional<TypedValue> typed_value_from_json(const FloatJson& j);

// The reader's own description of a parse fault, without its "[json.exception...]" tag.
std::string json_fault_text(const std::exception& e);

}  // namespace solka
