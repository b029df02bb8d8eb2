/*
 * Turns presets into JSON files and back, keeps them in a per-user folder and applies them to the
 * plugin's parameters. Reading runs from the file's bytes through a parse that refuses duplicate
 * keys to a check of each member's type, and last to the format, plugin and version tests. Saving
 * cleans the typed names, checks that the target lies below the root, writes a temporary file and
 * renames it over the final one. Applying lays the init values down before the preset's own, and
 * the GUI and a bare parameter set share that path through PresetGuiContext.
 */
#include "editor/presets/presets.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "editor/presets/unicode.h"
#include "engine/typed_json.h"

namespace solka {
namespace fs = std::filesystem;

namespace {

// A preset is a few kilobytes; anything far larger in the folder is not one.
constexpr uintmax_t MAX_PRESET_FILE_BYTES = 16u << 20;

// errno holds POSIX codes, which generic_category describes on every platform; system_category
// would take the number for a Win32 error on Windows.
std::string system_error_text(int err) { return std::generic_category().message(err); }

// Names are UTF-8 throughout; the path type may hold another encoding (Windows).
fs::path path_from_utf8(std::string_view text) {
    // The char8_t type tells the path that the bytes are UTF-8. Built from plain char, a path on
    // Windows would be read in the active code page.
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_of(const fs::path& p) {
    std::u8string u = p.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

#ifndef _WIN32
// An unset variable and an empty one both come back empty, and preset_folder treats them alike.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
#endif

// Thrown out of the parser's callback to end the parse. It does not derive from std::exception, so
// read_preset can catch it apart from the parser's own errors and name the key.
struct DuplicateKey {
    std::string key;
};

// Required and optional members of a preset object, each with its exact type.
Result<Preset> preset_from_json(const FloatJson& j) {
    if (!j.is_object()) return fail("damaged preset: the file is not a JSON object");
    Preset p;
    // A missing optional member leaves the default in place, but a member that is present with the
    // wrong type is an error even when it is optional.
    const auto text_member = [&](const char* key, std::string& out, bool required) -> Status {
        auto it = j.find(key);
        if (it == j.end()) {
            if (required) return fail(std::string("damaged preset: missing key \"") + key + "\"");
            return {};
        }
        if (!it->is_string()) return fail(std::string("damaged preset: \"") + key + "\" must be a text");
        out = it->get<std::string>();
        return {};
    };
    if (Status s = text_member("format", p.format, true); !s) return fail(s.error());
    auto version = j.find("format_version");
    if (version == j.end()) return fail("damaged preset: missing key \"format_version\"");
    // "-0" is read as a signed integer; it is still a valid unsigned zero.
    bool whole = version->is_number_unsigned() || (version->is_number_integer() && version->get<int64_t>() == 0);
    // The value is read as a 64-bit number only once it is known to be whole and not negative.
    // 4294967296 is refused here; the cast below would cut it down to 0.
    if (!whole || version->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
        return fail("damaged preset: \"format_version\" must be an unsigned 32-bit integer");
    p.format_version = static_cast<uint32_t>(version->get<uint64_t>());
    if (Status s = text_member("plugin", p.plugin, true); !s) return fail(s.error());
    if (Status s = text_member("name", p.name, true); !s) return fail(s.error());
    if (Status s = text_member("category", p.category, false); !s) return fail(s.error());
    if (Status s = text_member("note", p.note, false); !s) return fail(s.error());
    auto params = j.find("params");
    if (params == j.end()) return fail("damaged preset: missing key \"params\"");
    if (!params->is_object()) return fail("damaged preset: \"params\" must be an object");
    // Ids are not compared with the plugin's parameters here. An unknown one is kept and written
    // out again, and apply_preset passes over it.
    for (const auto& [id, value] : params->items()) {
        auto tv = typed_value_from_json(value);
        if (!tv)
            return fail("damaged preset: \"params\".\"" + id +
                        "\" must be one of {\"f32\": number}, {\"i32\": integer}, {\"bool\": boolean}, "
                        "{\"string\": text}");
        p.params.emplace(id, std::move(*tv));
    }
    return p;
}

std::string indent_typed_value(const TypedValue& v) {
    // One overload for each kind of value, writing the same tags that preset_from_json accepts, so
    // that a written preset can be read back.
    struct Visitor {
        std::string operator()(float f) const { return "\"f32\": " + f32_json_text(f); }
        std::string operator()(int32_t i) const { return "\"i32\": " + std::to_string(i); }
        std::string operator()(bool b) const { return b ? "\"bool\": true" : "\"bool\": false"; }
        std::string operator()(const std::string& s) const { return "\"string\": " + json_string_text(s); }
    };
    return std::visit(Visitor{}, v);
}

// Byte-wise comparison of the lower-cased texts, a proper prefix first.
struct SortKey {
    std::string category, label;
};

Result<std::string> read_file_text(const fs::path& path) {
    std::error_code ec;
    uintmax_t size = fs::file_size(path, ec);
    if (ec) return fail(ec.message());
    // Tested before the file is opened, so an oversized file is never loaded into memory. The
    // limit is 16 * 1048576 = 16777216 bytes, and a file of exactly that size still passes.
    if (size > MAX_PRESET_FILE_BYTES) return fail("file too large");
    std::ifstream in(path, std::ios::binary);
    // A stream may fail to open without setting errno; EIO then stands in, so the message does not
    // describe a success.
    if (!in) return fail(system_error_text(errno ? errno : EIO));
    // The extra parentheses around the first iterator are needed, or the line would declare a
    // function instead of a string.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("cannot read");
    return text;
}

// Reads one folder's .json files into out; collects its sub-folders when wanted.
void scan_folder(const fs::path& folder, const std::string& category, std::vector<PresetEntry>& out,
                 std::vector<fs::path>* subfolders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened, for instance because nothing has been saved yet, adds no
    // entries and raises no error.
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        if (entry.is_directory(type_ec)) {
            // Folders are collected only for the caller that asks. list_presets passes nullptr for
            // the second level, so anything nested deeper is ignored.
            if (subfolders) subfolders->push_back(entry.path());
            continue;
        }
        // type_ec is tested twice because is_regular_file sets it anew.
        if (type_ec || !entry.is_regular_file(type_ec) || type_ec) continue;
        if (entry.path().extension() != ".json") continue;  // exactly lower-case "json"
        auto text = read_file_text(entry.path());
        // Unreadable, badly encoded or damaged files are passed over silently, so one of them does
        // not keep the others off the list.
        if (!text || !unicode::is_valid_utf8(*text)) continue;
        auto preset = read_preset(*text);
        if (!preset) continue;
        PresetEntry e;
        std::string stem = utf8_of(entry.path().stem());
        // The file name wins over the name stored inside, so a file renamed in the folder shows
        // its new name. The stored name serves only when the file name is not valid UTF-8.
        e.label = unicode::is_valid_utf8(stem) ? stem : preset->name;
        e.category = category;
        e.preset = std::move(*preset);
        e.path = entry.path();
        e.user = true;
        out.push_back(std::move(e));
    }
}

// Normalises the text of the path without needing the file to exist, because save_preset asks
// about paths it has yet to create.
fs::path absolute_normal(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    return abs.lexically_normal();
}

}  // namespace

// Asked when building the init preset, when saving and when applying, so a file that carries one
// of these ids still leaves that parameter alone.
bool preset_skips_param(std::string_view id) { return id == "os" || id == "ext" || id == "power"; }

// Takes the first base folder that is set: APPDATA, then outside Windows an absolute XDG_DATA_HOME
// or HOME, and finally the temporary folder. It only builds the path; save_preset creates the
// folder.
fs::path preset_folder() {
    const fs::path tail = fs::path("VOK") / "SOLKA" / "presets";
#ifdef _WIN32
    if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata && *appdata) return fs::path(appdata) / tail;
#else
    if (std::string appdata = env("APPDATA"); !appdata.empty()) return fs::path(appdata) / tail;
    // Per-user data folder; the temporary folder would lose presets at the next reboot.
    if (std::string xdg = env("XDG_DATA_HOME"); !xdg.empty() && fs::path(xdg).is_absolute())
        return fs::path(xdg) / tail;
    if (std::string home = env("HOME"); !home.empty()) return fs::path(home) / ".local" / "share" / tail;
#endif
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = fs::path("/tmp");
    return tmp / tail;
}

// Holds the default of each parameter that presets may store. apply_preset relies on this to reset
// whatever a preset does not mention.
const Preset& init_preset() {
    static const Preset init = [] {
        Preset p;
        p.name = "Init";
        p.category = "Init";
        p.note = "Factory setting.";
        PluginParams defaults;
        for (size_t i = 0; i < PARAM_COUNT; ++i) {
            const char* id = param_infos()[i].id;
            if (!preset_skips_param(id)) p.params.emplace(id, typed_value_of(i, defaults.get(i)));
        }
        return p;
    }();  // a function-local static is initialised thread-safely
    return init;
}

std::vector<PresetEntry> factory_presets() {
    // The entry's path stays unset, and that is how delete_preset tells a factory preset from a
    // file.
    PresetEntry e;
    e.label = init_preset().name;
    e.category = "Init";
    e.preset = init_preset();
    e.user = false;
    return {std::move(e)};
}

// Files directly in the root are listed under "User", those in a sub-folder under the folder's
// name. User entries are sorted by category and then label, and the factory entry stays in front
// of them.
std::vector<PresetEntry> list_presets(const fs::path& root) {
    std::vector<PresetEntry> user;
    std::vector<fs::path> subfolders;
    scan_folder(root, "User", user, &subfolders);
    for (const fs::path& folder : subfolders) {
        std::string name = utf8_of(folder.filename());
        // Folders starting with a dot are treated as hidden.
        if (name.starts_with(".")) continue;
        scan_folder(folder, name, user, nullptr);
    }
    std::vector<SortKey> keys;
    // Indices are sorted instead of the entries, so each lower-cased key is made once and each
    // preset is moved once. The keys stay in scan order and are looked up through the index.
    std::vector<size_t> order(user.size());
    for (size_t i = 0; i < user.size(); ++i) {
        keys.push_back({unicode::to_lower(user[i].category), unicode::to_lower(user[i].label)});
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp order).
        if (keys[a].category != keys[b].category) return keys[a].category < keys[b].category;
        return keys[a].label < keys[b].label;
    });
    std::vector<PresetEntry> list = factory_presets();
    for (size_t i : order) list.push_back(std::move(user[i]));
    return list;
}

