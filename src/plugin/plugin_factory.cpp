// The plug-in factory and the entry's three calls.
#include "plugin/clap_plugin.h"

#include <atomic>
#include <cstring>

#include "plugin/identity.h"
#include "plugin/plugin_instance.h"

namespace solka {
namespace {

using clap_layer::SolkaPlugin;

const clap_plugin_descriptor_t descriptor{
    CLAP_VERSION_INIT,
    identity::CLAP_ID,
    identity::NAME,
    identity::VENDOR,
    identity::URL,
    "",  // manual
    "",  // support
    identity::VERSION,
    identity::DESCRIPTION,
    const_cast<const char**>(identity::FEATURES),
};

uint32_t CLAP_ABI factory_count(const clap_plugin_factory_t*) { return 1; }

const clap_plugin_descriptor_t* CLAP_ABI factory_descriptor(const clap_plugin_factory_t*, uint32_t index) {
    return index == 0 ? &descriptor : nullptr;
}

const clap_plugin_t* CLAP_ABI factory_create(const clap_plugin_factory_t*, const clap_host_t* host,
                                             const char* plugin_id) {
    if (!host || !plugin_id || !clap_version_is_compatible(host->clap_version) ||
        std::strcmp(plugin_id, identity::CLAP_ID) != 0)
        return nullptr;
    SolkaPlugin* self = clap_layer::new_instance(host, &descriptor);
    return self ? &self->clap : nullptr;
}

const clap_plugin_factory_t factory{factory_count, factory_descriptor, factory_create};

std::atomic<int> init_count{0};

}  // namespace

const clap_plugin_descriptor_t& plugin_descriptor() { return descriptor; }
const clap_plugin_factory_t& plugin_factory() { return factory; }

bool entry_init(const char*) {
    ++init_count;
    return true;
}

void entry_deinit() {
    if (init_count.load() > 0) --init_count;
}

const void* entry_get_factory(const char* factory_id) {
    if (factory_id && !std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID)) return &factory;
    return nullptr;
}

}  // namespace solka
