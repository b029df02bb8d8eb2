// The module's entry through the loader: it picks the engine build at init.
#include "loader/loader_entry.h"
#include "vst3/module_entry.h"

namespace solka::vst3 {

const clap_plugin_entry_t& module_entry() { return solka::loader::static_entry(); }

}  // namespace solka::vst3
