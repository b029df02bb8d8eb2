// The module's set-up over a CLAP entry and its IPluginFactory3.
#include <cstdio>
#include <new>

#include "vst3/layer.h"
#include "vst3/plugin.h"

namespace solka::vst3 {
namespace {

// Publishes the plug-ins of a CLAP entry as VST3 classes. The vtable functions hold no state: they
// get back to the `Module` through the face's owner and answer from its class list. `init_locked`
// builds that list once the entry's init has succeeded, and `deinit_locked` empties it before the
// entry's deinit; `enter`, `exit` and `factory` decide under the mutex when either runs. `create`
// finds a class by its identifier and returns a new `Vst3Plugin`, so an identifier has to stay the
// same from one run to the next.
Module* module_of(void* self) { return owner_of<FactoryVtbl, Module>(self); }

// One face answers for the four interfaces, since its table holds their functions one after the
// other, base first. No reference is counted here because the factory is never freed by a release.
v3_result V3_API factory_query(void* self, const v3_tuid iid, void** obj) {
    if (!obj) return RESULT_INVALID_ARG;
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_plugin_factory_iid) ||
        same_iid(iid, v3_plugin_factory_2_iid) || same_iid(iid, v3_plugin_factory_3_iid)) {
        *obj = self;
        return V3_OK;
    }
    *obj = nullptr;
    return RESULT_NO_INTERFACE;
}

// The factory lives as long as the module: counting is not needed.
uint32_t V3_API factory_ref(void*) { return 1; }
uint32_t V3_API factory_unref(void*) { return 1; }

v3_result V3_API get_factory_info(void* self, v3_factory_info* info) { return module_of(self)->factory_info(info); }

int32_t V3_API num_classes(void* self) { return static_cast<int32_t>(module_of(self)->classes().size()); }

const ClassEntry* class_at(void* self, int32_t idx) {
    const auto& classes = module_of(self)->classes();
    // The index comes from the host, so a negative one is refused before the cast would turn it
    // into a huge unsigned value. The pointer holds until the class list is next cleared.
    return idx >= 0 && static_cast<size_t>(idx) < classes.size() ? &classes[idx] : nullptr;
}

// The fields the three class-info records share: identifier, cardinality, category.
template <class Info>
const ClassEntry* begin_class_info(void* self, int32_t idx, Info* info) {
    // Both checks come before the first write, so a bad index leaves the host's record untouched.
    // After that the record is zeroed, and callers fill in just the fields their version adds.
    const ClassEntry* c = class_at(self, idx);
    if (!c || !info) return nullptr;
    *info = {};
    std::memcpy(info->class_id, c->class_id, sizeof(v3_tuid));
    info->cardinality = 0x7FFFFFFF;  // any number of instances
    copy_utf8(AUDIO_MODULE_CLASS, info->category, sizeof info->category);
    return c;
}

v3_result V3_API get_class_info(void* self, int32_t idx, v3_class_info* info) {
    const ClassEntry* c = begin_class_info(self, idx, info);
    if (!c) return RESULT_INVALID_ARG;
    copy_utf8(c->name, info->name, sizeof info->name);
    return V3_OK;
}

v3_result V3_API create_instance(void* self, const v3_tuid class_id, const v3_tuid iid, void** obj) {
    return module_of(self)->create(class_id, iid, obj);
}

v3_result V3_API get_class_info_2(void* self, int32_t idx, v3_class_info_2* info) {
    const ClassEntry* c = begin_class_info(self, idx, info);
    if (!c) return RESULT_INVALID_ARG;
    copy_utf8(c->name, info->name, sizeof info->name);
    info->class_flags = 0;  // one object is processor and controller: never distributed
    copy_utf8(c->subcategories, info->sub_categories, sizeof info->sub_categories);
    copy_utf8(c->vendor, info->vendor, sizeof info->vendor);
    copy_utf8(c->version, info->version, sizeof info->version);
    copy_utf8(SDK_VERSION_TEXT, info->sdk_version, sizeof info->sdk_version);
    return V3_OK;
}

v3_result V3_API get_class_info_utf16(void* self, int32_t idx, v3_class_info_3* info) {
    const ClassEntry* c = begin_class_info(self, idx, info);
    if (!c) return RESULT_INVALID_ARG;
    // The limit is 64 UTF-16 units; sizeof would count bytes and allow twice as many.
    utf8_to_utf16(c->name, info->name, 64);
    info->class_flags = 0;
    copy_utf8(c->subcategories, info->sub_categories, sizeof info->sub_categories);
    utf8_to_utf16(c->vendor, info->vendor, 64);
    utf8_to_utf16(c->version, info->version, 64);
    utf8_to_utf16(SDK_VERSION_TEXT, info->sdk_version, 64);
    return V3_OK;
}

v3_result V3_API set_host_context(void* self, v3_funknown** host) {
    // Reaches only the instances made from now on: `create` copies the pointer into each new
    // object.
    module_of(self)->set_host_context(host);
    return V3_OK;
}