std::vector<std::string> preset_categories(const std::vector<PresetEntry>& list) {
    const auto fold = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = char(c + 32);
        return out;
    };
    std::vector<std::string> out;
    std::set<std::string> seen;
    // Categories that differ only in ASCII case are merged, and the first spelling met in the list
    // is kept: "Bass" followed by "bass" gives just "Bass".
    for (const PresetEntry& e : list)
        if (seen.insert(fold(e.category)).second) out.push_back(e.category);
    // Offered even before any user preset exists, so there is a category to save into.
    if (std::find(out.begin(), out.end(), "User") == out.end()) out.push_back("User");
    return out;
}

// Parses and checks a whole preset text. Every failure comes back as a message and no exception
// from the parse escapes, which scan_folder and the fuzz target depend on.
Result<Preset> read_preset(std::string_view text) {
    FloatJson j;
    try {
        // One set of keys per open object: a key given twice is a damaged file.
        std::vector<std::set<std::string>> open_objects;
        FloatJson::parser_callback_t check = [&](int, FloatJson::parse_event_t event, FloatJson& parsed) {
            switch (event) {
                case FloatJson::parse_event_t::object_start:
                    open_objects.emplace_back();
                    break;
                case FloatJson::parse_event_t::object_end:
                    if (!open_objects.empty()) open_objects.pop_back();
                    break;
                case FloatJson::parse_event_t::key:
                    // Only the innermost open object is searched, so the same key may appear in
                    // different objects: each parameter's value can have its own "f32", while a
                    // second "name" beside the first is refused. Without this check the parser
                    // would accept the repeat silently.
                    if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
                        throw DuplicateKey{parsed.get<std::string>()};
                    break;
                default:
                    break;
            }
            // Returning false would make the parser drop the element it has just read.
            return true;
        };
        j = FloatJson::parse(text.begin(), text.end(), check);
    } catch (const DuplicateKey& d) {
        return fail("damaged preset: duplicate key \"" + d.key + "\"");
    } catch (const std::exception& e) {
        return fail("damaged preset: " + json_fault_text(e));
    }
    auto preset = preset_from_json(j);
    if (!preset) return preset;
    // The order decides which message appears: a foreign file is reported as such before its
    // plugin or version is looked at.
    if (preset->format != PRESET_FORMAT) return fail("this is not a VOK preset");
    if (preset->plugin != PLUGIN_CLAP_ID) return fail("this preset belongs to another plugin (" + preset->plugin + ")");
    // Versions 0 and 1 are accepted; 2 is the first one refused.
    if (preset->format_version >= 2) return fail("this preset is from a newer version of the plugin");
    return preset;
}

