/*
 * Carries the parameter values and editor size into a length-prefixed JSON text and back. Saving
 * copies PluginParams into a SavedState, whose values are tagged by kind, and builds the text from
 * that. Loading parses the whole text into a SavedState first and writes to PluginParams only once
 * that has succeeded, so a rejected blob changes nothing. In both directions the kind in
 * param_infos() decides which typed value a parameter uses, and a single value that does not fit
 * is passed over.
 */
#include "engine/saved_state.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/typed_json.h"

namespace solka {

// Reads the one-member objects that typed_value_json writes, the key naming the kind: {"i32":3}
// gives an int32_t of 3. An empty object, a second member or another key gives nullopt.
std::optional<TypedValue> typed_value_from_json(const FloatJson& j) {
    if (!j.is_object() || j.size() != 1) return std::nullopt;
    auto member = j.begin();  // not via items(): its proxy would not outlive this line
    const std::string& key = member.key();
    const FloatJson& v = member.value();
    if (key == "f32") {
        // f32_json_text writes null for every non-finite float, so an infinity also comes back as
        // NaN, which plain_of_typed_value then refuses.
        if (v.is_null()) return TypedValue(std::numeric_limits<float>::quiet_NaN());
        if (v.is_number_float()) return TypedValue(v.get<float>());
        // A number written without a point, such as 4, is still taken. is_number_integer() is true
        // for unsigned numbers as well, so the unsigned test comes first; read as int64_t, 2^64 -
        // 1 would turn into -1.
        if (v.is_number_unsigned()) return TypedValue(static_cast<float>(v.get<uint64_t>()));
        if (v.is_number_integer()) return TypedValue(static_cast<float>(v.get<int64_t>()));
        return std::nullopt;
    }
    if (key == "i32") {
        if (v.is_number_unsigned()) {
            uint64_t u = v.get<uint64_t>();
            // Checked before the cast, so 2147483648 is refused instead of wrapping to a negative
            // number.
            if (u > uint64_t(std::numeric_limits<int32_t>::max())) return std::nullopt;
            return TypedValue(static_cast<int32_t>(u));
        }
        if (v.is_number_integer()) {
            int64_t i = v.get<int64_t>();
            if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) return std::nullopt;
            return TypedValue(static_cast<int32_t>(i));
        }
        return std::nullopt;
    }
    if (key == "bool") {
        if (!v.is_boolean()) return std::nullopt;
        return TypedValue(v.get<bool>());
    }
    if (key == "string") {
        if (!v.is_string()) return std::nullopt;
        return TypedValue(v.get<std::string>());
    }
    return std::nullopt;
}

// Cuts the JSON library's tag from its message: "[json.exception.parse_error.101] parse error"
// becomes "parse error". Other exceptions keep their full text.
std::string json_fault_text(const std::exception& e) {
    std::string_view w = e.what();
    if (w.starts_with("[json.exception.")) {
        size_t close = w.find("] ");
        if (close != std::string_view::npos) w.remove_prefix(close + 2);
    }
    return std::string(w);
}

TypedValue typed_value_of(size_t index, double plain) {
    const ParamInfo& p = param_infos()[index];
    switch (p.kind) {
        case ParamKind::float_linear:
            return static_cast<float>(plain);
        case ParamKind::integer:
            return static_cast<int32_t>(std::lround(plain));
        case ParamKind::boolean:
            return plain >= 0.5;
        case ParamKind::enumeration: {
            long i = std::lround(plain);
            if (i < 0) i = 0;
            // An index past the end becomes the last variant, so the lookup stays inside the
            // table: a plain 12 for the ten capsules is stored as "mm2".
            if (size_t(i) >= p.variants.size()) i = long(p.variants.size() - 1);
            return std::string(p.variants[size_t(i)].id);
        }
    }
    return false;
}

