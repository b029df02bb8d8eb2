#include "loader/loader_entry.h"

#include <new>

#include "loader/variant_loader.h"
#include "loader/variant_table.h"

namespace solka::loader {

namespace {

// Built on first use (a function-local static is initialised once, even when
// two threads call at once) in static storage and never destroyed, so a late
// deinit from another module's destructor still finds it; no heap memory, so
// nothing is reported as lost when the module is unloaded.
Loader& process_loader() {
    alignas(Loader) static unsigned char storage[sizeof(Loader)];
    static Loader* const loader = new (storage) Loader{variant_table(), nullptr};
    return *loader;
}

}  // namespace

bool CLAP_ABI entry_init(const char* plugin_path) { return process_loader().init(plugin_path); }
void CLAP_ABI entry_deinit() { process_loader().deinit(); }
const void* CLAP_ABI entry_get_factory(const char* factory_id) { return process_loader().get_factory(factory_id); }

const clap_plugin_entry_t& static_entry() {
    static constexpr clap_plugin_entry_t entry = {{1, 2, 2}, entry_init, entry_deinit, entry_get_factory};
    return entry;
}

}  // namespace solka::loader
