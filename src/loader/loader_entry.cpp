#include "loader/loader_entry.h"

#include <type_traits>

#include "loader/variant_loader.h"
#include "loader/variant_table.h"

namespace solka::loader {

namespace {

static_assert(std::is_trivially_destructible_v<Loader>, "the loader outlives every static destructor");

// Built on first use (a function-local static is initialised once, even when
// two threads call at once). It holds no heap memory and has nothing to
// destroy, so a late deinit from another module's destructor still finds it.
Loader& process_loader() {
    static Loader loader{variant_table(), nullptr};
    return loader;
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
