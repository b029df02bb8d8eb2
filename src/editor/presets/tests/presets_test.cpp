/*
 * Exercises the preset code end to end: the JSON text and its reader, safe file names, listing and
 * sorting, saving, deleting, applying to parameters and choosing the folder. Tests that touch the
 * disk work in a TempRoot, built fresh and removed on scope exit, while fixtures come from DATA.
 * Saved files are read back through read_preset or compared byte by byte with slurp, so writer and
 * reader check each other. Applying is observed through RecordingContext, which stands in for the
 * editor's GUI context and logs gestures. Messages are compared as text, so rewording one in the
 * preset code means changing it here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#ifdef _WIN32
#include <process.h>
// The macro turns the `::getpid()` call in TempRoot into `::_getpid()`. The two wrappers below sit
// at global scope because EnvVar calls them with a leading `::`.
#define getpid _getpid
// The third argument is ignored: _putenv_s replaces an existing value anyway, which is what
// callers ask for by passing 1.
inline int setenv(const char* n, const char* v, int) { return _putenv_s(n, v); }
// On Windows an empty value removes the variable, so this really clears it instead of leaving it
// set to nothing.
inline int unsetenv(const char* n) { return _putenv_s(n, ""); }
#else
#include <unistd.h>
#endif

#include "editor/presets/presets.h"
#include "editor/presets/unicode.h"

namespace solka {
namespace {
namespace fs = std::filesystem;

// Read-only for the tests: one that changes fixture files first copies them into its TempRoot.
const fs::path DATA = SOLKA_TEST_DATA_DIR;

// Reads in binary mode so that line ends reach the byte comparisons untranslated. A file that
// cannot be opened yields an empty string, so a missing fixture shows up as a failed comparison or
// a parse error and not as a read error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates missing parent folders and replaces existing content. The stream is a temporary, closed
// at the end of the statement, so the whole text is on disk before the caller goes on.
void spill(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A fresh preset root per test, removed afterwards.
struct TempRoot {
    // The process id keeps test processes running side by side apart, and the counter does the
    // same for several roots within one process. Clearing first matters because the system may
    // reuse an id whose folder was left behind by a killed run. The root is nested one level down,
    // so a test can put a file beside it, outside the root, and still have it cleaned up.
    TempRoot() {
        static int counter = 0;
        path = fs::temp_directory_path() /
               ("solka-presets-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)) / "presets";
        fs::remove_all(path.parent_path());
        fs::create_directories(path);
    }
    // Removes the parent and not just the root, which also takes away whatever a test wrote next
    // to "presets".
    ~TempRoot() { fs::remove_all(path.parent_path()); }
    fs::path path;
};

// Reduces a list to (category, label) pairs in list order, so one comparison checks both which
// presets were found and how they were sorted.
std::vector<std::pair<std::string, std::string>> rows(const std::vector<PresetEntry>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : list) out.emplace_back(e.category, e.label);
    return out;
}

// Checks both directions against one fixture: writing gives its exact bytes, and reading those
// bytes gives an equal Preset. The 15 parameters match the count a saved preset holds in
// WritesIntoCategoryFolders, where os, ext and power are left out.
TEST(PresetFile, InitIsByteIdenticalToTheHandWrittenLayout) {
    const std::string fixture = slurp(DATA / "init.json");
    EXPECT_EQ(preset_file_text(init_preset()), fixture);
    auto back = read_preset(fixture);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, init_preset());
    EXPECT_EQ(init_preset().params.size(), 15u);
}

// Quotes, backslashes, line breaks and tabs are escaped, but the accented letter stays as plain
// UTF-8. Empty category and note are still written, and an empty params object stays on one line
// as {}.
TEST(PresetFile, EmptyParamsAndEscapes) {
    Preset p;
    p.name = "a\"b\\c\n\u00e9";
    p.note = "tab\there";
    EXPECT_EQ(preset_file_text(p),
              "{\n  \"format\": \"vok-preset\",\n  \"format_version\": 1,\n  \"plugin\": \"com.vokaudiolabs.solka\",\n"
              "  \"name\": \"a\\\"b\\\\c\\n\u00e9\",\n  \"category\": \"\",\n  \"note\": \"tab\\there\",\n"
              "  \"params\": {}\n}");
    auto back = read_preset(preset_file_text(p));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, p);
}

// Whole messages are compared, including the line and column of parse errors, so a change in the
// JSON parser's wording or position counting fails here even when the same files are still
// refused.
TEST(PresetFile, ReadChecksInOrderWithTheirMessages) {
    struct Case {
        const char* fixture;
        const char* error;
    };
    const Case CASES[] = {
        {"damaged.json",
         "damaged preset: parse error at line 1, column 126: syntax error while parsing object - unexpected end of "
         "input; expected '}'"},
        {"foreign.json", "this preset belongs to another plugin (com.example.other)"},
        {"trailing.json",
         "damaged preset: parse error at line 2, column 2: syntax error while parsing value - invalid literal; "
         "last read: '\"params\": {}}<U+000A> x'; expected end of input"},
        {"repeated.json", "damaged preset: duplicate key \"name\""},
        {"not_vok.json", "this is not a VOK preset"},  // format is checked before plugin
        {"version2.json", "this preset is from a newer version of the plugin"},
    };
    for (const Case& c : CASES) {
        auto r = read_preset(slurp(DATA / "read" / c.fixture));
        ASSERT_FALSE(r.ok()) << c.fixture;
        EXPECT_EQ(r.error(), c.error) << c.fixture;
    }
}

TEST(PresetFile, ReadRefusesWrongShapes) {
    // Members without the surrounding braces and without format_version, so each case can add its
    // own version, or none. Category and note are missing too, which is allowed: no case reports
    // them as missing.
    const std::string head = R"("format": "vok-preset", "plugin": "com.vokaudiolabs.solka", "name": "x")";
    struct Case {
        std::string text;
        const char* error;
    };
    // The version cases mark the edges of the unsigned 32-bit range: -1 lies below it, and
    // 4294967296 is one past the largest value, 4294967295. A fraction or a quoted number is
    // refused as well, never converted. Repeated keys are refused inside a typed value and inside
    // params just as at the top level, so no later value silently wins.
    const Case CASES[] = {
        {"{" + head + R"(, "params": {}})", "damaged preset: missing key \"format_version\""},
        {R"({"format": "vok-preset", "format_version": 1, "name": "x", "params": {}})",
         "damaged preset: missing key \"plugin\""},
        {"{" + head + R"(, "format_version": 1})", "damaged preset: missing key \"params\""},
        {"{" + head + R"(, "format_version": -1, "params": {}})",
         "damaged preset: \"format_version\" must be an unsigned 32-bit integer"},
        {"{" + head + R"(, "format_version": 1.5, "params": {}})",
         "damaged preset: \"format_version\" must be an unsigned 32-bit integer"},
        {"{" + head + R"(, "format_version": 4294967296, "params": {}})",
         "damaged preset: \"format_version\" must be an unsigned 32-bit integer"},
        {"{" + head + R"(, "format_version": "1", "params": {}})",
         "damaged preset: \"format_version\" must be an unsigned 32-bit integer"},
        {"{" + head + R"(, "format_version": 1, "category": 3, "params": {}})",
         "damaged preset: \"category\" must be a text"},
        {"{" + head + R"(, "format_version": 1, "params": []})", "damaged preset: \"params\" must be an object"},
        {"{" + head + R"(, "format_version": 1, "params": {"thr": {"f32": "5"}}})",
         "damaged preset: \"params\".\"thr\" must be one of {\"f32\": number}, {\"i32\": integer}, {\"bool\": "
         "boolean}, {\"string\": text}"},
        {"{" + head + R"(, "format_version": 1, "params": {"thr": {"f32": 1, "f32": 2}}})",
         "damaged preset: duplicate key \"f32\""},
        {"{" + head + R"(, "format_version": 1, "params": {"thr": {"f32": 1}, "thr": {"f32": 2}}})",
         "damaged preset: duplicate key \"thr\""},
        {"[]", "damaged preset: the file is not a JSON object"},
        {"", "damaged preset: parse error at line 1, column 1: syntax error while parsing value - unexpected end "
             "of input; expected '[', '{', or a literal"},
        // Damage is reported before a foreign plug-in id.
        {R"({"format": "vok-preset", "format_version": 1, "plugin": "other", "params": {}})",
         "damaged preset: missing key \"name\""},
    };
    for (const Case& c : CASES) {
        auto r = read_preset(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(PresetFile, VersionZeroAnyKeyOrderAndTrailingWhitespace) {
    auto r = read_preset(slurp(DATA / "read" / "version0.json"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->format_version, 0u);
    EXPECT_EQ(r->name, "old");
    EXPECT_EQ(r->category, "");
    EXPECT_EQ(r->note, "");
    EXPECT_EQ(r->params.at("thr"), TypedValue(7.0f));
    // Category and note are absent here and the read still succeeds. A null f32 becomes NaN, which
    // needs isnan because NaN is unequal even to itself. The reader keeps os although applying a
    // preset ignores it; that rule belongs to apply_preset.
    auto n = read_preset(R"({"format":"vok-preset","format_version":1,"plugin":"com.vokaudiolabs.solka",)"
                         R"("name":"n","params":{"mix":{"f32":null},"os":{"i32":-2}}})");
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_TRUE(std::isnan(std::get<float>(n->params.at("mix"))));
    EXPECT_EQ(n->params.at("os"), TypedValue(int32_t(-2)));
}

// The fixed seed repeats the generator's sequence on each run, so a failure can be reproduced. For
// the extra float, the mask 0x7f7fffff clears the sign bit and the lowest exponent bit. The
// exponent can then never be all ones, which rules out infinities and NaN; a NaN would make the
// equality check fail on a correct round trip.
TEST(PresetFile, RandomPresetsRoundTrip) {
    std::mt19937 rng(11);
    // Joins zero to seven pieces, so empty texts occur too. The pieces mix characters JSON must
    // escape with UTF-8 sequences of one to four bytes.
    const auto random_text = [&] {
        static const char* PIECES[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\x01", "\u00e9", "\u0160", "\u4e2d", "\U0001F3B5", "."};
        std::string s;
        for (int k = int(rng() % 8); k > 0; --k) s += PIECES[rng() % std::size(PIECES)];
        return s;
    };
    for (int round = 0; round < 200; ++round) {
        PluginParams params;
        for (size_t i = 0; i < PARAM_COUNT; ++i) {
            const ParamInfo& info = param_infos()[i];
            params.set(i, std::uniform_real_distribution<double>(info.min, info.max)(rng));
        }
        SavedState state = saved_state_from_params(params);
        Preset p;
        p.name = random_text();
        p.category = random_text();
        p.note = random_text();
        // Copies whatever ids the state holds: the text layer must return them all unchanged.
        // Leaving parameters out is checked separately, on the file save_preset writes below.
        for (const auto& [id, v] : state.params) p.params.emplace(id, v);
        // Floats from anywhere in the f32 range, not only the parameters' grid.
        p.params["x" + std::to_string(round)] = TypedValue(std::bit_cast<float>(uint32_t(rng() & 0x7f7fffffu)));
        // Takes any 32-bit pattern, so negative integers are covered as well.
        p.params["i"] = TypedValue(int32_t(rng()));
        auto back = read_preset(preset_file_text(p));
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, p);

        // A new root for each round, so the file read back can only come from this round's save.
        TempRoot root;
        auto path = save_preset(root.path, "Cat", "P", state);
        ASSERT_TRUE(path.ok()) << path.error();
        auto saved = read_preset(slurp(*path));
        ASSERT_TRUE(saved.ok()) << saved.error();
        for (const auto& [id, v] : state.params) {
            // Both branches matter: a skipped id must be absent from the file, and any other must
            // come back with exactly the value in the state.
            if (preset_skips_param(id))
                EXPECT_FALSE(saved->params.contains(id)) << id;
            else
                EXPECT_EQ(saved->params.at(id), v) << id;
        }
    }
}

// The cases together fix an order of steps: white space and dots are trimmed at the ends,
// forbidden characters inside become underscores, the result is cut to 64 characters, and the end
// is trimmed again. An input with nothing left gives an empty name, which save_preset turns into
// an error.
TEST(PresetNames, SafeFileName) {
    struct Case {
        std::string in, out;
    };
    // 62 letters, a space, a dot and six more letters make 70 characters. If the trim came only
    // before the cut, the name would end in a dot.
    const std::string seventy = std::string(62, 'a') + " .bbbbbb";  // cut at 64 leaves "a... ." to trim
    const Case CASES[] = {
        {"  ..My/Preset?  ", "My_Preset_"},
        {"CON", "_CON"},
        {"con", "_con"},
        {"Com9", "Com9"},
        {"LPT3", "_LPT3"},
        {"lpt4", "lpt4"},
        {"con.txt", "con.txt"},
        {"...", ""},
        {"   ", ""},
        {"", ""},
        {"\u00a0\u2003Name\u3000", "Name"},
        {"a<b>c:d\"e\\f|g*h", "a_b_c_d_e_f_g_h"},
        {"tab\there\x7f", "tab_here_"},
        {"\u0085x\u0085", "x"},  // NEL is white space, trimmed first
        {"x\u0090y", "x_y"},     // a C1 control inside
        {seventy, std::string(62, 'a')},
        {std::string(70, 'z'), std::string(64, 'z')},
        {std::string(64, 'e') + "\u00e9\u00e9", std::string(64, 'e')},
        {std::string(10, ' ') + std::string(64, '\xc5') , ""},  // invalid UTF-8 bytes become U+FFFD
    };
    for (const Case& c : CASES) {
        std::string got = safe_file_name(c.in);
        // This case is checked by size, and its expected text in the table is not used. The ten
        // leading spaces go before the cut; cutting first would leave 54 replacement characters
        // instead of 64. Each takes three bytes in UTF-8, giving 192.
        if (c.in.find('\xc5') != std::string::npos) {
            EXPECT_EQ(got.size(), 64u * 3) << "each invalid byte is one replacement character";
            continue;
        }
        EXPECT_EQ(got, c.out) << "'" << c.in << "'";
    }
    // 64 scalar values, not bytes.
    std::string cyr;
    // Each letter takes two bytes, so 70 letters are cut to 64, or 128 bytes. A limit counted in
    // bytes would keep only 32.
    for (int k = 0; k < 70; ++k) cyr += "\u0416";
    EXPECT_EQ(safe_file_name(cyr).size(), 64u * 2);
}

TEST(PresetList, ScansTheFolderRule) {
    TempRoot root;
    fs::copy(DATA / "list", root.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    auto list = list_presets(root.path);
    // Lower-casing puts "beta" between "Alpha" and "Drums", and "b" before "C"; plain byte order
    // would put both capitals first. The file lying directly in the root is listed under "User".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Init", "Init"}, {"Alpha", "v0"}, {"Alpha", "z"}, {"beta", "b"},
        {"beta", "C"},    {"Drums", "x"},  {"User", "root-level"},
    };
    EXPECT_EQ(rows(list), expected);
    EXPECT_FALSE(list[0].user);
    EXPECT_FALSE(list[0].path);
    EXPECT_EQ(list[5].preset.name, "y");  // listed by its stem, not its name
    EXPECT_EQ(list[5].path, root.path / "Drums" / "x.json");
    EXPECT_TRUE(list[5].user);
    EXPECT_EQ(preset_categories(list), (std::vector<std::string>{"Init", "Alpha", "beta", "Drums", "User"}));

    // A root that does not exist is no error: the list simply holds the factory preset alone.
    EXPECT_EQ(rows(list_presets(root.path / "missing")), (std::vector<std::pair<std::string, std::string>>{{"Init", "Init"}}));
}

TEST(PresetList, SortIsStableAndCaseBlind) {
    TempRoot root;
    const std::string text = preset_file_text(init_preset());
    // The files share one text, so the expected labels can only come from the file names.
    for (const char* f : {"b.json", "C.json", "a.json"}) spill(root.path / "x" / f, text);
    // char8_t names: a narrow string would be read in the Windows code page.
    spill(root.path / u8"\u00c9cole" / "q.json", text);   // É sorts after every ASCII letter
    spill(root.path / u8"\u00e9t\u00e9" / "q.json", text);
    spill(root.path / "Xy" / "q.json", text);
    auto list = list_presets(root.path);
    // "x" comes before "Xy" because, once lower-cased, it is a prefix of "xy". The two accented
    // folders start with the same letter after lower-casing, so their second letters, c and t,
    // decide.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Init", "Init"},       {"x", "a"}, {"x", "b"}, {"x", "C"}, {"Xy", "q"},
        {"\u00c9cole", "q"}, {"\u00e9t\u00e9", "q"},
    };
    EXPECT_EQ(rows(list), expected);
}

// The full mapping of the character database, beyond the common alphabets:
// each row is a text and its lower-cased form.
TEST(PresetList, LowerCasingFollowsTheCharacterDatabase) {
    // Lower-casing can change the length in bytes: U+023A takes two bytes and its lower form
    // U+2C65 three, while the ohm sign shrinks from three to two. Code that lowers text in place
    // would fail these rows.
    const std::pair<const char*, const char*> cases[] = {
        {"ABC xyz 09", "abc xyz 09"},
        {"\u0130stanbul", "i\u0307stanbul"},          // İ: the one unconditional mapping to two characters
        {"\u1e9e", "\u00df"},                        // capital sharp s
        {"\u2126 \u212a \u212b", "\u03c9 k \u00e5"},  // ohm, kelvin and angstrom signs
        {"\u0245\u023a\u2c6f", "\u028c\u2c65\u0250"},  // Latin extended B/C
        {"\u2c00\ua640\u13a0", "\u2c30\ua641\uab70"},  // Glagolitic, Cyrillic extended B, Cherokee
        {"\U00010400\U0001e900", "\U00010428\U0001e922"},  // Deseret, Adlam (beyond the BMP)
        {"\u03a3\u0399\u03a3", "\u03c3\u03b9\u03c3"},  // sigma has no unconditional final form
        {"\u00df\u2160\u24b6", "\u00df\u2170\u24d0"},  // lower stays; Roman numeral, circled letter
    };
    for (const auto& [text, lower] : cases) EXPECT_EQ(unicode::to_lower(text), lower) << text;
}

TEST(PresetList, Categories) {
    const auto entry = [](const char* cat) {
        PresetEntry e;
        e.category = cat;
        return e;
    };
    // "user" comes first and keeps its spelling, so the later "User" and "DRUMS" are dropped as
    // repeats. The guarantee that "User" is present looks for that exact spelling, which is why it
    // is still added at the end.
    EXPECT_EQ(preset_categories({entry("Init"), entry("user"), entry("User"), entry("Drums"), entry("DRUMS")}),
              (std::vector<std::string>{"Init", "user", "Drums", "User"}));
    // An exact "User" already in the list keeps its place, and nothing is added.
    EXPECT_EQ(preset_categories({entry("Init"), entry("User"), entry("b")}),
              (std::vector<std::string>{"Init", "User", "b"}));
}

TEST(PresetSave, WritesIntoCategoryFolders) {
    TempRoot root;
    fs::copy(DATA / "list", root.path, fs::copy_options::recursive);
    PluginParams params;
    params.set(param::thr, 9.0);
    SavedState state = saved_state_from_params(params);

    // A root-level preset saved again goes to User/, the root file stays.
    const std::string root_before = slurp(root.path / "root-level.json");
    auto user = save_preset(root.path, "User", "root-level", state);
    ASSERT_TRUE(user.ok()) << user.error();
    EXPECT_EQ(*user, root.path / "User" / "root-level.json");
    EXPECT_EQ(slurp(root.path / "root-level.json"), root_before);
    auto list = list_presets(root.path);
    // The root file and the new one in User/ share both category and label. Listing does not merge
    // them, so both rows remain.
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& e) { return e.label == "root-level"; }), 2);

    // Saving over a file whose name differs rewrites it under its stem, note emptied.
    spill(root.path / "Drums" / "x.json",
          R"({"format":"vok-preset","format_version":1,"plugin":"com.vokaudiolabs.solka","name":"y","note":"old note","params":{}})");
    auto over = save_preset(root.path, "Drums", "x", state);
    ASSERT_TRUE(over.ok()) << over.error();
    // Name and category in the file come from the arguments of the save, not from the file it
    // replaces. The last check of this group writes the parsed preset again and expects the same
    // bytes, so saving uses the layout of preset_file_text.
    auto back = read_preset(slurp(*over));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->name, "x");
    EXPECT_EQ(back->category, "Drums");
    EXPECT_EQ(back->note, "");
    EXPECT_EQ(back->params.at("thr"), TypedValue(9.0f));
    EXPECT_FALSE(back->params.contains("os"));
    EXPECT_FALSE(back->params.contains("ext"));
    EXPECT_FALSE(back->params.contains("power"));
    EXPECT_EQ(back->params.size(), 15u);
    EXPECT_EQ(slurp(*over), preset_file_text(*back));

    // The leftover temporary file of an interrupted save is replaced by the next save of x.
    spill(root.path / "User" / ".x.json.tmp", "half");
    // An empty category falls back to "User", and the name is trimmed to "x" before any path is
    // built. The temporary path is therefore the leftover's own, and the save writes over it.
    auto x = save_preset(root.path, "", "  ..x  ", state);
    ASSERT_TRUE(x.ok()) << x.error();
    EXPECT_EQ(*x, root.path / "User" / "x.json");

    // Both parts go through the file name rules: the slash becomes an underscore, so it cannot
    // open a second folder level, and the reserved device name gets a leading underscore.
    auto con = save_preset(root.path, " a/b ", "CON", state);
    ASSERT_TRUE(con.ok()) << con.error();
    EXPECT_EQ(*con, root.path / "a_b" / "_CON.json");

    // Each of these is empty once made safe, so there is no file name to write to.
    for (const char* bad : {"", "...", "   "}) {
        auto r = save_preset(root.path, "User", bad, state);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "the preset needs a name");
    }
    // No temporary file is left anywhere.
    for (const auto& e : fs::recursive_directory_iterator(root.path))
        if (e.path() != root.path / ".x.json.tmp") {
            // The file exempted above sits directly in the root, where save_preset does not write,
            // since even an empty category leads to a sub-folder.
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
        }
}

TEST(PresetSave, FailedRenameOrWriteKeepsTheEarlierFile) {
    TempRoot root;
    SavedState state = saved_state_from_params(PluginParams{});
    PluginParams other;
    other.set(param::thr, 1.0);
    auto first = save_preset(root.path, "Keep", "x", state);
    ASSERT_TRUE(first.ok());
    // Kept as bytes, so the later check shows that the file itself is unchanged and not merely
    // still readable.
    const std::string earlier = slurp(*first);

    // The rename fails: the final name is a directory (with something in it).
    spill(root.path / "Keep" / "d.json" / "inside.txt", "keep me");
    // A file cannot be renamed over a directory that has content, so the write succeeds and only
    // the second half fails. The save must then also remove its temporary file, which is checked
    // below.
    auto r = save_preset(root.path, "Keep", "d", saved_state_from_params(other));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("writing the file: ")) << r.error();
    EXPECT_EQ(slurp(root.path / "Keep" / "d.json" / "inside.txt"), "keep me");
    EXPECT_FALSE(fs::exists(root.path / "Keep" / ".d.json.tmp"));

    // The temporary file cannot be written: the earlier x.json is untouched.
    fs::create_directories(root.path / "Keep" / ".x.json.tmp");
    // The directory just created occupies the temporary file's path, so opening it for writing
    // fails and the rename is never reached.
    auto w = save_preset(root.path, "Keep", "x", saved_state_from_params(other));
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().starts_with("writing the file: ")) << w.error();
    EXPECT_EQ(slurp(*first), earlier);

    // The category folder cannot be created: a file stands in its way.
    spill(root.path / "Blocked", "file");
    // This failure has a different prefix from the two above, so the message tells whether the
    // folder or the file was the problem.
    auto f = save_preset(root.path, "Blocked", "x", state);
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(f.error().starts_with("preset folder: ")) << f.error();
}

TEST(PresetSave, CrashBetweenWriteAndRenameLosesNothing) {
    TempRoot root;
    PluginParams a, b;
    b.set(param::thr, 2.0);
    auto first = save_preset(root.path, "Cat", "x", saved_state_from_params(a));
    ASSERT_TRUE(first.ok());
    const std::string earlier = slurp(*first);

    // The process dies after writing the temporary file, before the rename.
    fs::path tmp = preset_io::temporary_path(root.path / "Cat", "x");
    // Calls only the first half of save_preset, which leaves the disk as a crash at that point
    // would: a complete temporary file beside the untouched final one.
    ASSERT_TRUE(preset_io::write_temporary(tmp, preset_file_text(init_preset())).ok());
    EXPECT_TRUE(fs::exists(tmp));
    EXPECT_EQ(slurp(*first), earlier);
    auto list = list_presets(root.path);
    // The temporary file lies in a scanned folder but must not appear as a preset of its own.
    EXPECT_EQ(rows(list), (std::vector<std::pair<std::string, std::string>>{{"Init", "Init"}, {"Cat", "x"}}));
    EXPECT_EQ(list[1].preset.params.at("thr"), TypedValue(5.0f));

    // The temporary name depends only on folder and preset name, so the next save of x reuses the
    // leftover's path, and its rename takes the file away. No separate clean-up is needed after a
    // crash.
    auto again = save_preset(root.path, "Cat", "x", saved_state_from_params(b));
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(read_preset(slurp(*again))->params.at("thr"), TypedValue(2.0f));
}

TEST(PresetDelete, RemovesFileAndEmptyFolder) {
    TempRoot root;
    SavedState state = saved_state_from_params(PluginParams{});
    ASSERT_TRUE(save_preset(root.path, "One", "a", state).ok());
    ASSERT_TRUE(save_preset(root.path, "Two", "a", state).ok());
    ASSERT_TRUE(save_preset(root.path, "Two", "b", state).ok());
    spill(root.path / "r.json", preset_file_text(init_preset()));
    auto list = list_presets(root.path);
    // Sorted, the list is Init, One/a, Two/a, Two/b and User/r. The indices 0 and 1 used below
    // rely on this order.
    ASSERT_EQ(list.size(), 5u);

    Status factory = delete_preset(list[0], root.path);
    ASSERT_FALSE(factory.ok());
    EXPECT_EQ(factory.error(), "a factory preset cannot be deleted");

    for (const auto& e : list) {
        // Keeping Two/b is what separates the two folder outcomes: One loses its last file, while
        // Two does not.
        if (!e.user || e.label == "b") continue;
        ASSERT_TRUE(delete_preset(e, root.path).ok()) << e.category << "/" << e.label;
    }
    EXPECT_FALSE(fs::exists(root.path / "One"));       // emptied category folder removed
    EXPECT_TRUE(fs::exists(root.path / "Two" / "b.json"));  // a folder with presets left stays
    EXPECT_TRUE(fs::exists(root.path));                  // the root still holds Two/

    // The list is a snapshot, so this entry still names the file deleted in the loop. Deleting it
    // twice has to report an error, not success.
    Status again = delete_preset(list[1], root.path);
    EXPECT_FALSE(again.ok());
    EXPECT_FALSE(again.error().empty());
}

TEST(PresetDelete, NothingOutsideTheRoot) {
    TempRoot root;
    fs::path outside = root.path.parent_path() / "outside.json";
    spill(outside, preset_file_text(init_preset()));
    PresetEntry e;
    e.label = "outside";
    // Marked as a user preset so that the factory check lets it through and the refusal has to
    // come from the path.
    e.user = true;
    // Written out, this path begins with the root; only after normalising does the ".." lead to
    // the file beside it.
    e.path = root.path / ".." / "outside.json";
    Status s = delete_preset(e, root.path);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "the preset lies outside the preset folder");
    EXPECT_TRUE(fs::exists(outside));

    struct Case {
        fs::path p;
        bool inside;
    };
    // The root itself does not count as inside. "presets2" shares its leading characters with
    // "presets", so the comparison has to go by whole path components and not by string prefix.
    const Case CASES[] = {
        {root.path / "User" / "a.json", true},
        {root.path / "a.json", true},
        {root.path / ".." / "a.json", false},
        {root.path / "User" / ".." / ".." / "a.json", false},
        {root.path, false},
        {root.path.parent_path() / "presets2" / "a.json", false},
        {"/etc/passwd", false},
    };
    for (const Case& c : CASES) EXPECT_EQ(path_is_inside(c.p, root.path), c.inside) << c.p;
}

// A GUI context that records gestures and applies them to a parameter set.
struct RecordingContext final : PresetGuiContext {
    PluginParams params;
    std::vector<std::string> log;
    // True between begin_set and end_set. The expectations in the three methods catch nested
    // gestures, and a set or end without a begin; the log shows whether the indices match.
    bool open = false;
    SavedState current_state() const override { return saved_state_from_params(params); }
    // Together with set_normalized this passes values through the normalised scale in both
    // directions, while the set keeps plain values that the tests can read directly.
    double normalized_value(size_t i) const override { return plain_to_normalized(i, params.get(i)); }
    void begin_set(size_t i) override {
        EXPECT_FALSE(open);
        open = true;
        log.push_back(std::string("begin ") + param_infos()[i].id);
    }
    void set_normalized(size_t i, double n) override {
        EXPECT_TRUE(open);
        params.set(i, normalized_to_plain(i, n));
        log.push_back(std::string("set ") + param_infos()[i].id);
    }
    void end_set(size_t i) override {
        EXPECT_TRUE(open);
        open = false;
        log.push_back(std::string("end ") + param_infos()[i].id);
    }
};

TEST(PresetApply, OverTheDefaultsWithGestures) {
    auto preset = read_preset(slurp(DATA / "read" / "no_micgain.json"));
    ASSERT_TRUE(preset.ok()) << preset.error();
    RecordingContext gui;
    gui.params.set(param::micgain, 30.0);
    gui.params.set(param::os, 2.0);
    gui.params.set(param::power, 1.0);
    gui.params.set(param::ext, 1.0);
    gui.params.set(param::mix, 0.2);
    apply_preset(*preset, gui);
    // Four parameters differ from their target, and each gets exactly one begin, set and end.
    // Those already at the right value are missing from the log, as are os, power and ext.
    EXPECT_EQ(gui.log, (std::vector<std::string>{"begin caps", "set caps", "end caps", "begin micgain", "set micgain",
                                                 "end micgain", "begin thr", "set thr", "end thr", "begin mix",
                                                 "set mix", "end mix"}));
    EXPECT_EQ(gui.params.get(param::micgain), 15.0);  // missing from the preset: back to its default
    EXPECT_EQ(gui.params.get(param::caps), 8.0);
    EXPECT_EQ(gui.params.get(param::thr), 8.0);
    // 0.785 has no exact 32-bit float form; the nearest one is off by up to about 3e-8, well
    // within the tolerance. The values compared exactly above are whole numbers and carry no such
    // error.
    EXPECT_NEAR(gui.params.get(param::mix), 0.785, 1e-7);
    EXPECT_EQ(gui.params.get(param::os), 2.0);  // never taken from a preset
    EXPECT_EQ(gui.params.get(param::power), 1.0);
    EXPECT_EQ(gui.params.get(param::ext), 1.0);

    // The preset in effect: not a single gesture.
    gui.log.clear();
    // Applying again must find the values equal after their trip through the normalised scale, or
    // the host would receive gestures that change nothing.
    apply_preset(*preset, gui);
    EXPECT_TRUE(gui.log.empty());
    RecordingContext fresh;
    apply_preset(factory_presets()[0], fresh);
    EXPECT_TRUE(fresh.log.empty());
}

TEST(PresetApply, TypedValuesByTheirOwnKind) {
    Preset p;
    // A parameter missing from a preset returns to its default, but one that is present with an
    // unusable value keeps its current value. That is why caps stays at 2.0 below. An id that
    // matches no parameter is ignored, and the rest of the preset still applies.
    p.params = {
        {"caps", TypedValue(std::string("nope"))},   // unknown variant: nothing, not even Init's
        {"thr", TypedValue(std::string("mk16"))},    // text for a float: nothing
        {"opto", TypedValue(int32_t(3))},            // an index as a plain value
        {"gain", TypedValue(99.0f)},                 // clamped by normalisation
        {"fb", TypedValue(false)},
        {"ratio", TypedValue(NAN)},                  // null in the file: nothing
        {"link", TypedValue(0.0f)},                  // f32 for a switch: its plain value
        {"unknown", TypedValue(1.0f)},
    };
    RecordingContext gui;
    gui.params.set(param::caps, 2.0);
    apply_preset(p, gui);
    EXPECT_EQ(gui.params.get(param::caps), 2.0);
    EXPECT_EQ(gui.params.get(param::thr), 5.0);
    EXPECT_EQ(gui.params.get(param::opto), 3.0);
    // The 99 in the preset comes out as 10.0: a value beyond the range is limited, not refused.
    EXPECT_EQ(gui.params.get(param::gain), 10.0);
    EXPECT_EQ(gui.params.get(param::fb), 0.0);
    EXPECT_EQ(gui.params.get(param::ratio), 6.5);
    EXPECT_EQ(gui.params.get(param::link), 0.0);
}

// Follows the same rules as the GUI path without gestures: the missing micgain returns from 33 to
// its default of 15, and os keeps the 0 set here although presets do not apply it.
TEST(PresetApply, StraightOntoParams) {
    auto preset = read_preset_file(DATA / "read" / "no_micgain.json");
    ASSERT_TRUE(preset.ok());
    PluginParams params;
    params.set(param::micgain, 33.0);
    params.set(param::os, 0.0);
    apply_preset_to_params(*preset, params);
    EXPECT_EQ(params.get(param::micgain), 15.0);
    EXPECT_EQ(params.get(param::thr), 8.0);
    EXPECT_EQ(params.get(param::caps), 8.0);
    EXPECT_EQ(params.get(param::os), 0.0);
    EXPECT_EQ(params.get(param::power), 1.0);

    // Two kinds of failure pass through read_preset_file: a file that cannot be read has its own
    // message, while one that can be read but is refused returns read_preset's message unchanged.
    auto missing = read_preset_file(DATA / "read" / "missing.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().starts_with("cannot read ")) << missing.error();
    auto foreign = read_preset_file(DATA / "read" / "foreign.json");
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), "this preset belongs to another plugin (com.example.other)");
}

// Sets or clears an environment variable for one scope.
struct EnvVar {
    // A null value clears the variable. The old value is copied into a string before the change
    // because the pointer from getenv may not survive it. The name is kept as a bare pointer, so
    // it must outlive the object; string literals do. The environment belongs to the whole
    // process, so nothing else should rely on these variables meanwhile.
    EnvVar(const char* n, const char* v) : name(n) {
        if (const char* old = std::getenv(n)) saved = old;
        if (v) ::setenv(n, v, 1);
        else ::unsetenv(n);
    }
    // A variable that was not set before is cleared again, not left as an empty string.
    ~EnvVar() {
        if (saved) ::setenv(name, saved->c_str(), 1);
        else ::unsetenv(name);
    }
    const char* name;
    std::optional<std::string> saved;
};

// Walks down the order of choice: APPDATA, then XDG_DATA_HOME, then HOME, and last the temporary
// folder. Each block has its own scope, so the variables are restored before the next one sets
// them.
TEST(PresetFolder, FollowsTheEnvironment) {
    const fs::path tail = fs::path("VOK") / "SOLKA" / "presets";
    {
        EnvVar a("APPDATA", "/data/roaming"), x("XDG_DATA_HOME", "/xdg"), h("HOME", "/home/u");
        EXPECT_EQ(preset_folder(), fs::path("/data/roaming") / tail);
    }
#ifndef _WIN32
    {
        EnvVar a("APPDATA", nullptr), x("XDG_DATA_HOME", "/xdg"), h("HOME", "/home/u");
        EXPECT_EQ(preset_folder(), fs::path("/xdg") / tail);
    }
    {
        // A relative XDG_DATA_HOME is passed over in favour of HOME; used as it stands, it would
        // make the folder depend on the current directory.
        EnvVar a("APPDATA", nullptr), x("XDG_DATA_HOME", "relative"), h("HOME", "/home/u");
        EXPECT_EQ(preset_folder(), fs::path("/home/u/.local/share") / tail);
    }
#endif
    {
        // An empty APPDATA counts as not set; with no home either, only the temporary folder
        // remains.
        EnvVar a("APPDATA", ""), x("XDG_DATA_HOME", nullptr), h("HOME", nullptr);
        EXPECT_EQ(preset_folder(), fs::temp_directory_path() / tail);
    }
}

}  // namespace
}  // namespace solka
