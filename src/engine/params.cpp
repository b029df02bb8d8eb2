/*
 * Describes the parameters in one constant table, converts their values to and from text and 0..1
 * positions, and keeps the current values in atomics that threads share. A row's position in the
 * table is also the index of its stored value. Writes and parsed text go through
 * constrain_plain(), which keeps numbers in range and on their step. get() and set() handle single
 * values, while set_all() and the snapshot calls move whole sets under a sequence counter. The
 * editor's width and height live apart in one packed word.
 */
#include "engine/params.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>

namespace solka {
namespace {

// Rounds to float but stays a double. As a range end, 0.6 becomes 0.60000002384, so a value
// rounded to float can equal the maximum but not pass it.
constexpr double f32(double v) { return static_cast<double>(static_cast<float>(v)); }

constexpr ParamInfo float_param(const char* id, const char* name, double min, double max, double def,
                                double step, const char* unit, int decimals) {
    return {id, param_id_from_text(id), name, ParamKind::float_linear, f32(min), f32(max), f32(def), step, unit,
            decimals, {}};
}
constexpr ParamInfo enum_param(const char* id, const char* name, std::span<const EnumVariant> variants,
                               double def) {
    return {id,  param_id_from_text(id), name, ParamKind::enumeration, 0.0, double(variants.size() - 1),
            def, 1.0, "", 0, variants};
}
constexpr ParamInfo bool_param(const char* id, const char* name, bool def) {
    return {id, param_id_from_text(id), name, ParamKind::boolean, 0.0, 1.0, def ? 1.0 : 0.0, 1.0, "", 0, {}};
}

// Order matters: lookups return row positions, values_ uses the same positions, and param::mix
// must name the mix row. A step of 0 means continuous, and -1 decimals selects the shortest text.
constexpr std::array<ParamInfo, PARAM_COUNT> INFOS{{
    float_param("input", "INPUT", -24.0, 24.0, 4.0, 0.1, " dB", 1),
    enum_param("caps", "Capsule", CAPSULE_VARIANTS, 5.0),
    enum_param("feed", "Feed", SUPPLY_VARIANTS, 4.0),
    float_param("trim", "TRIM", 0.0, 0.6, 0.5, 0.0, "", 2),
    float_param("micgain", "MIC GAIN", 0.0, 40.0, 15.0, 0.1, " dB", 1),
    float_param("thr", "THRESHOLD", 0.0, 10.0, 5.0, 0.1, "", 1),
    float_param("ratio", "RATIO", 0.0, 10.0, 6.5, 0.1, "", 1),
    float_param("time", "RELEASE", 0.0, 10.0, 3.0, 0.1, "", 1),
    float_param("gain", "GAIN", 0.0, 10.0, 2.0, 0.1, "", 1),
    float_param("mix", "MIX", 0.0, 1.0, 0.785, 0.0, " %", 0),
    enum_param("opto", "Opto", OPTO_VARIANTS, 0.0),
    float_param("ref", "Reference 0 dBFS", 4.0, 24.0, 16.0, 0.5, " dBu", -1),
    bool_param("fb", "Feedback sidechain", true),
    bool_param("ext", "External sidechain", false),
    {"os", param_id_from_text("os"), "Oversampling", ParamKind::integer, 0.0, 2.0, 1.0, 1.0, "", 0, {}},
    bool_param("link", "Stereo link", true),
    bool_param("lmem", "Light memory", true),
    bool_param("power", "POWER", true),
}};

// Ids are derived from the id text, so renaming an id string or changing the derivation changes
// the number that param_index_from_param_id() looks up. These checks stop the build in that case.
static_assert(param_id_from_text("input") == 100358090u);
static_assert(param_id_from_text("micgain") == 1054307910u);
static_assert(param_id_from_text("power") == 106858757u);
// Without lock-free atomics, get(), set() and try_snapshot() could take a hidden lock and make the
// calling thread wait.
static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

constexpr std::array<const char*, 3> OS_TEXTS{"OFF", "2x", "4x"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // tolower() is undefined for negative arguments, which a signed char gives for non-ASCII
    // bytes, hence the cast first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A whole finite decimal number with at most one sign ("1.5", "-3", "+2", "1e3").
// "+-3", "inf", "nan", a lone sign or point, and numbers beyond double's range are rejected.
std::optional<double> parse_number(std::string_view s) {
    // from_chars() takes a minus but no plus, so the plus is removed by hand. The second look is
    // needed because "+-3" would otherwise be read as -3.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars() stops quietly at the first character it can't use, so "12abc" is caught only by
    // comparing the end pointer.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Shortest text that reads back to the same float ("16", "16.5").
std::string plain_number_text(double v) {
    char buf[64];
    // Narrowing to float keeps the text short: 0.1 stored as a float and printed as a double would
    // read 0.10000000149011612.
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v));
    return std::string(buf, res.ptr);
}

// Rounds halves away from zero before printing: 2.25 at one decimal goes through 22.5 and 23 to
// "2.3". With -0.04 the result is a negative zero, which the test below replaces.
std::string fixed_text(double v, int decimals) {
    double scale = std::pow(10.0, decimals);
    double rounded = std::round(v * scale) / scale;
    if (rounded == 0.0) rounded = 0.0;  // no "-0.0"
    char buf[400];  // to_chars, unlike printf, ignores the host's locale (no decimal comma)
    auto res = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed, decimals);
    return std::string(buf, res.ptr);
}

}  // namespace

