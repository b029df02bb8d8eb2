// IComponent: buses, activation and the state blob; IConnectionPoint and
// IProcessContextRequirements, which a combined object answers trivially.
#include <algorithm>

#include "vst3/plugin.h"

namespace solka::vst3 {
namespace {

// Valid only for a pointer to the component face. The connection and context faces have their own
// variants below, each naming its own vtable type.
Vst3Plugin* self_of(void* self) { return owner_of<ComponentVtbl, Vst3Plugin>(self); }

// Queries and reference counts go to the shared object, so the host may take a reference through
// one face and drop it through another.
v3_result V3_API query(void* self, const v3_tuid iid, void** obj) { return plugin_query(self_of(self), iid, obj); }
uint32_t V3_API ref(void* self) { return plugin_ref(self_of(self)); }
uint32_t V3_API unref(void* self) { return plugin_unref(self_of(self)); }

// The controller face forwards to the same two functions, so a host that initializes component and
// controller separately reaches one object twice.
v3_result V3_API initialize(void* self, v3_funknown** context) { return plugin_initialize(self_of(self), context); }
v3_result V3_API terminate(void* self) { return plugin_terminate(self_of(self)); }

v3_result V3_API get_controller_class_id(void*, v3_tuid class_id) {
    if (class_id) std::memset(class_id, 0, sizeof(v3_tuid));
    return V3_FALSE;  // the component is its own controller
}

v3_result V3_API set_io_mode(void*, int32_t) { return V3_OK; }

// Returns the live list, which activate_bus writes through. Media other than audio gives null, so
// such buses are counted as 0 and rejected as invalid arguments elsewhere.
std::vector<Bus>* buses(Vst3Plugin* p, int32_t media, int32_t dir) {
    if (media != V3_AUDIO) return nullptr;
    return dir == V3_INPUT ? &p->inputs : dir == V3_OUTPUT ? &p->outputs : nullptr;
}

int32_t V3_API get_bus_count(void* self, int32_t media, int32_t dir) {
    const auto* list = buses(self_of(self), media, dir);
    return list ? static_cast<int32_t>(list->size()) : 0;
}

v3_result V3_API get_bus_info(void* self, int32_t media, int32_t dir, int32_t idx, v3_bus_info* info) {
    const auto* list = buses(self_of(self), media, dir);
    // The sign is tested before the cast, since a negative index would turn into a huge size_t.
    if (!list || !info || idx < 0 || static_cast<size_t>(idx) >= list->size()) return RESULT_INVALID_ARG;
    const Bus& b = (*list)[idx];
    *info = {};
    info->media_type = V3_AUDIO;
    info->direction = dir;
    info->channel_count = static_cast<int32_t>(b.channels);
    utf8_to_utf16(b.name, info->bus_name, 128);
    info->bus_type = b.main ? V3_MAIN : V3_AUX;
    // Auxiliary buses are not flagged as active by default; the host switches them on through
    // activate_bus.
    info->flags = b.main ? V3_DEFAULT_ACTIVE : 0;
    return V3_OK;
}

v3_result V3_API get_routing_info(void*, v3_routing_info*, v3_routing_info*) { return V3_FALSE; }

// Only records the flag. The plug-in is not called and no buffer changes size, because set_active
// counts the channels of inactive buses too.
v3_result V3_API activate_bus(void* self, int32_t media, int32_t dir, int32_t idx, v3_bool state) {
    Vst3Plugin* p = self_of(self);
    auto* list = buses(p, media, dir);
    if (!list || idx < 0 || static_cast<size_t>(idx) >= list->size()) return RESULT_INVALID_ARG;
    (*list)[idx].active = state != 0;
    return V3_OK;
}

v3_result V3_API set_active(void* self, v3_bool state) {
    Vst3Plugin* p = self_of(self);
    if (!p->plugin) return RESULT_NOT_INITIALIZED;
    if (state) {
        // A repeated activation changes nothing: a new block size or sample rate takes effect here
        // only after a deactivation.
        if (p->active) return V3_OK;
        // Everything the audio thread touches is sized here.
        uint32_t channels_in = 0, channels_out = 0;
        for (const Bus& b : p->inputs) channels_in += b.channels;
        for (const Bus& b : p->outputs) channels_out += b.channels;
        // The silent buffer covers whichever side has more channels. With 2 inputs, 4 outputs and
        // blocks of 512, zeros and discard hold 2048 samples each and in_copy 1024. The minimum of
        // one channel keeps the buffers from being empty when a side has no buses.
        const uint32_t widest = std::max<uint32_t>(1, std::max(channels_in, channels_out));
        p->zeros.assign(static_cast<size_t>(p->max_block) * widest, 0.0f);
        p->discard.assign(static_cast<size_t>(p->max_block) * std::max<uint32_t>(1, channels_out), 0.0f);
        p->in_copy.assign(static_cast<size_t>(p->max_block) * std::max<uint32_t>(1, channels_in), 0.0f);
        p->in_ptrs.assign(std::max<uint32_t>(1, channels_in), nullptr);
        p->out_ptrs.assign(std::max<uint32_t>(1, channels_out), nullptr);
        p->in_bufs.assign(p->inputs.size(), clap_audio_buffer_t{});
        p->out_bufs.assign(p->outputs.size(), clap_audio_buffer_t{});
        p->in_events.assign(4096, clap_event_param_value_t{});
        // The render mode is set before activate, so the plug-in already knows it when it prepares
        // itself.
        if (p->render_ext) p->render_ext->set(p->plugin, p->process_mode == V3_OFFLINE ? CLAP_RENDER_OFFLINE
                                                                                       : CLAP_RENDER_REALTIME);
        // Blocks may be from 1 to max_block frames long. If the plug-in refuses, active stays
        // false and a later call tries again from the start.
        if (!p->plugin->activate(p->plugin, p->sample_rate, 1, p->max_block)) return V3_FALSE;
        p->active = true;
        p->steady_time = 0;
        // Clears requests raised before or during activation, since the latency is refreshed right
        // after. The order matters: clearing after the refresh could lose a request raised by it.
        p->latency_changed = false;
        p->refresh_latency(true);
    } else {
        if (!p->active) return V3_OK;
        // A host may deactivate without ending processing first, but CLAP wants stop_processing
        // before deactivate and on the audio thread. The scope makes the plug-in's thread check
        // answer accordingly; it closes before deactivate, which belongs to the main thread.
        if (p->processing.load()) {
            AudioScope scope;
            p->plugin->stop_processing(p->plugin);
            p->processing = false;
        }
        p->plugin->deactivate(p->plugin);
        p->active = false;
        // set_parameter_normalised queues values while the plug-in is active but not processing.
        // Clearing active first means this runs on a plug-in that is already deactivated.
        p->flush_pending();  // values set since the last block still reach the plug-in
    }
    p->main_tick();
    return V3_OK;
}

// A state written by the plug-in itself is the whole component state; the
// edit controller keeps none of its own, so the two cannot disagree.
v3_result V3_API set_state(void* self, v3_bstream** stream) {
    Vst3Plugin* p = self_of(self);
    if (!p->plugin || !p->state_ext || !stream) return V3_FALSE;
    std::vector<uint8_t> blob;
    if (!read_stream(stream, blob)) return V3_FALSE;  // nothing is loaded from half a stream
    if (!p->load_blob(blob)) return V3_FALSE;
    // Host callbacks such as request_callback only set a flag on the object, so the tick comes
    // after the load, when flags raised during it are already set.
    p->main_tick();
    return V3_OK;
}

v3_result V3_API get_state(void* self, v3_bstream** stream) {
    Vst3Plugin* p = self_of(self);
    if (!p->plugin || !p->state_ext || !stream) return V3_FALSE;
    std::vector<uint8_t> blob;
    if (!p->save_blob(blob)) return V3_FALSE;
    if (!write_stream(stream, blob)) return V3_FALSE;
    // Kept so that set_component_state can recognise this same blob and skip loading it again. It
    // is stored only once the stream has been written in full, so a failed save leaves the
    // previous one in place.
    p->last_state = std::move(blob);
    return V3_OK;
}

// The other side's pointer is neither stored nor referenced, so disconnect has nothing to release,
// and notify reports messages as not handled.
v3_result V3_API connect(void*, v3_connection_point** other) { return other ? RESULT_OK : RESULT_INVALID_ARG; }
v3_result V3_API disconnect(void*, v3_connection_point**) { return V3_OK; }
v3_result V3_API notify(void*, v3_message**) { return V3_FALSE; }

Vst3Plugin* conn_self(void* self) { return owner_of<ConnectionVtbl, Vst3Plugin>(self); }
v3_result V3_API conn_query(void* self, const v3_tuid iid, void** obj) { return plugin_query(conn_self(self), iid, obj); }
uint32_t V3_API conn_ref(void* self) { return plugin_ref(conn_self(self)); }
uint32_t V3_API conn_unref(void* self) { return plugin_unref(conn_self(self)); }

// The plug-in reads no transport: it asks for nothing.
uint32_t V3_API get_process_context_requirements(void*) { return 0; }
Vst3Plugin* ctx_self(void* self) { return owner_of<ContextReqVtbl, Vst3Plugin>(self); }
v3_result V3_API ctx_query(void* self, const v3_tuid iid, void** obj) { return plugin_query(ctx_self(self), iid, obj); }
uint32_t V3_API ctx_ref(void* self) { return plugin_ref(ctx_self(self)); }
uint32_t V3_API ctx_unref(void* self) { return plugin_unref(ctx_self(self)); }

}  // namespace

// The entries are matched by position, so their order must follow the interface structs. Swapping
// two functions of the same signature, such as set_state and get_state, would still compile.
const ComponentVtbl component_vtbl{
    {query, ref, unref},
    {initialize, terminate},
    {get_controller_class_id, set_io_mode, get_bus_count, get_bus_info, get_routing_info, activate_bus, set_active,
     set_state, get_state},
};
// These two interfaces do not derive from IPluginBase, so no initialize and terminate pair stands
// between FUnknown and their own functions.
const ConnectionVtbl connection_vtbl{{conn_query, conn_ref, conn_unref}, {connect, disconnect, notify}};
const ContextReqVtbl context_vtbl{{ctx_query, ctx_ref, ctx_unref}, {get_process_context_requirements}};

}  // namespace solka::vst3