// No kind is converted to another: an i32 for a float parameter gives nullopt. The range of floats
// and integers is left to PluginParams::set, which constrains them.
std::optional<double> plain_of_typed_value(size_t index, const TypedValue& value) {
    const ParamInfo& p = param_infos()[index];
    switch (p.kind) {
        case ParamKind::float_linear:
            if (const float* f = std::get_if<float>(&value); f && !std::isnan(*f)) return double(*f);
            return std::nullopt;
        case ParamKind::integer:
            if (const int32_t* i = std::get_if<int32_t>(&value)) return double(*i);
            return std::nullopt;
        case ParamKind::boolean:
            if (const bool* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
            return std::nullopt;
        case ParamKind::enumeration:
            if (const std::string* s = std::get_if<std::string>(&value)) {
                for (size_t k = 0; k < p.variants.size(); ++k)
                    if (*s == p.variants[k].id) return double(k);
                return std::nullopt;
            }
            // Unlike typed_value_of, which clamps, this refuses an index outside the variants, so
            // the parameter keeps its value.
            if (const int32_t* i = std::get_if<int32_t>(&value); i && *i >= 0 && size_t(*i) < p.variants.size())
                return double(*i);
            return std::nullopt;
    }
    return std::nullopt;
}

std::string f32_json_text(float value) {
    if (!std::isfinite(value)) return "null";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, res.ptr);
    // to_chars gives the shortest digits that read back the same, whatever the locale, but writes
    // 4.0f as "4"; the added ".0" keeps it a float for a JSON reader. A text like "1e+20" already
    // is one and stays.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

std::string json_string_text(std::string_view text) {
    // Invalid UTF-8 is replaced rather than thrown on: a text from outside must not stop a save.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string editor_state_json(const EditorState& state) {
    return "{\"size\":[" + std::to_string(state.width) + "," + std::to_string(state.height) + "]}";
}

// at() throws when "size" is missing or the text is no object, and the catch turns that into a
// failure like any syntax error. Negative and fractional numbers are refused.
Result<EditorState> parse_editor_state_json(std::string_view text) {
    try {
        auto j = nlohmann::json::parse(text);
        const auto& size = j.at("size");
        if (!size.is_array() || size.size() != 2 || !size[0].is_number_unsigned() || !size[1].is_number_unsigned())
            return fail("editor state: \"size\" must be two unsigned integers");
        uint64_t w = size[0].get<uint64_t>(), h = size[1].get<uint64_t>();
        if (w > UINT32_MAX || h > UINT32_MAX) return fail("editor state: size out of range");
        return EditorState{uint32_t(w), uint32_t(h)};
    } catch (const std::exception& e) {
        return fail("editor state: " + json_fault_text(e));
    }
}

SavedState saved_state_from_params(const PluginParams& params) {
    SavedState s;
    s.version = std::string(PLUGIN_VERSION);
    for (size_t i = 0; i < PARAM_COUNT; ++i) s.params.emplace(param_infos()[i].id, typed_value_of(i, params.get(i)));
    s.fields.emplace(std::string(EDITOR_STATE_FIELD), editor_state_json(params.editor_state()));
    return s;
}

// Each parameter is set on its own, so an entry that does not fit does not hold back the others,
// and an unreadable editor size leaves the present one without failing the load.
void apply_saved_state(const SavedState& state, PluginParams& params) {
    for (const auto& [id, value] : state.params) {
        auto index = param_index_from_id(id);
        if (!index) continue;
        if (auto plain = plain_of_typed_value(*index, value)) params.set(*index, *plain);
    }
    if (auto it = state.fields.find(std::string(EDITOR_STATE_FIELD)); it != state.fields.end()) {
        if (auto es = parse_editor_state_json(it->second)) params.set_editor_state(*es);
    }
}

namespace {
std::string typed_value_json(const TypedValue& v) {
    struct Visitor {
        std::string operator()(float f) const { return "{\"f32\":" + f32_json_text(f) + "}"; }
        std::string operator()(int32_t i) const { return "{\"i32\":" + std::to_string(i) + "}"; }
        std::string operator()(bool b) const { return b ? "{\"bool\":true}" : "{\"bool\":false}"; }
        std::string operator()(const std::string& s) const { return "{\"string\":" + json_string_text(s) + "}"; }
    };
    return std::visit(Visitor{}, v);
}
}  // namespace

std::string saved_state_json(const SavedState& state) {
    std::string out = "{\"version\":" + json_string_text(state.version) + ",\"params\":{";
    bool first = true;
    for (const auto& [id, value] : state.params) {  // std::map: ascending byte order
        if (!first) out += ',';
        first = false;
        out += json_string_text(id) + ":" + typed_value_json(value);
    }
    out += "},\"fields\":{";
    first = true;
    for (const auto& [key, text] : state.fields) {
        if (!first) out += ',';
        first = false;
        // The editor size is itself JSON but goes in as a string, so its quotes are escaped here
        // and apply_saved_state has to parse it separately.
        out += json_string_text(key) + ":" + json_string_text(text);
    }
    out += "}}";
    return out;
}

Result<SavedState> parse_saved_state_json(std::string_view text) {
    FloatJson j;
    try {
        j = FloatJson::parse(text);
    } catch (const std::exception& e) {
        return fail("damaged state: " + json_fault_text(e));
    }
    // A bare number or an array is valid JSON too, so it gets past the parse and has to be stopped
    // here.
    if (!j.is_object()) return fail("damaged state: not a JSON object");
    SavedState s;
    if (auto it = j.find("version"); it != j.end() && it->is_string()) s.version = it->get<std::string>();
    auto params = j.find("params");
    if (params == j.end() || !params->is_object()) return fail("damaged state: no \"params\" object");
    for (const auto& [id, value] : params->items()) {
        // A member that is no typed value at all is skipped like one of the wrong kind.
        if (auto tv = typed_value_from_json(value)) s.params.emplace(id, std::move(*tv));
    }
    if (auto fields = j.find("fields"); fields != j.end() && fields->is_object()) {
        for (const auto& [key, value] : fields->items())
            if (value.is_string()) s.fields.emplace(key, value.get<std::string>());
    }
    return s;
}

std::vector<uint8_t> save_state(const PluginParams& params) {
    std::string json = saved_state_json(saved_state_from_params(params));
    std::vector<uint8_t> blob(8 + json.size());
    uint64_t n = json.size();
    // Shifts give little-endian order on every machine: a length of 300 is stored as 44, 1 and six
    // zeros.
    for (int b = 0; b < 8; ++b) blob[size_t(b)] = uint8_t(n >> (8 * b));
    std::memcpy(blob.data() + 8, json.data(), json.size());
    return blob;
}

Status load_state(std::span<const uint8_t> blob, PluginParams& params) {
    if (blob.size() < 8) return fail("damaged state: shorter than its length field");
    uint64_t n = 0;
    for (int b = 0; b < 8; ++b) n |= uint64_t(blob[size_t(b)]) << (8 * b);
    // The first check guarantees that subtracting 8 cannot wrap, whereas 8 + n could overflow for
    // a huge n. Bytes after the text are ignored.
    if (n > blob.size() - 8) return fail("damaged state: the text is shorter than its length");
    auto state = parse_saved_state_json(
        std::string_view(reinterpret_cast<const char*>(blob.data() + 8), static_cast<size_t>(n)));
    if (!state) return fail(state.error());
    apply_saved_state(*state, params);
    return {};
}

}  // namespace solka
