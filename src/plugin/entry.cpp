// The only symbol the shared module exports.
#include "plugin/clap_plugin.h"

namespace {
bool CLAP_ABI init(const char* path) { return solka::entry_init(path); }
void CLAP_ABI deinit() { solka::entry_deinit(); }
const void* CLAP_ABI get_factory(const char* id) { return solka::entry_get_factory(id); }
}  // namespace

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {CLAP_VERSION_INIT, init, deinit, get_factory};
