#pragma once
// The loader between a host's CLAP entry calls and the engine builds it
// carries: at the first init it picks the best build the processor and the
// operating system run, writes it once into a per-user cache folder, proves it
// by its SHA-256 digest, loads it and from then on forwards init, deinit and
// get_factory to that build's clap_entry. Its texts are Slovak, as users of
// the product's other tools read them.

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "clap/entry.h"

namespace solka::loader {

// One engine build: its image, the image's digest and the level it needs.
struct VariantRow {
    const char* digest;        // 64 lowercase hexadecimal characters
    uint64_t digest_length;    // 64
    const uint8_t* image;
    uint64_t image_length;
    uint8_t level;             // 1 ... 4
};

// Process-wide state behind one lock. The table runs from the highest level
// down; detect answers the processor's level (tests feed other machines).
struct Loader {
    std::span<const VariantRow> table;
    uint8_t (*detect)() = nullptr;

    std::mutex lock;
    bool loaded = false;
    const clap_plugin_entry_t* entry = nullptr;
    uint32_t init_count = 0;       // forwarded inits not yet matched by a deinit
    uint8_t detected_level = 0;    // 0 = not yet computed
    uint8_t level = 0;             // detected, held back by VOK_SIMD

    // The first successful call selects and loads a build; every call then
    // forwards. Allocates (paths, texts) during selection.
    bool init(const char* plugin_path);
    // Forwards only while forwarded inits are outstanding.
    void deinit();
    // Null until a build is loaded.
    const void* get_factory(const char* factory_id);

private:
    bool select();   // under the lock
};

}  // namespace solka::loader
