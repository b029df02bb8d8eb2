// Parameters: the list, values, text both ways and flush outside process.
#include "plugin/plugin_instance.h"

#include <cstring>

#include "engine/params.h"

namespace solka::clap_layer {
namespace {

uint32_t CLAP_ABI params_count(const clap_plugin_t* p) {
    expect_thread(self_of(p), Thread::main, "params.count");
    return static_cast<uint32_t>(PARAM_COUNT);
}

bool CLAP_ABI params_get_info(const clap_plugin_t* p, uint32_t index, clap_param_info_t* info) {
    expect_thread(self_of(p), Thread::main, "params.get_info");
    if (!info || index >= PARAM_COUNT) return false;
    const ParamInfo& pi = param_infos()[index];
    *info = {};
    info->id = pi.param_id;
    // Every parameter is automatable; whole-number kinds are stepped. None is the bypass.
    info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    if (pi.kind != ParamKind::float_linear) info->flags |= CLAP_PARAM_IS_STEPPED;
    info->cookie = nullptr;
    std::snprintf(info->name, sizeof info->name, "%s", pi.name);
    info->module[0] = '\0';
    info->min_value = pi.min;
    info->max_value = pi.max;
    info->default_value = pi.def;
    return true;
}

bool CLAP_ABI params_get_value(const clap_plugin_t* p, clap_id id, double* value) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "params.get_value");
    const auto index = param_index_from_param_id(id);
    if (!index || !value) return false;
    *value = self.params->get(*index);
    return true;
}

bool CLAP_ABI params_value_to_text(const clap_plugin_t* p, clap_id id, double value, char* display, uint32_t size) {
    expect_thread(self_of(p), Thread::main, "params.value_to_text");
    const auto index = param_index_from_param_id(id);
    if (!index || !display || size == 0) return false;
    // The text of the value the parameter would take (clamped, on its step),
    // so a text read back gives the same text.
    const auto plain = constrain_plain(*index, value);
    if (!plain) return false;
    try {
        return copy_text(value_to_text(*index, *plain, true), display, size);
    } catch (...) {
        return false;
    }
}

bool CLAP_ABI params_text_to_value(const clap_plugin_t* p, clap_id id, const char* display, double* value) {
    expect_thread(self_of(p), Thread::main, "params.text_to_value");
    const auto index = param_index_from_param_id(id);
    if (!index || !display || !value) return false;
    try {
        const auto v = text_to_value(*index, display);
        if (!v) return false;
        *value = *v;
        return true;
    } catch (...) {
        return false;
    }
}

// Outside process: the host's parameter events apply now, and the editor's
// gestures go out. Never allocates.
void CLAP_ABI params_flush(const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, self.active ? Thread::audio : Thread::main, "params.flush");
    apply_param_events(self, in);
    send_gestures(self, out);
}

}  // namespace

const clap_plugin_params_t params_ext{params_count,        params_get_info,      params_get_value,
                                      params_value_to_text, params_text_to_value, params_flush};

}  // namespace solka::clap_layer