// Unlike scan_folder, which passes over bad files, this gives the caller the reason.
Result<Preset> read_preset_file(const fs::path& path) {
    auto text = read_file_text(path);
    if (!text) return fail("cannot read " + utf8_of(path) + ": " + text.error());
    return read_preset(*text);
}

// Written by hand in a fixed member order and indentation, so equal presets give equal text. The
// fuzz target compares two such texts byte for byte.
std::string preset_file_text(const Preset& p) {
    std::string out = "{\n";
    out += "  \"format\": " + json_string_text(p.format) + ",\n";
    out += "  \"format_version\": " + std::to_string(p.format_version) + ",\n";
    out += "  \"plugin\": " + json_string_text(p.plugin) + ",\n";
    out += "  \"name\": " + json_string_text(p.name) + ",\n";
    out += "  \"category\": " + json_string_text(p.category) + ",\n";
    out += "  \"note\": " + json_string_text(p.note) + ",\n";
    if (p.params.empty()) {
        out += "  \"params\": {}\n";
    } else {
        out += "  \"params\": {\n";
        bool first = true;
        for (const auto& [id, value] : p.params) {
            if (!first) out += ",\n";
            first = false;
            out += "    " + json_string_text(id) + ": {\n";
            out += "      " + indent_typed_value(value) + "\n";
            out += "    }";
        }
        out += "\n  }\n";
    }
    out += "}";
    return out;
}

