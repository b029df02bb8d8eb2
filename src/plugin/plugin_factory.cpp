// The plug-in factory and the entry's three calls.
#include "plugin/clap_plugin.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "plugin/clap_extra.h"
#include "plugin/identity.h"
#include "plugin/plugin_instance.h"

namespace solka {
namespace {

using clap_layer::SolkaPlugin;

// The host and every instance get this object's address, so it must live as long as the module.
// Its texts come from string_view::data(), so those views must cover whole null-terminated
// literals.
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
    // All checks run before anything is allocated, and the null tests must precede the version
    // read and strcmp.
    if (!host || !plugin_id || !clap_version_is_compatible(host->clap_version) ||
        std::strcmp(plugin_id, identity::CLAP_ID) != 0)
        return nullptr;
    SolkaPlugin* self = clap_layer::new_instance(host, &descriptor);
    // The host only ever sees the clap member; the callbacks get this pointer back and find the
    // instance through self_of. A failed creation must be tested first, as a null instance has no
    // member to point to.
    return self ? &self->clap : nullptr;
}

const clap_plugin_factory_t factory{factory_count, factory_descriptor, factory_create};

// The VST3 class identifier in Windows GUID byte order: the identifier text's
// first four bytes reversed, the next two pairs swapped, the last eight as they are.
struct ComponentId {
    // The identifier is a plain array, which a function cannot return, hence the struct around it.
    clap_vst3_component_id_t bytes;
};
constexpr ComponentId vst3_component_id_bytes() {
    constexpr std::string_view t = identity::VST3_COMPONENT_ID;
    ComponentId id{};
    // order[i] is the text position that supplies byte i: "VOK_" becomes "_KOV", "Plug" becomes
    // "lPgu", and "in_SOLKA" stays, giving "_KOVlPguin_SOLKA".
    constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(t[order[i]]);
    return id;
}

constexpr ComponentId vst3_component_id = vst3_component_id_bytes();
// Hosts find a VST3 plug-in in saved projects by these bytes, so a changed order would make it a
// different plug-in to them.
static_assert(vst3_component_id.bytes[0] == '_' && vst3_component_id.bytes[3] == 'V' && vst3_component_id.bytes[4] == 'l');

const clap_plugin_info_as_vst3_t vst3_info{identity::VENDOR, &vst3_component_id.bytes,
                                           identity::VST3_SUBCATEGORIES.data()};

const clap_plugin_info_as_vst3_t* CLAP_ABI vst3_info_of(const clap_plugin_factory_as_vst3_t*, uint32_t index) {
    // Indices run parallel to factory_descriptor: record 0 belongs to descriptor 0. Another
    // plug-in would need an entry in both and a higher factory_count.
    return index == 0 ? &vst3_info : nullptr;
}

const clap_plugin_factory_as_vst3_t vst3_factory{identity::VENDOR, identity::URL, identity::CONTACT, vst3_info_of};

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
    if (!factory_id) return nullptr;
    // The caller casts the untyped result according to the identifier it asked for, so each
    // identifier must return its own struct type. Unknown ones get null.
    if (!std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID)) return &factory;
    // Only the first form of the VST3 record: a layer asking for "/1" falls back to it.
    if (!std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_INFO_VST3)) return &vst3_factory;
    return nullptr;
}

}  // namespace solka
