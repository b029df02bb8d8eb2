#pragma once
// The loader's static CLAP entry (CLAP 1.2.2): a module links it and hands it
// to its host or wrapper as its own. init selects, caches, proves and loads
// the best engine build this machine runs and forwards to it; deinit and
// get_factory forward to the loaded build.

#include "clap/entry.h"

namespace solka::loader {

const clap_plugin_entry_t& static_entry();

// The entry's three functions, for a module that exports a record of its own.
bool CLAP_ABI entry_init(const char* plugin_path);
void CLAP_ABI entry_deinit();
const void* CLAP_ABI entry_get_factory(const char* factory_id);

}  // namespace solka::loader
