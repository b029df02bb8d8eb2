// IEditController: parameters from the CLAP params extension, the component
// state seen from the controller, the host's handler and the editor's view.
#include <algorithm>
#include <cmath>

#include "vst3/plugin.h"

namespace solka::vst3 {
namespace {

Vst3Plugin* self_of(void* self) { return owner_of<ControllerVtbl, Vst3Plugin>(self); }

v3_result V3_API query(void* self, const v3_tuid iid, void** obj) { return plugin_query(self_of(self), iid, obj); }
uint32_t V3_API ref(void* self) { return plugin_ref(self_of(self)); }
uint32_t V3_API unref(void* self) { return plugin_unref(self_of(self)); }

v3_result V3_API initialize(void* self, v3_funknown** context) { return plugin_initialize(self_of(self), context); }
v3_result V3_API terminate(void* self) { return plugin_terminate(self_of(self)); }

// The host hands the controller the component's state after loading it into
// the component; the same object already holds it, so only a different blob
// is loaded (a host that restores the controller alone).
v3_result V3_API set_component_state(void* self, v3_bstream** stream) {
    Vst3Plugin* p = self_of(self);
    if (!p->plugin || !stream) return V3_FALSE;
    std::vector<uint8_t> blob;
    if (!read_stream(stream, blob)) return V3_FALSE;
    if (blob != p->last_state) return p->load_blob(blob) ? V3_OK : V3_FALSE;
    p->refresh_param_cache();
    return V3_OK;
}

// The controller keeps no state of its own: everything is in the component's blob.
v3_result V3_API set_state(void*, v3_bstream**) { return V3_OK; }
v3_result V3_API get_state(void*, v3_bstream**) { return V3_OK; }

int32_t V3_API get_parameter_count(void* self) {
    Vst3Plugin* p = self_of(self);
    p->main_tick();
    return static_cast<int32_t>(p->params.size());
}

v3_result V3_API get_parameter_info(void* self, int32_t idx, v3_param_info* info) {
    Vst3Plugin* p = self_of(self);
    if (!info || idx < 0 || static_cast<size_t>(idx) >= p->params.size()) return RESULT_INVALID_ARG;
    const Param& prm = p->params[idx];
    const clap_param_info_t& ci = prm.info;
    *info = {};
    info->param_id = ci.id;
    utf8_to_utf16(ci.name, info->title, 128);
    utf8_to_utf16(ci.name, info->short_title, 128);
    info->units[0] = 0;  // CLAP puts units into the value's text
    info->step_count = static_cast<int32_t>(prm.steps);
    info->default_normalised_value = p->to_normalised(prm, ci.default_value);
    info->unit_id = 0;  // the root unit
    int32_t flags = 0;
    if (ci.flags & CLAP_PARAM_IS_AUTOMATABLE) flags |= V3_PARAM_CAN_AUTOMATE;
    if (ci.flags & CLAP_PARAM_IS_READONLY) flags |= V3_PARAM_READ_ONLY;
    if (ci.flags & CLAP_PARAM_IS_PERIODIC) flags |= V3_PARAM_WRAP_AROUND;
    if (ci.flags & CLAP_PARAM_IS_HIDDEN) flags |= V3_PARAM_IS_HIDDEN;
    if (ci.flags & CLAP_PARAM_IS_BYPASS) flags |= V3_PARAM_IS_BYPASS;
    if (prm.steps > 0 && !(ci.flags & CLAP_PARAM_IS_BYPASS)) flags |= V3_PARAM_IS_LIST;
    info->flags = flags;
    return V3_OK;
}

v3_result V3_API get_parameter_string_for_value(void* self, v3_param_id id, double normalised, v3_str_128 out) {
    Vst3Plugin* p = self_of(self);
    const Param* prm = p->param_by_id(id);
    if (!prm || !out) return RESULT_INVALID_ARG;
    char text[256] = {};
    const double plain = p->to_plain(*prm, normalised);
    if (!p->params_ext->value_to_text || !p->params_ext->value_to_text(p->plugin, id, plain, text, sizeof text))
        std::snprintf(text, sizeof text, "%g", plain);
    utf8_to_utf16(text, out, 128);
    return V3_OK;
}

v3_result V3_API get_parameter_value_for_string(void* self, v3_param_id id, int16_t* input, double* out) {
    Vst3Plugin* p = self_of(self);
    const Param* prm = p->param_by_id(id);
    if (!prm || !input || !out) return RESULT_INVALID_ARG;
    const std::string text = utf16_to_utf8(input, 128);
    double plain = 0.0;
    if (!p->params_ext->text_to_value || !p->params_ext->text_to_value(p->plugin, id, text.c_str(), &plain))
        return V3_FALSE;
    *out = p->to_normalised(*prm, plain);
    return V3_OK;
}

double V3_API normalised_to_plain(void* self, v3_param_id id, double normalised) {
    Vst3Plugin* p = self_of(self);
    const Param* prm = p->param_by_id(id);
    return prm ? p->to_plain(*prm, normalised) : normalised;
}

double V3_API plain_to_normalised(void* self, v3_param_id id, double plain) {
    Vst3Plugin* p = self_of(self);
    const Param* prm = p->param_by_id(id);
    return prm ? p->to_normalised(*prm, plain) : plain;
}

double V3_API get_parameter_normalised(void* self, v3_param_id id) {
    Vst3Plugin* p = self_of(self);
    p->main_tick();
    const Param* prm = p->param_by_id(id);
    return prm ? prm->normalised.load(std::memory_order_relaxed) : 0.0;
}

// The host shows a value (automation, its own editor). While the plug-in is
// processing, the host's process call brings the value to it, and nothing is
// forwarded (a display update must never overtake automation). Otherwise an
// inactive plug-in takes it now through a flush on this thread, an active one
// at the start of its next process call.
v3_result V3_API set_parameter_normalised(void* self, v3_param_id id, double normalised) {
    Vst3Plugin* p = self_of(self);
    Param* prm = const_cast<Param*>(p->param_by_id(id));
    if (!prm || !std::isfinite(normalised)) return RESULT_INVALID_ARG;
    normalised = std::clamp(normalised, 0.0, 1.0);
    prm->normalised.store(normalised, std::memory_order_relaxed);
    if (p->processing.load() || !p->params_ext || !p->params_ext->flush) return V3_OK;
    const double plain = p->to_plain(*prm, normalised);
    if (p->active) {
        p->pending.push({id, plain});
        return V3_OK;
    }
    clap_event_param_value_t e{};
    e.header.size = sizeof e;
    e.header.time = 0;
    e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    e.header.type = CLAP_EVENT_PARAM_VALUE;
    e.param_id = id;
    e.cookie = prm->info.cookie;
    e.note_id = e.port_index = e.channel = e.key = -1;
    e.value = plain;
    const clap_input_events_t in{&e, [](const clap_input_events_t*) -> uint32_t { return 1; },
                                 [](const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
                                     return i == 0 ? &static_cast<const clap_event_param_value_t*>(l->ctx)->header
                                                   : nullptr;
                                 }};
    // Whatever the plug-in answers belongs to this change: nothing goes back.
    const clap_output_events_t out{nullptr,
                                   [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
    p->params_ext->flush(p->plugin, &in, &out);
    // The value the plug-in took (clamped, on its step) is what the host reads back.
    double taken = 0.0;
    if (p->params_ext->get_value(p->plugin, id, &taken))
        prm->normalised.store(p->to_normalised(*prm, taken), std::memory_order_relaxed);
    return V3_OK;
}

v3_result V3_API set_component_handler(void* self, v3_component_handler** handler) {
    Vst3Plugin* p = self_of(self);
    if (handler == p->handler) return V3_OK;
    if (p->handler2) release(p->handler2);
    if (p->handler) release(p->handler);
    p->handler = handler;
    p->handler2 = nullptr;
    if (handler) {
        vtbl_of<v3_funknown>(handler).ref(handler);
        void* h2 = nullptr;
        if (vst3::query(handler, v3_component_handler2_iid, &h2) == V3_OK && h2)
            p->handler2 = static_cast<v3_component_handler2**>(h2);
    }
    return V3_OK;
}

v3_plugin_view** V3_API create_view_fn(void* self, const char* name) { return create_view(*self_of(self), name); }

}  // namespace

const ControllerVtbl controller_vtbl{
    {query, ref, unref},
    {initialize, terminate},
    {set_component_state, set_state, get_state, get_parameter_count, get_parameter_info,
     get_parameter_string_for_value, get_parameter_value_for_string, normalised_to_plain, plain_to_normalised,
     get_parameter_normalised, set_parameter_normalised, set_component_handler, create_view_fn},
};

}  // namespace solka::vst3
