// Audio ports: the stereo main pair and the stereo side-chain input.
#include "plugin/plugin_instance.h"

#include "plugin/identity.h"

namespace solka::clap_layer {
namespace {

uint32_t CLAP_ABI ports_count(const clap_plugin_t* p, bool is_input) {
    expect_thread(self_of(p), Thread::main, "audio_ports.count");
    return is_input ? 2 : 1;
}

bool CLAP_ABI ports_get(const clap_plugin_t* p, uint32_t index, bool is_input, clap_audio_port_info_t* info) {
    expect_thread(self_of(p), Thread::main, "audio_ports.get");
    // The limits must match ports_count: inputs have indices 0 and 1, outputs only 0. A refused
    // index leaves the host's struct untouched.
    if (!info || index >= (is_input ? 2u : 1u)) return false;
    *info = {};
    info->id = index;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    const char* name;
    if (index == MAIN_PORT) {
        name = is_input ? identity::MAIN_INPUT_NAME : identity::MAIN_OUTPUT_NAME;
        info->flags = CLAP_AUDIO_PORT_IS_MAIN;
        // The pair is given as a port id, which equals the index here. It lets the host pass one
        // buffer as main input and output, so processing must not rely on them being separate.
        info->in_place_pair = MAIN_PORT;
    } else {
        name = identity::SIDECHAIN_NAME;
        info->flags = 0;
        // No output corresponds to the side-chain, so it has no in-place partner.
        info->in_place_pair = CLAP_INVALID_ID;
    }
    std::snprintf(info->name, sizeof info->name, "%s", name);
    return true;
}

}  // namespace

const clap_plugin_audio_ports_t audio_ports_ext{ports_count, ports_get};

}  // namespace solka::clap_layer
