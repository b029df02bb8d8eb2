// IAudioProcessor: arrangements, set-up, and process translated into CLAP
// process calls (buffers, parameter events at their offsets, gestures out).
#include <algorithm>
#include <cmath>

#include "vst3/plugin.h"

namespace solka::vst3 {
namespace {

// Host calls arrive on the processor face, are mapped back to the owning Vst3Plugin and become
// calls on its CLAP plug-in. Bus layouts and the processing set-up are settled while the instance
// is inactive; activation then sizes the scratch that process relies on. Each process call gathers
// pending and host parameter changes into one list sorted by time, then cuts the block into pieces
// of at most max_block frames. For each piece it points the CLAP buffers at host memory or scratch
// and opens a window on the event list, which the plug-in reads through in_size and in_get. What
// the plug-in emits goes through out_push into out_ring, for the main thread to pass on.
Vst3Plugin* self_of(void* self) { return owner_of<ProcessorVtbl, Vst3Plugin>(self); }

v3_result V3_API query(void* self, const v3_tuid iid, void** obj) { return plugin_query(self_of(self), iid, obj); }
uint32_t V3_API ref(void* self) { return plugin_ref(self_of(self)); }
uint32_t V3_API unref(void* self) { return plugin_unref(self_of(self)); }

// Mono and stereo have named speakers; larger counts take the lowest bits, so 6 channels give (1
// << 6) - 1 = 63. Mono cannot use that formula: it would give 1, the left speaker. The cap at 63
// keeps the shift defined, so 63 channels and above share one mask.
v3_speaker_arrangement arrangement_of(uint32_t channels) {
    switch (channels) {
        case 0: return 0;
        case 1: return V3_SPEAKER_M;
        case 2: return V3_SPEAKER_L | V3_SPEAKER_R;
        default: return (uint64_t{1} << std::min<uint32_t>(channels, 63)) - 1;  // the first n speakers
    }
}

// Only the plug-in's own layout is accepted: hosts then fall back to it.
v3_result V3_API set_bus_arrangements(void* self, v3_speaker_arrangement* in, int32_t num_in,
                                      v3_speaker_arrangement* out, int32_t num_out) {
    Vst3Plugin* p = self_of(self);
    if (p->active) return V3_FALSE;
    // Negative counts must be refused before the casts below, which would turn them into huge
    // sizes. A null array is fine when its count is 0.
    if (num_in < 0 || num_out < 0 || (num_in > 0 && !in) || (num_out > 0 && !out)) return RESULT_INVALID_ARG;
    if (static_cast<size_t>(num_in) != p->inputs.size() || static_cast<size_t>(num_out) != p->outputs.size())
        return V3_FALSE;
    for (int32_t i = 0; i < num_in; ++i)
        if (in[i] != arrangement_of(p->inputs[i].channels)) return V3_FALSE;
    for (int32_t i = 0; i < num_out; ++i)
        if (out[i] != arrangement_of(p->outputs[i].channels)) return V3_FALSE;
    return V3_OK;
}

v3_result V3_API get_bus_arrangement(void* self, int32_t dir, int32_t idx, v3_speaker_arrangement* arr) {
    Vst3Plugin* p = self_of(self);
    // A direction that is neither input nor output leaves the list null and is refused with the
    // other bad arguments.
    const auto* list = dir == V3_INPUT ? &p->inputs : dir == V3_OUTPUT ? &p->outputs : nullptr;
    if (!list || !arr || idx < 0 || static_cast<size_t>(idx) >= list->size()) return RESULT_INVALID_ARG;
    *arr = arrangement_of((*list)[idx].channels);
    return V3_OK;
}

v3_result V3_API can_process_sample_size(void*, int32_t size) { return size == V3_SAMPLE_32 ? V3_OK : V3_FALSE; }

// Reads the cached value instead of asking the plug-in, whose latency extension belongs to the
// main thread. The atomic makes this callable from any thread.
uint32_t V3_API get_latency_samples(void* self) { return self_of(self)->latency; }

// All checks come before the first store, so a refused set-up leaves the former one whole.
// Refusing while active also keeps max_block in step with the scratch, which is sized at
// activation and indexed in strides of max_block.
v3_result V3_API setup_processing(void* self, v3_process_setup* setup) {
    Vst3Plugin* p = self_of(self);
    if (!setup) return RESULT_INVALID_ARG;
    if (p->active) return V3_FALSE;  // VST3 sets up only while inactive
    if (setup->symbolic_sample_size != V3_SAMPLE_32) return V3_FALSE;
    // The negated comparison also catches NaN, for which every ordering test is false; isfinite
    // then catches infinity.
    if (!(setup->sample_rate > 0.0) || !std::isfinite(setup->sample_rate)) return RESULT_INVALID_ARG;
    p->sample_rate = setup->sample_rate;
    // A host that announces no block size still gets blocks of some size:
    // longer ones are cut into pieces of this length.
    p->max_block = setup->max_block_size > 0 ? static_cast<uint32_t>(setup->max_block_size) : 1024;
    p->process_mode = setup->process_mode;
    p->sample_size = setup->symbolic_sample_size;
    return V3_OK;
}

// Repeated calls with the same state do nothing, and a start that process already made on its own
// is not made twice. Stopping an inactive instance succeeds, since there is nothing to stop.
v3_result V3_API set_processing(void* self, v3_bool state) {
    Vst3Plugin* p = self_of(self);
    if (!p->active) return state ? RESULT_NOT_INITIALIZED : RESULT_OK;
    // CLAP allows start_processing, stop_processing and reset on the audio thread only, so the
    // scope must be open before any of them is called.
    AudioScope scope;
    if (state && !p->processing.load()) {
        if (!p->plugin->start_processing(p->plugin)) return V3_FALSE;
        p->processing = true;
    } else if (!state && p->processing.load()) {
        p->plugin->stop_processing(p->plugin);
        p->processing = false;
        p->plugin->reset(p->plugin);  // a host resumes with a clean slate
    }
    return V3_OK;
}

// The host's parameter changes as CLAP events, ordered by offset. Offsets are
// clamped into the block. Never allocates: the list was sized at activation
// and further points are dropped, except each queue's last value, which
// overwrites the final slot.
void push_event(Vst3Plugin& p, const Param& param, uint32_t time, double plain) {
    // There is no bounds check here: the caller must have made sure that in_event_count is below
    // the list's size.
    clap_event_param_value_t& e = p.in_events[p.in_event_count++];
    e = {};
    e.header.size = sizeof e;
    e.header.time = time;
    e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    e.header.type = CLAP_EVENT_PARAM_VALUE;
    e.param_id = param.info.id;
    e.cookie = param.info.cookie;
    // In CLAP, -1 is a wildcard for note, port, channel and key, so the value applies to the
    // parameter as a whole and not to one voice.
    e.note_id = -1;
    e.port_index = -1;
    e.channel = -1;
    e.key = -1;
    e.value = plain;
}

void collect_param_changes(Vst3Plugin& p, v3_param_changes** changes, int32_t frames) {
    p.in_event_count = 0;
    const uint32_t cap = static_cast<uint32_t>(p.in_events.size());
    // Values set on the controller before processing began come first.
    PendingValue pv;
    // The ring is drained even when values no longer fit, so none lingers into a later block.
    // Stopping at half the list leaves the other half for the host's own changes.
    while (p.pending.pop(pv))
        if (const Param* param = p.param_by_id(pv.id); param && p.in_event_count < cap / 2)
            push_event(p, *param, 0, pv.plain);
    if (!changes) return;
    const ParamChangesVtbl& c = vtbl_of<ParamChangesVtbl>(changes);
    const int32_t nq = c.c.get_param_count(changes);
    // Offsets run from 0 to frames - 1; in a flush with no frames each of them becomes 0. An event
    // at or past the block's end would fall in no piece and never reach the plug-in.
    const int32_t last_offset = frames > 0 ? frames - 1 : 0;
    for (int32_t q = 0; q < nq; ++q) {
        v3_param_value_queue** queue = c.c.get_param_data(changes, q);
        if (!queue) continue;
        const ParamQueueVtbl& qv = vtbl_of<ParamQueueVtbl>(queue);
        const v3_param_id id = qv.q.get_param_id(queue);
        // The look-up returns a const pointer, but the cached value is stored through it below.
        // The cast is sound because the params vector itself is not const.
        Param* param = const_cast<Param*>(p.param_by_id(id));
        if (!param) continue;
        const int32_t points = qv.q.get_point_count(queue);
        for (int32_t k = 0; k < points; ++k) {
            int32_t offset = 0;
            double value = 0.0;
            if (qv.q.get_point(queue, k, &offset, &value) != V3_OK) continue;
            const bool last = k == points - 1;
            if (p.in_event_count >= cap && !last) continue;
            if (p.in_event_count >= cap) --p.in_event_count;  // the last value overwrites the final slot
            push_event(p, *param, static_cast<uint32_t>(std::clamp(offset, 0, last_offset)), p.to_plain(*param, value));
            // The cache keeps the value the parameter has at the end of the block. Relaxed order
            // is enough, as no other data is published along with this number.
            if (last) param->normalised.store(std::clamp(value, 0.0, 1.0), std::memory_order_relaxed);
        }
    }
    // Insertion sort: stable, in place, and the lists are short and mostly ordered.
    for (uint32_t i = 1; i < p.in_event_count; ++i) {
        const clap_event_param_value_t e = p.in_events[i];
        uint32_t j = i;
        // The strict comparison leaves equal times in order, so a pending value at 0 stays ahead
        // of the host's point at 0 and the host's value takes effect last. For times 3, 250, 130,
        // the 250 moves up one slot and 130 lands between.
        while (j > 0 && p.in_events[j - 1].header.time > e.header.time) {
            p.in_events[j] = p.in_events[j - 1];
            --j;
        }
        p.in_events[j] = e;
    }
}

// The plug-in sees just the window of the present piece, as if it were the whole list.
uint32_t CLAP_ABI in_size(const clap_input_events_t* list) {
    const auto* p = static_cast<const Vst3Plugin*>(list->ctx);
    return p->in_event_end - p->in_event_first;
}

const clap_event_header_t* CLAP_ABI in_get(const clap_input_events_t* list, uint32_t index) {
    const auto* p = static_cast<const Vst3Plugin*>(list->ctx);
    // The index counts from the window's start. The returned pointer goes straight into in_events,
    // which is not resized during processing.
    const uint32_t i = p->in_event_first + index;
    return i < p->in_event_end ? &p->in_events[i].header : nullptr;
}

bool CLAP_ABI out_push(const clap_output_events_t* list, const clap_event_header_t* e) {
    auto* p = static_cast<Vst3Plugin*>(list->ctx);
    // Returning true for an ignored event matters: false would tell the plug-in that the queue had
    // no room. A full out_ring does return false.
    if (!e || e->space_id != CLAP_CORE_EVENT_SPACE_ID) return true;
    // The size is checked before the cast, so a record shorter than its type claims is never read
    // past its end.
    if (e->type == CLAP_EVENT_PARAM_VALUE && e->size >= sizeof(clap_event_param_value_t)) {
        const auto* v = reinterpret_cast<const clap_event_param_value_t*>(e);
        return p->out_ring.push({CLAP_EVENT_PARAM_VALUE, v->param_id, v->value});
    }
    if ((e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e->type == CLAP_EVENT_PARAM_GESTURE_END) &&
        e->size >= sizeof(clap_event_param_gesture_t)) {
        const auto* g = reinterpret_cast<const clap_event_param_gesture_t*>(e);
        return p->out_ring.push({e->type, g->param_id, 0.0});
    }
    return true;  // other events have no VST3 counterpart here
}

void silence_outputs(v3_process_data* d) {
    // process calls this before its own check of the sample size, so the test has to be made here
    // too: the buffers are read as 32-bit floats.
    if (!d || !d->outputs || d->nframes <= 0 || d->symbolic_sample_size != V3_SAMPLE_32) return;
    for (int32_t b = 0; b < d->num_output_buses; ++b) {
        v3_audio_bus_buffers& bus = d->outputs[b];
        if (!bus.channel_buffers_32) continue;
        for (int32_t c = 0; c < bus.num_channels; ++c)
            if (bus.channel_buffers_32[c]) std::fill_n(bus.channel_buffers_32[c], d->nframes, 0.0f);
        // One bit per silent channel: 2 channels give (1 << 2) - 1 = 3. Shifting a 64-bit value by
        // 64 is undefined, hence the separate case.
        bus.channel_silence_bitset = bus.num_channels >= 64 ? ~uint64_t{0} : (uint64_t{1} << bus.num_channels) - 1;
    }
}

// Never allocates: every buffer and list was sized at activation.
v3_result V3_API process(void* self, v3_process_data* d) {
    Vst3Plugin* p = self_of(self);
    if (!d) return RESULT_INVALID_ARG;
    if (!p->active) {
        silence_outputs(d);
        return RESULT_NOT_INITIALIZED;
    }
    if (d->symbolic_sample_size != V3_SAMPLE_32) return RESULT_INVALID_ARG;
    AudioScope scope;
    if (!p->processing.load()) {
        // Hosts that never call setProcessing still get processing started.
        if (!p->plugin->start_processing(p->plugin)) {
            silence_outputs(d);
            return V3_OK;
        }
        p->processing = true;
    }
    const int32_t frames = d->nframes > 0 ? d->nframes : 0;
    collect_param_changes(*p, d->input_params, frames);
    // Both lists live on the stack and carry the instance as their context, so they are valid for
    // this call only.
    const clap_input_events_t in_events{p, in_size, in_get};
    const clap_output_events_t out_events{p, out_push};

    const bool has_outputs = d->outputs && d->num_output_buses > 0;
    if (frames == 0 || !has_outputs) {
        // A flush: parameters only, no audio.
        p->in_event_first = 0;
        p->in_event_end = p->in_event_count;
        if (p->params_ext && p->params_ext->flush) p->params_ext->flush(p->plugin, &in_events, &out_events);
        return V3_OK;
    }

    const uint32_t block = p->max_block;
    p->in_event_first = 0;
    // With 300 frames and a block of 128 the pieces start at 0, 128 and 256 and hold 128, 128 and
    // 44 frames.
    for (uint32_t offset = 0; offset < static_cast<uint32_t>(frames); offset += block) {
        const uint32_t n = std::min<uint32_t>(block, static_cast<uint32_t>(frames) - offset);

        // Outputs: the host's channels, or the sink where it gave none.
        size_t oc = 0;
        for (size_t b = 0; b < p->outputs.size(); ++b) {
            const Bus& bus = p->outputs[b];
            const bool given = static_cast<int32_t>(b) < d->num_output_buses && d->outputs[b].channel_buffers_32;
            clap_audio_buffer_t& cb = p->out_bufs[b];
            cb = {};
            // All buses share one flat pointer array, each taking a consecutive run: with buses of
            // 2 and 1 channels, the second starts at index 2.
            cb.data32 = &p->out_ptrs[oc];
            cb.channel_count = bus.channels;
            for (uint32_t c = 0; c < bus.channels; ++c, ++oc) {
                float* host = given && static_cast<int32_t>(c) < d->outputs[b].num_channels
                                  ? d->outputs[b].channel_buffers_32[c]
                                  : nullptr;
                // Each channel has its own stretch of block samples in the sink, so two absent
                // channels never write to the same memory.
                p->out_ptrs[oc] = host ? host + offset : &p->discard[oc * block];
            }
        }
        // Inputs: the host's channels where the bus is on and given, silence
        // otherwise; a channel that is also an output is copied first unless
        // the plug-in works in place.
        size_t ic = 0;
        for (size_t b = 0; b < p->inputs.size(); ++b) {
            const Bus& bus = p->inputs[b];
            const bool given = bus.active && static_cast<int32_t>(b) < d->num_input_buses && d->inputs &&
                               d->inputs[b].channel_buffers_32;
            clap_audio_buffer_t& cb = p->in_bufs[b];
            cb = {};
            cb.data32 = &p->in_ptrs[ic];
            cb.channel_count = bus.channels;
            for (uint32_t c = 0; c < bus.channels; ++c, ++ic) {
                float* host = given && static_cast<int32_t>(c) < d->inputs[b].num_channels
                                  ? d->inputs[b].channel_buffers_32[c]
                                  : nullptr;
                if (!host) {
                    float* z = &p->zeros[ic * block];
                    // Cleared on each use, so the input is silent whatever the scratch held
                    // before.
                    std::fill_n(z, n, 0.0f);
                    p->in_ptrs[ic] = z;
                    continue;
                }
                float* src = host + offset;
                bool aliased = false;
                // This needs the outputs' pointers for the same piece, which is why they are set
                // up before the inputs; oc is by now the total number of output channels. The
                // whole list is searched because a host may reuse an input buffer for a different
                // output channel.
                for (size_t k = 0; k < oc; ++k) aliased = aliased || p->out_ptrs[k] == src;
                if (aliased && !bus.in_place) {
                    float* copy = &p->in_copy[ic * block];
                    std::copy_n(src, n, copy);
                    src = copy;
                }
                p->in_ptrs[ic] = src;
            }
        }

        // The events of this piece, their times made relative to it.
        uint32_t end = p->in_event_first;
        // Each event is shifted once, as the next window starts where this one ends; those further
        // on keep their times within the whole block. With pieces of 128, an event at 250 falls in
        // the second and gets time 122.
        while (end < p->in_event_count && p->in_events[end].header.time < offset + n) {
            p->in_events[end].header.time -= offset;
            ++end;
        }
        p->in_event_end = end;

        clap_process_t proc{};
        proc.steady_time = p->steady_time;
        proc.frames_count = n;
        // A null transport tells a CLAP plug-in that the host is free running.
        proc.transport = nullptr;
        proc.audio_inputs = p->in_bufs.data();
        proc.audio_outputs = p->out_bufs.data();
        proc.audio_inputs_count = static_cast<uint32_t>(p->in_bufs.size());
        proc.audio_outputs_count = static_cast<uint32_t>(p->out_bufs.size());
        proc.in_events = &in_events;
        proc.out_events = &out_events;
        const clap_process_status status = p->plugin->process(p->plugin, &proc);
        // CLAP expects the steady time to advance by at least the frames processed, so it moves on
        // after each piece, not once per host block.
        p->steady_time += n;
        p->in_event_first = end;
        // An error ends the whole call: the silence also covers pieces already rendered, and the
        // remaining ones are not processed.
        if (status == CLAP_PROCESS_ERROR) {
            silence_outputs(d);
            return V3_OK;  // the host hears silence, not garbage
        }
    }
    // Clears any silence bits still set in the host's struct, which could make it skip channels
    // that now carry sound.
    for (int32_t b = 0; b < d->num_output_buses; ++b) d->outputs[b].channel_silence_bitset = 0;
    return V3_OK;
}

uint32_t V3_API get_tail_samples(void* self) {
    Vst3Plugin* p = self_of(self);
    if (!p->tail_ext || !p->plugin) return 0;
    const uint32_t t = p->tail_ext->get(p->plugin);
    // CLAP treats anything from INT32_MAX up as endless, while VST3 has the single value
    // UINT32_MAX for it. A finite tail such as 48000 passes unchanged.
    return t >= static_cast<uint32_t>(INT32_MAX) ? UINT32_MAX : t;  // UINT32_MAX: an endless tail
}

}  // namespace

// Hosts call these by position, so the entries must keep the order of the interface: the three
// FUnknown calls first, then the processor's own.
const ProcessorVtbl processor_vtbl{
    {query, ref, unref},
    {set_bus_arrangements, get_bus_arrangement, can_process_sample_size, get_latency_samples, setup_processing,
     set_processing, process, get_tail_samples},
};

}  // namespace solka::vst3
