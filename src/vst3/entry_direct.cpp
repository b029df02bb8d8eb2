// The module's entry when no loader is built: the plug-in linked in directly.
#include "plugin/clap_plugin.h"
#include "vst3/module_entry.h"

namespace solka::vst3 {
namespace {
bool CLAP_ABI init(const char* path) { return solka::entry_init(path); }
void CLAP_ABI deinit() { solka::entry_deinit(); }
const void* CLAP_ABI get_factory(const char* id) { return solka::entry_get_factory(id); }
const clap_plugin_entry_t entry{CLAP_VERSION_INIT, init, deinit, get_factory};
}  // namespace

const clap_plugin_entry_t& module_entry() { return entry; }

}  // namespace solka::vst3
