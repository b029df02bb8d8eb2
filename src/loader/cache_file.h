#pragma once
// The operating-system side of the loader: environment, the cache folder,
// proving a file by its digest while holding it open, writing through a
// temporary file, loading a library and the log line. One implementation per
// platform (cache_file_windows.cpp, cache_file_posix.cpp). Every operation
// here allocates; none runs on the audio thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "clap/entry.h"
#include "core/result.h"

namespace solka::loader {

// A path in the platform's own form (UTF-16 on Windows).
using NativePath = std::filesystem::path;

// A file held open for reading; others may read it, but (on Windows) not write,
// rename or delete it while it is held.
struct HeldFile {
    HeldFile() = default;
    explicit HeldFile(intptr_t h) : handle(h) {}
    HeldFile(HeldFile&& o) noexcept : handle(o.handle) { o.handle = -1; }
    HeldFile& operator=(HeldFile&& o) noexcept {
        if (this != &o) {
            close();
            handle = o.handle;
            o.handle = -1;
        }
        return *this;
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() { close(); }
    void close();
    bool open() const { return handle != -1; }

    intptr_t handle = -1;   // a HANDLE on Windows, a descriptor elsewhere
};

// The environment variable's text as UTF-8, or nothing when it is unset or
// not valid Unicode.
std::optional<std::string> environment_text(const char* name);

// VOK_SIMD_CACHE as it is, else the platform's per-user cache location with
// VOK/simd appended; nothing when there is none.
std::optional<NativePath> cache_folder();
// The cache file's extension: "dll" or "so".
std::string_view library_extension();

// Opens path for reading and compares the SHA-256 of its whole content with
// digest (64 lowercase hexadecimal characters). The open file on a match.
std::optional<HeldFile> prove_file(const NativePath& path, std::string_view digest);

// Creates the folder and its missing parents. The error is the system's text.
Result<void> create_folders(const NativePath& folder);

// Writes bytes to a temporary file in the folder named after the target and
// this process, flushes it to disk and renames it over target. A failure
// deletes the temporary file and carries the system's text.
Result<void> write_replacing(const NativePath& target, std::span<const uint8_t> bytes);

// Loads the proven library and looks up clap_entry, then lets the proof go.
// The library is never unloaded. Errors: "LoadLibrary: chyba N" (Windows) or
// "dlopen: chyba ..." and "verzia nemá clap_entry".
Result<const clap_plugin_entry_t*> load_proven(const NativePath& path, HeldFile proof);

// Appends text to the file named by VOK_SIMD_LOG, if set; errors are ignored.
void append_log(std::string_view text);

// "message (os error N)" for a system error code.
std::string os_error_text(uint32_t code);

}  // namespace solka::loader
