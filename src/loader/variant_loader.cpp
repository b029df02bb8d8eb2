/*
 * Chooses one build from the table and forwards the host's calls to it. Until a build is loaded,
 * init runs select(), which walks the rows from the highest level down; attempt() has
 * cached_copy() find or write a proven file, then loads it. A row that fails only adds its reason
 * to the log line. The three public calls share one lock, and a loaded build is never swapped or
 * unloaded here.
 */
#include "loader/variant_loader.h"

#include <optional>

#include "loader/cache_file.h"
#include "loader/cpu_level.h"

namespace solka::loader {

namespace {

constexpr const char* NO_CACHE_FOLDER = "nie je priečinok cache (LOCALAPPDATA / HOME)";
constexpr const char* COPY_MISMATCH = "kópia v cache nesedí so SHA-256";

// Steps 1 to 5: the proven cache file of one row, still held open.
Result<std::pair<NativePath, HeldFile>> cached_copy(const VariantRow& row) {
    const std::optional<NativePath> folder = cache_folder();
    if (!folder) return fail(std::string("cache: ") + NO_CACHE_FOLDER);
    const std::string_view digest(row.digest, row.digest_length);
    NativePath file = *folder / (std::string(digest) + "." + std::string(library_extension()));
    // A cached file that already proves is used as it is, without a write.
    if (auto held = prove_file(file, digest)) return std::pair{std::move(file), std::move(*held)};

    if (auto made = create_folders(*folder); !made) return fail("cache: " + made.error());
    std::optional<std::string> write_error;
    if (auto written = write_replacing(file, {row.image, static_cast<size_t>(row.image_length)}); !written)
        write_error = written.error();
    // Another process may have written the same file meanwhile: whatever lies
    // there now is loaded only if it proves.
    if (auto held = prove_file(file, digest)) return std::pair{std::move(file), std::move(*held)};
    // A write error outranks the mismatch text, which is left for a write that succeeded but whose
    // file does not prove.
    return fail("cache: " + write_error.value_or(COPY_MISMATCH));
}

Result<const clap_plugin_entry_t*> attempt(const VariantRow& row) {
    auto copy = cached_copy(row);
    if (!copy) return fail(copy.error());
    // The hold moves on with the path, so it is not dropped between proof and load.
    return load_proven(copy->first, std::move(copy->second));
}

}  // namespace

bool Loader::select() {
    // Runs once per Loader: a retry after a failed selection keeps the level, even if VOK_SIMD has
    // changed.
    if (level == 0) {
        detected_level = detect ? detect() : detect_level_here();
        const auto cap = environment_text("VOK_SIMD");
        level = usable_level(detected_level, cap ? parse_level_cap(*cap) : std::nullopt);
    }
    std::string log = "procesor ";
    log += level_name(detected_level);
    log += ", použiteľné ";
    log += level_name(level);

    const clap_plugin_entry_t* found = nullptr;
    for (const VariantRow& row : table) {
        // Rows above the usable level are not failures and stay out of the log: at level 2, v4 and
        // v3 are passed over.
        if (row.level > level) continue;
        auto result = attempt(row);
        if (result) {
            found = *result;
            log += ", verzia ";
            log += level_name(row.level);
            log += " (cache)";
            break;
        }
        log += ", ";
        log += level_name(row.level);
        log += " zlyhala: ";
        log += result.error();
    }
    if (!found) log += ", ŽIADNA verzia";
    append_log("simd: " + log + "\n");
    if (!found) return false;
    loaded = true;
    entry = found;
    init_count = 0;
    return true;
}

bool Loader::init(const char* plugin_path) {
    std::lock_guard guard(lock);
    if (!loaded && !select()) return false;
    // A refused init is not counted, so no deinit is forwarded for it, yet the build stays loaded.
    if (!entry->init || !entry->init(plugin_path)) return false;
    ++init_count;
    return true;
}

void Loader::deinit() {
    std::lock_guard guard(lock);
    if (!loaded || init_count == 0) return;
    --init_count;
    if (entry->deinit) entry->deinit();
}

const void* Loader::get_factory(const char* factory_id) {
    std::lock_guard guard(lock);
    if (!loaded || !entry->get_factory) return nullptr;
    return entry->get_factory(factory_id);
}

}  // namespace solka::loader