// Works on code points, so the cut to 64 never splits a UTF-8 sequence. The result may be empty,
// for example for blanks or dots alone, and save_preset handles that case for name and category.
std::string safe_file_name(std::string_view text) {
    std::u32string s = unicode::decode(text);
    const auto trim = [&](auto&& drop) {
        size_t b = 0, e = s.size();
        while (b < e && drop(s[b])) ++b;
        while (e > b && drop(s[e - 1])) --e;
        s = s.substr(b, e - b);
    };
    trim(unicode::is_white_space);
    if (s.size() > 64) s.resize(64);
    for (char32_t& c : s) {
        // Covers both control ranges, and the list below holds the characters Windows forbids in
        // file names, path separators included. Each is replaced one for one, so "a/b?" becomes
        // "a_b_".
        bool control = c <= 0x1f || (c >= 0x7f && c <= 0x9f);
        if (control || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) c = U'_';
    }
    // Has to come after the cut, which can leave a space at the new end. Dropping dots turns ".."
    // into an empty text and keeps a category from becoming a dot folder, which list_presets would
    // skip.
    trim([](char32_t c) { return unicode::is_white_space(c) || c == U'.'; });
    std::string out = unicode::encode(s);
    std::string folded = out;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    static constexpr const char* RESERVED[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2",
                                               "com3", "com4", "lpt1", "lpt2", "lpt3"};
    // Windows reserves these device names in any letter case. The comparison uses the folded copy
    // while the result keeps its spelling: "Con" becomes "_Con".
    for (const char* r : RESERVED)
        if (folded == r) return "_" + out;
    return out;
}