const std::array<ParamInfo, PARAM_COUNT>& param_infos() { return INFOS; }

std::optional<size_t> param_index_from_id(std::string_view id) {
    for (size_t i = 0; i < PARAM_COUNT; ++i)
        if (id == INFOS[i].id) return i;
    return std::nullopt;
}

std::optional<size_t> param_index_from_param_id(uint32_t param_id) {
    for (size_t i = 0; i < PARAM_COUNT; ++i)
        if (INFOS[i].param_id == param_id) return i;
    return std::nullopt;
}

// Clamps, snaps to the step, then rounds to float. For "input", 3.14 becomes 31 steps, so 3.1, and
// infinity ends at 24. NaN is refused up front because clamping would let it through. The second
// clamp covers a step multiple landing just outside the range.
std::optional<double> constrain_plain(size_t index, double plain) {
    if (index >= PARAM_COUNT || std::isnan(plain)) return std::nullopt;
    const ParamInfo& p = INFOS[index];
    double v = std::clamp(plain, p.min, p.max);
    if (p.step > 0.0) v = std::clamp(std::round(v / p.step) * p.step, p.min, p.max);
    // The range ends are floats, so the nearest float stays inside the range.
    if (p.kind == ParamKind::float_linear) v = static_cast<float>(v);
    return v + 0.0;  // -0 + 0 is +0
}

double plain_to_normalized(size_t index, double plain) {
    const ParamInfo& p = INFOS[index];
    return std::clamp((plain - p.min) / (p.max - p.min), 0.0, 1.0);
}

// Does not snap to the step: 0.3 for "os" gives 0.6, and it is set() that turns this into 1. The
// index is not checked here, so it must be below PARAM_COUNT.
double normalized_to_plain(size_t index, double normalized) {
    const ParamInfo& p = INFOS[index];
    return p.min + std::clamp(normalized, 0.0, 1.0) * (p.max - p.min);
}

std::string value_to_text(size_t index, double plain, bool with_unit) {
    if (index >= PARAM_COUNT) return {};
    const ParamInfo& p = INFOS[index];
    switch (p.kind) {
        case ParamKind::enumeration: {
            double r = std::round(plain);
            // NaN and negative values are caught before the cast to size_t, which is undefined for
            // them.
            size_t i = std::isnan(r) || r < 0.0 ? 0 : std::min(static_cast<size_t>(r), p.variants.size() - 1);
            return p.variants[i].name;
        }
        case ParamKind::boolean:
            return plain >= 0.5 ? "On" : "Off";
        case ParamKind::integer:  // os
            return plain <= 0.0 ? OS_TEXTS[0] : plain >= 2.0 ? OS_TEXTS[2] : OS_TEXTS[1];
        case ParamKind::float_linear:
            break;
    }
    std::string text;
    // Mix is stored as 0..1 but shown in whole percent, so the default 0.785 reads "79 %", and
    // parsing that text gives 0.79.
    if (index == param::mix)
        text = fixed_text(plain * 100.0, 0);
    else if (p.decimals < 0)
        text = plain_number_text(plain);
    else
        text = fixed_text(plain, p.decimals);
    if (with_unit) text += p.unit;
    return text;
}

