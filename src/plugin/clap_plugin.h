#pragma once
// SOLKA as a CLAP plug-in: one factory with one plug-in, the extensions a host
// needs (audio ports, parameters, state, latency, render mode), all driving the
// engine facade. The shared module only wraps these in its `clap_entry`.

#include "clap/entry.h"
#include "clap/plugin-factory.h"
#include "clap/plugin.h"

namespace solka {

// The descriptor hosts list. Never allocates.
const clap_plugin_descriptor_t& plugin_descriptor();

// The plug-in factory: one plug-in, created by its identifier. Never allocates
// (creating an instance does).
const clap_plugin_factory_t& plugin_factory();

// The entry's three calls. init counts nested calls; get_factory answers the
// plug-in factory and the VST3 information record (its first form) only. Never allocate.
bool entry_init(const char* plugin_path);
void entry_deinit();
const void* entry_get_factory(const char* factory_id);

}  // namespace solka