// Compares whole path components, not characters, so "/a/presets2" is not taken to lie inside
// "/a/presets".
bool path_is_inside(const fs::path& path, const fs::path& root) {
    fs::path p = absolute_normal(path), r = absolute_normal(root);
    if (!r.empty() && r.filename().empty()) r = r.parent_path();  // drop a trailing separator
    auto pi = p.begin(), ri = r.begin();
    for (; ri != r.end(); ++ri, ++pi)
        if (pi == p.end() || *pi != *ri) return false;
    return pi != p.end();  // strictly below the root
}

namespace preset_io {

// Lies in the same folder as the final file, so the rename stays within one file system. Its
// extension is ".tmp", so scan_folder ignores one left behind.
fs::path temporary_path(const fs::path& folder, std::string_view name) {
    return folder / path_from_utf8("." + std::string(name) + ".json.tmp");
}

Status write_temporary(const fs::path& tmp, std::string_view text) {
    // Cleared so that an error left over from an earlier call is not reported for this one.
    errno = 0;
#ifdef _WIN32
    FILE* f = _wfopen(tmp.c_str(), L"wb");
#else
    FILE* f = std::fopen(tmp.c_str(), "wb");
#endif
    if (!f) return fail("writing the file: " + system_error_text(errno ? errno : EIO));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Keeps the code of the first failure, because the calls after it may overwrite errno; the
    // later steps run only while ok holds.
    int err = ok ? 0 : (errno ? errno : EIO);
    if (ok && std::fflush(f) != 0) ok = false, err = errno ? errno : EIO;
    // On disk before the rename, so that a crash never leaves a renamed but empty file.
#ifdef _WIN32
    if (ok && _commit(_fileno(f)) != 0) ok = false, err = errno ? errno : EIO;
#else
    if (ok && fsync(fileno(f)) != 0) ok = false, err = errno ? errno : EIO;
#endif
    // Runs whether or not writing succeeded, so the handle is released. Its own error counts only
    // if nothing failed before, since closing can still report a failed write.
    if (std::fclose(f) != 0 && ok) ok = false, err = errno ? errno : EIO;
    if (!ok) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail("writing the file: " + system_error_text(err));
    }
    return {};
}

// An existing preset of that name keeps its old content until the complete new file takes its
// place. If the rename fails, the temporary file is removed and the old preset remains.
Status replace_with(const fs::path& tmp, const fs::path& final_path) {
    std::error_code ec;
    fs::rename(tmp, final_path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail("writing the file: " + ec.message());
    }
    return {};
}

}  // namespace preset_io

// Returns the path actually written, which reload_and_select uses to find the entry again. An
// empty name is refused, whereas an empty category becomes "User".
Result<fs::path> save_preset(const fs::path& root, std::string_view category_text, std::string_view name_text,
                             const SavedState& state) {
    std::string name = safe_file_name(name_text);
    if (name.empty()) return fail("the preset needs a name");
    std::string category = safe_file_name(category_text);
    if (category.empty()) category = "User";
    fs::path folder = root / path_from_utf8(category);
    fs::path final_path = folder / path_from_utf8(name + ".json");
    fs::path tmp = preset_io::temporary_path(folder, name);
    // Checked before create_directories, so a refused path leaves nothing behind on disk.
    if (!path_is_inside(final_path, root) || !path_is_inside(tmp, root))
        return fail("the preset would lie outside the preset folder");

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("preset folder: " + ec.message());

    Preset preset;
    // The cleaned name goes into the file, so it agrees with the file name.
    preset.name = name;
    preset.category = category;
    for (const auto& [id, value] : state.params)
        if (!preset_skips_param(id)) preset.params.emplace(id, value);
    std::string text = preset_file_text(preset);

    if (Status s = preset_io::write_temporary(tmp, text); !s) return fail(s.error());
    if (Status s = preset_io::replace_with(tmp, final_path); !s) return fail(s.error());
    return final_path;
}

