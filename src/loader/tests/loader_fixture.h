#pragma once
// What the loader's tests share: the stand-in builds as a table, a scratch
// folder, the environment, and child processes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "loader/variant_loader.h"
#include "probe_info.h"

namespace solka::loader::test {

namespace fs = std::filesystem;

// One stand-in image and the row that carries it.
struct ProbeImage {
    std::vector<uint8_t> bytes;
    std::string digest;
};

// Rows for levels 4, 3, 2, 1 over the stand-in builds of those levels. A row
// may be given other bytes or a wrong digest.
struct ProbeTable {
    ProbeTable();
    std::vector<ProbeImage> images;   // in row order
    std::vector<VariantRow> rows;
    void rebuild_rows();
};

std::vector<uint8_t> read_bytes(const fs::path& path);
void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes);

// The level every Loader of this process detects (set before its first init).
inline uint8_t fake_level = 4;
uint8_t detect_fake();

// The info of the build a loader has loaded, or nothing.
const ProbeInfo* loaded_probe(Loader& loader);

// Sets or (with nothing) removes an environment variable of this process;
// child processes inherit it.
void set_env(const char* name, const std::optional<std::string>& value);

// A fresh folder under the system's temporary folder, removed when dropped.
struct ScratchFolder {
    ScratchFolder();
    ~ScratchFolder();
    fs::path path;
};

// Runs the child program with these arguments; several at once when asked.
std::vector<int> run_children(const std::vector<std::vector<std::string>>& runs);

}  // namespace solka::loader::test
