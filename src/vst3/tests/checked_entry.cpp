// The entry of a test-only SOLKA.vst3 around the plug-in built with its thread
// checks on (solka_checked.clap, loaded from the build tree): a real host
// driving it stops at the first call the layer makes on the wrong thread.
#include <dlfcn.h>

#include "vst3/module_entry.h"

namespace solka::vst3 {
namespace {

const clap_plugin_entry_t* inner = nullptr;

bool CLAP_ABI init(const char* path) {
    if (!inner) {
        void* lib = dlopen(SOLKA_CHECKED_CLAP, RTLD_NOW | RTLD_LOCAL);  // kept for the process's life
        if (lib) inner = static_cast<const clap_plugin_entry_t*>(dlsym(lib, "clap_entry"));
    }
    return inner && inner->init(path);
}
void CLAP_ABI deinit() {
    if (inner) inner->deinit();
}
const void* CLAP_ABI get_factory(const char* id) { return inner ? inner->get_factory(id) : nullptr; }

const clap_plugin_entry_t entry{CLAP_VERSION_INIT, init, deinit, get_factory};

}  // namespace

const clap_plugin_entry_t& module_entry() { return entry; }

}  // namespace solka::vst3