std::optional<double> text_to_value(size_t index, std::string_view text) {
    if (index >= PARAM_COUNT) return std::nullopt;
    const ParamInfo& p = INFOS[index];
    std::optional<double> v;
    switch (p.kind) {
        case ParamKind::enumeration: {
            std::string_view t = trim(text);
            // Names are tried across the whole list before ids, so a display name wins if it
            // equals another variant's id. Both comparisons are case-sensitive.
            for (size_t i = 0; i < p.variants.size() && !v; ++i)
                if (t == p.variants[i].name) v = double(i);
            for (size_t i = 0; i < p.variants.size() && !v; ++i)
                if (t == p.variants[i].id) v = double(i);
            break;
        }
        case ParamKind::boolean: {
            std::string t = lower_ascii(trim(text));
            if (t == "on" || t == "1" || t == "true") v = 1.0;
            if (t == "off" || t == "0" || t == "false") v = 0.0;
            break;
        }
        case ParamKind::integer: {  // os
            std::string t = lower_ascii(trim(text));
            std::string_view factor = t;
            while (!factor.empty() && factor.back() == 'x') factor.remove_suffix(1);
            // The typed number is the factor, not the stored index: "1" or "1x" gives 0, "2" gives
            // 1 and "4X" gives 2, while "0" matches nothing and is refused.
            constexpr std::array<const char*, 3> FACTORS{"1", "2", "4"};
            for (size_t i = 0; i < 3 && !v; ++i)
                if (t == lower_ascii(OS_TEXTS[i]) || factor == FACTORS[i]) v = double(i);
            break;
        }
        case ParamKind::float_linear:
            if (index == param::mix) {
                // A bare number counts as percent too: "50" and "50 %" both give 0.5, and "1"
                // gives 0.01.
                std::string_view t = text;
                while (!t.empty() && (t.back() == ' ' || t.back() == '%')) t.remove_suffix(1);
                v = parse_number(trim(t));
                if (v) *v /= 100.0;
            } else {
                std::string_view t = trim(text);
                std::string_view unit = p.unit;
                // Units carry a leading space, so "3 dB" matches here and "3dB" only in the
                // trimmed comparison below.
                if (!unit.empty() && ends_with(t, unit))
                    t.remove_suffix(unit.size());
                else if (!unit.empty() && ends_with(t, trim(unit)))
                    t.remove_suffix(trim(unit).size());
                v = parse_number(trim(t));
            }
            break;
    }
    if (!v) return std::nullopt;
    // Numbers outside the range are clamped rather than refused: "300" for "input" gives 24.
    return constrain_plain(index, *v);
}

namespace {
// One 64-bit word holds both sizes, so a reader can't get the width of one store with the height
// of another.
uint64_t pack(const EditorState& s) { return (uint64_t(s.width) << 32) | s.height; }
EditorState unpack(uint64_t w) { return {uint32_t(w >> 32), uint32_t(w & 0xffffffffu)}; }
}  // namespace

PluginParams::PluginParams() : editor_state_(pack(EditorState{})) {
    for (size_t i = 0; i < PARAM_COUNT; ++i) values_[i].store(INFOS[i].def, std::memory_order_relaxed);
}

double PluginParams::get(size_t index) const { return values_[index].load(std::memory_order_acquire); }

// NaN or an index out of range leaves everything as it was. The sequence is not touched, so a
// snapshot taken meanwhile may or may not include this value.
void PluginParams::set(size_t index, double plain) {
    if (auto v = constrain_plain(index, plain)) values_[index].store(*v, std::memory_order_release);
}

void PluginParams::reset_to_defaults() {
    std::array<double, PARAM_COUNT> defaults;
    for (size_t i = 0; i < PARAM_COUNT; ++i) defaults[i] = INFOS[i].def;
    set_all(defaults);
}

// A sequence lock: the writer makes the sequence odd, stores, makes it even;
// a reader that sees the same even sequence before and after its loads has one set.
void PluginParams::set_all(const std::array<double, PARAM_COUNT>& plain) {
    // Two writers at once could both read sequence 4 and store 5; the first to finish would then
    // publish 6 while the other was still storing values. Readers don't take this mutex.
    std::lock_guard<std::mutex> one_writer(whole_set_writers_);
    const uint64_t seq = sequence_.load(std::memory_order_relaxed);
    sequence_.store(seq + 1, std::memory_order_relaxed);
    // Keeps the odd sequence ahead of the value stores: a reader that picks up a new value also
    // finds the sequence changed on its second look.
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < PARAM_COUNT; ++i)
        if (auto v = constrain_plain(i, plain[i])) values_[i].store(*v, std::memory_order_relaxed);
    sequence_.store(seq + 2, std::memory_order_release);
}

// Never waits: returns false during a whole-set write or if one began while reading, and then
// leaves out untouched.
bool PluginParams::try_snapshot(ParamSnapshot& out) const {
    const uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1u) return false;
    ParamSnapshot s;
    for (size_t i = 0; i < PARAM_COUNT; ++i) s.values[i] = values_[i].load(std::memory_order_relaxed);
    // Keeps the value loads before the second sequence load; otherwise the check could pass before
    // the values had been read.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) != before) return false;
    out = s;
    return true;
}

// Spins until a try succeeds, so it lasts as long as a writer stays inside set_all(). A thread
// that must not wait should use try_snapshot().
ParamSnapshot PluginParams::snapshot() const {
    ParamSnapshot s;
    while (!try_snapshot(s)) {
    }
    return s;
}

// Not covered by the sequence: snapshots don't contain the editor state, and reset_to_defaults()
// leaves it alone.
EditorState PluginParams::editor_state() const { return unpack(editor_state_.load(std::memory_order_acquire)); }

void PluginParams::set_editor_state(const EditorState& s) { editor_state_.store(pack(s), std::memory_order_release); }

}  // namespace solka
