#pragma once
// The CLAP entry the VST3 module is built around, linked into the same file:
// the loader's static entry where the loader is built, the plug-in's own
// calls otherwise.

#include "clap/entry.h"

namespace solka::vst3 {

const clap_plugin_entry_t& module_entry();

}  // namespace solka::vst3
