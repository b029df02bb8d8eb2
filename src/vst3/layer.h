#pragma once
// A CLAP-to-VST3 layer: one VST3 module over any CLAP entry. `Module` keeps
// the entry's set-up (init with the module's path, then the plug-in factory and
// the VST3 information record) and hands out one IPluginFactory3 whose classes
// are the entry's plug-ins, each a combined component and edit controller.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clap/entry.h"
#include "clap/plugin-factory.h"
#include "plugin/clap_extra.h"
#include "vst3/com.h"

namespace solka::vst3 {

// Text every class reports as the interface version it was built against.
inline constexpr const char SDK_VERSION_TEXT[] = "VST 3.7.2";
inline constexpr const char AUDIO_MODULE_CLASS[] = "Audio Module Class";

// One published VST3 class: a CLAP plug-in of the entry's factory.
struct ClassEntry {
    std::string clap_id;
    v3_tuid class_id{};
    std::string name;
    std::string vendor;
    std::string version;
    std::string subcategories;
};

class Module {
public:
    explicit Module(const clap_plugin_entry_t* entry);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Module set-up, counted: the first call runs the entry's init with `path`
    // (UTF-8) and reads its factories; when init fails no class is offered and
    // the next call tries again. Allocates.
    void enter(const std::string& path);
    // The last exit calls the entry's deinit. Instances still alive keep
    // working (their plug-ins are destroyed first by the host, as VST3 asks).
    void exit();
    // The factory the host holds; the module enters lazily with `path` when
    // no one has entered yet (hosts that skip the module entry points).
    v3_funknown** factory(const std::string& path);

    bool initialised() const { return initialised_; }
    const std::vector<ClassEntry>& classes() const { return classes_; }
    const clap_plugin_factory_t* clap_factory() const { return clap_factory_; }
    const clap_plugin_factory_as_vst3_t* vst3_info() const { return vst3_info_; }

    // IPluginFactory's parts (also used by the factory's vtable functions).
    v3_result factory_info(v3_factory_info* info) const;
    v3_result create(const v3_tuid class_id, const v3_tuid iid, void** obj);
    void set_host_context(v3_funknown** host) { host_context_ = host; }

    Face<FactoryVtbl, Module> factory_face;

private:
    void init_locked(const std::string& path);
    void deinit_locked();

    std::mutex mutex_;
    const clap_plugin_entry_t* entry_;
    int entered_ = 0;
    bool lazily_entered_ = false;
    bool initialised_ = false;
    const clap_plugin_factory_t* clap_factory_ = nullptr;
    const clap_plugin_factory_as_vst3_t* vst3_info_ = nullptr;
    std::vector<ClassEntry> classes_;
    v3_funknown** host_context_ = nullptr;
};

// The class identifier a plug-in without a VST3 record gets: a fixed hash of
// its CLAP identifier, so it stays the same across builds and platforms.
void derived_class_id(const std::string& clap_id, v3_tuid out);
// VST3 subcategories from CLAP features ("audio-effect", "compressor" → "Fx|Dynamics").
std::string derived_subcategories(const char* const* features);

}  // namespace solka::vst3