// The groups follow the interface versions, and the host calls by position. Reordering functions
// or groups would make it call the wrong one.
const FactoryVtbl factory_vtbl{
    {factory_query, factory_ref, factory_unref},
    {get_factory_info, num_classes, get_class_info, create_instance},
    {get_class_info_2},
    {get_class_info_utf16, set_host_context},
};

// 64-bit FNV-1a with a seed: two of them give the 16 bytes of a derived id.
uint64_t fnv1a(const std::string& text, uint64_t seed) {
    uint64_t h = 0xcbf29ce484222325ull ^ seed;
    // Bytes are taken as unsigned: where char is signed, one above 0x7F would sign-extend and give
    // another hash.
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace

// Hosts find a plug-in again by this identifier, so a change to the seeds, the hash or the byte
// order would cut saved projects off from it.
void derived_class_id(const std::string& clap_id, v3_tuid out) {
    const uint64_t a = fnv1a(clap_id, 0), b = fnv1a(clap_id, 0x5a5a5a5a5a5a5a5aull);
    uint8_t guid[16];
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first, by shifts, so the machine's byte order plays no part: a =
        // 0x1122334455667788 gives guid[0] = 0x88 and guid[7] = 0x11.
        guid[i] = static_cast<uint8_t>(a >> (8 * i));
        guid[8 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
    // The same conversion as for an identifier the plug-in supplies itself, so both kinds are laid
    // out alike.
    tuid_from_guid_bytes(guid, out);
}

// Keeps the order of the features, not of the map: "stereo", "compressor", "limiter" give
// "Fx|Stereo|Dynamics". Features the map lacks are skipped, and a null or empty list gives "Fx".
std::string derived_subcategories(const char* const* features) {
    struct Map {
        const char* feature;
        const char* subcategory;
    };
    static constexpr Map map[] = {
        {"instrument", "Instrument"}, {"compressor", "Dynamics"}, {"limiter", "Dynamics"},
        {"gate", "Dynamics"},         {"expander", "Dynamics"},  {"equalizer", "EQ"},
        {"filter", "Filter"},         {"reverb", "Reverb"},      {"delay", "Delay"},
        {"distortion", "Distortion"}, {"analyzer", "Analyzer"},  {"mastering", "Mastering"},
        {"pitch-shifter", "Pitch Shift"}, {"mono", "Mono"},      {"stereo", "Stereo"},
        {"surround", "Surround"},
    };
    bool instrument = false;
    std::string out;
    std::vector<std::string> seen;
    for (const char* const* f = features; f && *f; ++f) {
        for (const Map& m : map) {
            if (std::strcmp(*f, m.feature) != 0) continue;
            if (!std::strcmp(m.subcategory, "Instrument")) instrument = true;
            bool dup = false;
            for (const auto& s : seen) dup = dup || s == m.subcategory;
            if (!dup) seen.emplace_back(m.subcategory);
        }
    }
    // An instrument starts from empty text because "Instrument" is already among the collected
    // names; "instrument", "stereo" give "Instrument|Stereo".
    out = instrument ? "" : "Fx";
    for (const auto& s : seen) {
        if (!out.empty()) out += '|';
        out += s;
    }
    return out;
}

// Only wires up the face. The entry is first called by `enter` or `factory`, when the module's
// path is known.
Module::Module(const clap_plugin_entry_t* entry) : entry_(entry) {
    factory_face.vtbl = &factory_vtbl;
    factory_face.owner = this;
}

Module::~Module() {
    std::lock_guard lock(mutex_);
    // Covers a host that never balanced its enter calls; the test keeps it to one deinit for each
    // init that succeeded.
    if (initialised_) deinit_locked();
}

void Module::enter(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Counted even if the init below fails, so the host's matching exit still balances.
    ++entered_;
    if (!initialised_) init_locked(path);
}

void Module::exit() {
    std::lock_guard lock(mutex_);
    // A surplus exit stops at zero. Two enters and one exit leave 1, and the entry stays up; the
    // second exit shuts it down.
    if (entered_ > 0) --entered_;
    if (entered_ == 0 && initialised_) deinit_locked();
}

v3_funknown** Module::factory(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        // A lazy set-up leaves `entered_` at 0, so an enter and exit pair that follows goes to 1
        // and back to 0 and shuts the entry down.
        if (!initialised_ && !lazily_entered_ && entered_ == 0) {
            lazily_entered_ = true;
            init_locked(path);
        } else if (!initialised_) {
            init_locked(path);  // an earlier init failed: try again
        }
    }
    // Returned even when init failed: the host then sees a factory with zero classes.
    return reinterpret_cast<v3_funknown**>(&factory_face);
}

// The caller holds the mutex. An early return before `initialised_` is set leaves the module ready
// for another try.
void Module::init_locked(const std::string& path) {
    if (!entry_ || !entry_->init || !entry_->get_factory || !clap_version_is_compatible(entry_->clap_version)) return;
    if (!entry_->init(path.c_str())) return;
    // Set as soon as init succeeds, since a deinit is owed from here on even if the entry turns
    // out to have no plug-in factory.
    initialised_ = true;
    clap_factory_ = static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
    vst3_info_ = static_cast<const clap_plugin_factory_as_vst3_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_INFO_VST3_1));
    if (!vst3_info_)
        vst3_info_ = static_cast<const clap_plugin_factory_as_vst3_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_INFO_VST3));
    classes_.clear();
    if (!clap_factory_ || !clap_factory_->get_plugin_count || !clap_factory_->get_plugin_descriptor) return;
    const uint32_t n = clap_factory_->get_plugin_count(clap_factory_);
    for (uint32_t i = 0; i < n; ++i) {
        const clap_plugin_descriptor_t* d = clap_factory_->get_plugin_descriptor(clap_factory_, i);
        // A skipped descriptor makes class indexes differ from CLAP indexes. That is why `create`
        // works by identifier, while the VST3 record below is asked for with the CLAP index.
        if (!d || !d->id) continue;
        const clap_plugin_info_as_vst3_t* vi =
            vst3_info_ && vst3_info_->get_vst3_info ? vst3_info_->get_vst3_info(vst3_info_, i) : nullptr;
        ClassEntry c;
        c.clap_id = d->id;
        c.name = d->name ? d->name : d->id;
        // The most specific source wins: the plug-in's own VST3 record, then the factory-wide one,
        // then the CLAP descriptor.
        c.vendor = vi && vi->vendor ? vi->vendor
                   : vst3_info_ && vst3_info_->vendor ? vst3_info_->vendor
                   : d->vendor                        ? d->vendor
                                                      : "";
        c.version = d->version ? d->version : "";
        if (vi && vi->component_id)
            tuid_from_guid_bytes(*vi->component_id, c.class_id);
        else
            derived_class_id(c.clap_id, c.class_id);
        c.subcategories = vi && vi->features ? vi->features : derived_subcategories(d->features);
        classes_.push_back(std::move(c));
    }
}

