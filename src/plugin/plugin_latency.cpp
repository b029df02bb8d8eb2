// Latency: fixed for the activation's sample rate.
#include "plugin/plugin_instance.h"


namespace solka::clap_layer {
namespace {

uint32_t CLAP_ABI latency_get(const clap_plugin_t* p) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "latency.get");
    return self.active ? self.engine->latency() : self.latency;
}

}  // namespace

const clap_plugin_latency_t latency_ext{latency_get};

}  // namespace solka::clap_layer
