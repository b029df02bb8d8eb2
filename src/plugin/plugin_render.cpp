// Render mode: real time or offline, taken at the next activation.
#include "plugin/plugin_instance.h"


namespace solka::clap_layer {
namespace {

bool CLAP_ABI render_has_hard_realtime_requirement(const clap_plugin_t* p) {
    expect_thread(self_of(p), Thread::main, "render.has_hard_realtime_requirement");
    return false;
}

// The mode takes effect at the next activation (offline: no background model
// hand-over). Hosts may set it while inactive or active; a change while active
// asks the host for a restart so the chain is rebuilt for the new mode.
bool CLAP_ABI render_set(const clap_plugin_t* p, clap_plugin_render_mode mode) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "render.set");
    if (mode != CLAP_RENDER_REALTIME && mode != CLAP_RENDER_OFFLINE) return false;
    self.offline_requested = mode == CLAP_RENDER_OFFLINE;
    if (self.active && self.offline_requested != self.active_offline && self.host->request_restart)
        self.host->request_restart(self.host);
    return true;
}

}  // namespace

const clap_plugin_render_t render_ext{render_has_hard_realtime_requirement, render_set};

}  // namespace solka::clap_layer