// The caller holds the mutex and has checked `initialised_`. The factory pointers belong to the
// entry, so they are dropped before its deinit ends their life.
void Module::deinit_locked() {
    classes_.clear();
    clap_factory_ = nullptr;
    vst3_info_ = nullptr;
    initialised_ = false;
    lazily_entered_ = false;
    entry_->deinit();
}

v3_result Module::factory_info(v3_factory_info* info) const {
    if (!info) return RESULT_INVALID_ARG;
    *info = {};
    const char* vendor = vst3_info_ && vst3_info_->vendor ? vst3_info_->vendor : nullptr;
    const char* url = vst3_info_ && vst3_info_->vendor_url ? vst3_info_->vendor_url : nullptr;
    const char* email = vst3_info_ && vst3_info_->email_contact ? vst3_info_->email_contact : "";
    // The first plug-in's descriptor stands in for whichever of the two texts is missing. The
    // email has no such fallback, as a CLAP descriptor carries none.
    if (clap_factory_ && (!vendor || !url) && clap_factory_->get_plugin_count(clap_factory_) > 0) {
        const clap_plugin_descriptor_t* d = clap_factory_->get_plugin_descriptor(clap_factory_, 0);
        if (d && !vendor) vendor = d->vendor;
        if (d && !url) url = d->url;
    }
    copy_utf8(vendor ? vendor : "", info->vendor, sizeof info->vendor);
    copy_utf8(url ? url : "", info->url, sizeof info->url);
    copy_utf8(email, info->email, sizeof info->email);
    info->flags = 0x10;  // texts of the third factory are UTF-16
    return V3_OK;
}

v3_result Module::create(const v3_tuid class_id, const v3_tuid iid, void** obj) {
    if (!obj) return RESULT_INVALID_ARG;
    *obj = nullptr;
    const ClassEntry* cls = nullptr;
    for (const auto& c : classes_)
        if (same_iid(c.class_id, class_id)) cls = &c;
    if (!cls) return RESULT_NO_INTERFACE;
    auto* p = new (std::nothrow) Vst3Plugin(*this, *cls);
    if (!p) return RESULT_NOMEM;
    // Set before `create_plugin`, so it is in place when the plug-in's init calls back.
    // `plugin_initialize` later leaves a context that is already set alone.
    p->host_context = host_context_;
    if (!p->create_plugin()) {
        // Drops the sole reference and so deletes the object, whose CLAP plug-in is already gone
        // or was never made.
        plugin_unref(p);
        return RESULT_INTERNAL_ERR;
    }
    const v3_result r = plugin_query(p, iid, obj);
    plugin_unref(p);  // the host's reference, if any, is the one the query took
    return r;
}

}  // namespace solka::vst3
