// State: save and load the parameters and the editor state as one blob.
#include "plugin/plugin_instance.h"

#include <string>
#include <vector>

#include "engine/saved_state.h"
#include "plugin/state_io.h"

namespace solka::clap_layer {
namespace {

// Tells the host's log (where it keeps one) why a state was not saved or
// loaded; the host itself only learns "false". Main thread; allocates.
void report_to_host(const SolkaPlugin& self, const std::string& what) {
    const auto* log = self.host->get_extension
                          ? static_cast<const clap_host_log_t*>(self.host->get_extension(self.host, CLAP_EXT_LOG))
                          : nullptr;
    if (log && log->log) log->log(self.host, CLAP_LOG_WARNING, ("SOLKA: " + what).c_str());
}

bool CLAP_ABI state_save(const clap_plugin_t* p, const clap_ostream_t* stream) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "state.save");
    if (!stream) return false;
    try {
        const std::vector<uint8_t> blob = save_state(*self.params);
        if (write_all(*stream, blob)) return true;
        report_to_host(self, "state not saved: the host's stream stopped taking bytes");
    } catch (...) {
    }
    return false;
}

// The blob is read and checked in full against a copy of the parameters; only
// a state that loads completely replaces the live values, all in one set, so the
// audio thread takes it in one block (never half old, half new). While active
// the new values take effect as if every knob had moved at once: a model change
// goes through the background rebuild and its fades, nothing re-settles on the
// audio thread.
bool CLAP_ABI state_load(const clap_plugin_t* p, const clap_istream_t* stream) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "state.load");
    if (!stream) return false;
    try {
        const auto blob = read_state_blob(*stream);
        Status status = blob ? Status{} : Status(fail(blob.error()));
        PluginParams loaded;
        loaded.set_all(self.params->snapshot().values);
        loaded.set_editor_state(self.params->editor_state());
        if (status) status = load_state(*blob, loaded);
        if (!status) {
            report_to_host(self, "state not loaded, every setting kept: " + status.error());
            return false;
        }
        self.params->set_all(loaded.snapshot().values);
        self.params->set_editor_state(loaded.editor_state());
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

const clap_plugin_state_t state_ext{state_save, state_load};

}  // namespace solka::clap_layer