Status delete_preset(const PresetEntry& entry, const fs::path& root) {
    if (!entry.path) return fail("a factory preset cannot be deleted");
    if (!path_is_inside(*entry.path, root)) return fail("the preset lies outside the preset folder");
    std::error_code ec;
    // remove also returns false, without setting ec, when the file is already gone; ENOENT then
    // supplies the message.
    if (!fs::remove(*entry.path, ec)) return fail(ec ? ec.message() : system_error_text(ENOENT));
    // Succeeds only when the folder is now empty (this may remove the root too).
    fs::remove(entry.path->parent_path(), ec);
    return {};
}

// Merges the values into a copy of the current state, converts each to its normalised form and
// sends the host only those that changed.
void apply_preset(const Preset& preset, PresetGuiContext& gui) {
    SavedState state = gui.current_state();
    // The order matters: the init values go in first and the preset's overwrite them, so a
    // parameter the preset lacks returns to its default instead of keeping the previous preset's
    // value. Ids that the current state does not have are dropped.
    for (const Preset* source : {&init_preset(), &preset}) {
        for (const auto& [id, value] : source->params) {
            if (preset_skips_param(id)) continue;
            if (auto it = state.params.find(id); it != state.params.end()) it->second = value;
        }
    }
    for (size_t i = 0; i < PARAM_COUNT; ++i) {
        const ParamInfo& info = param_infos()[i];
        auto it = state.params.find(info.id);
        if (it == state.params.end()) continue;
        // Stays empty for a value that cannot be used, such as a non-finite number or an unknown
        // variant name; that parameter then keeps its present setting.
        std::optional<double> target;
        const TypedValue& v = it->second;
        if (const float* f = std::get_if<float>(&v); f && std::isfinite(*f)) {
            target = plain_to_normalized(i, *f);
        } else if (const int32_t* n = std::get_if<int32_t>(&v)) {
            target = plain_to_normalized(i, *n);
        } else if (const bool* b = std::get_if<bool>(&v)) {
            target = *b ? 1.0 : 0.0;
        } else if (const std::string* s = std::get_if<std::string>(&v); s && info.kind == ParamKind::enumeration) {
            // Enumerations are stored by variant id, and the variant's position is the plain
            // value: a match on the third one gives 2.
            for (size_t k = 0; k < info.variants.size(); ++k)
                if (*s == info.variants[k].id) target = plain_to_normalized(i, double(k));
        }
        if (!target) continue;
        // A difference this small comes from rounding, so a parameter that already has its value
        // causes no gesture in the host.
        if (std::abs(*target - gui.normalized_value(i)) > 1e-7) {
            gui.begin_set(i);
            gui.set_normalized(i, *target);
            gui.end_set(i);
        }
    }
}

namespace {
// A GUI context that writes straight into a parameter set.
struct ParamsContext final : PresetGuiContext {
    // Keeps a reference only, so the parameter set must outlive the context.
    explicit ParamsContext(PluginParams& p) : params(p) {}
    SavedState current_state() const override { return saved_state_from_params(params); }
    // Normalised as the GUI's values are, so the comparison in apply_preset works the same here;
    // set_normalized converts back to the plain value.
    double normalized_value(size_t index) const override { return plain_to_normalized(index, params.get(index)); }
    void begin_set(size_t) override {}
    void set_normalized(size_t index, double normalized) override {
        params.set(index, normalized_to_plain(index, normalized));
    }
    void end_set(size_t) override {}
    PluginParams& params;
};
}  // namespace

// Runs through apply_preset, so defaults, skipped ids and unusable values are treated just as in
// the editor.
void apply_preset_to_params(const Preset& preset, PluginParams& params) {
    ParamsContext context(params);
    apply_preset(preset, context);
}

}  // namespace solka
