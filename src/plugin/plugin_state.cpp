// State: save and load the parameters and the editor state as one blob.
#include "plugin/plugin_instance.h"

#include <vector>

#include "engine/saved_state.h"
#include "plugin/state_io.h"

namespace solka::clap_layer {
namespace {

bool CLAP_ABI state_save(const clap_plugin_t* p, const clap_ostream_t* stream) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "state.save");
    if (!stream) return false;
    try {
        const std::vector<uint8_t> blob = save_state(*self.params);
        return write_all(*stream, blob);
    } catch (...) {
        return false;
    }
}

// The blob is read and checked in full against a copy of the parameters; only
// a state that loads completely replaces the live values. While active, the
// audio thread resets the channels at the start of its next block: rebuilding
// them here could run alongside a process call on another thread.
bool CLAP_ABI state_load(const clap_plugin_t* p, const clap_istream_t* stream) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "state.load");
    if (!stream) return false;
    try {
        const auto blob = read_state_blob(*stream);
        if (!blob) return false;
        PluginParams loaded;
        for (size_t i = 0; i < PARAM_COUNT; ++i) loaded.set(i, self.params->get(i));
        loaded.set_editor_state(self.params->editor_state());
        if (!load_state(*blob, loaded)) return false;
        for (size_t i = 0; i < PARAM_COUNT; ++i) self.params->set(i, loaded.get(i));
        self.params->set_editor_state(loaded.editor_state());
    } catch (...) {
        return false;
    }
    if (self.active) self.engine->request_reset();
    return true;
}

}  // namespace

const clap_plugin_state_t state_ext{state_save, state_load};

}  // namespace solka::clap_layer
