// The combined object's lifetime, its FUnknown, the CLAP plug-in behind it,
// the bus and parameter tables and the main-thread work the plug-in asks for.
#include "vst3/plugin.h"

#include <algorithm>
#include <cmath>

#include "vst3/view.h"

namespace solka::vst3 {
namespace {
// Runs one CLAP plug-in behind a reference-counted VST3 object. `create_plugin` starts it, looks
// up its extensions and fills the bus and parameter tables; `destroy_plugin` winds it down step by
// step. Parameter values cross in two queues: `pending` holds those bound for the plug-in, and
// `out_ring` holds its own changes and gestures until `deliver_out_events` passes them to the
// host's handler. `main_tick` carries out requests left in atomic flags, off the audio thread.
// This per-thread flag tells whether the current thread is acting as the audio thread.
thread_local bool audio_scope = false;
}  // namespace

// The former value is kept so that scopes can nest: when an inner one ends, the outer one still
// counts as audio.
AudioScope::AudioScope() : previous(audio_scope) { audio_scope = true; }
AudioScope::~AudioScope() { audio_scope = previous; }
bool in_audio_scope() { return audio_scope; }

// Each interface gets its own face with its own table, all owned by this object, so a call through
// whichever pointer the host holds arrives here. There is no CLAP plug-in until `create_plugin`.
Vst3Plugin::Vst3Plugin(Module& m, const ClassEntry& c) : module(m), cls(c) {
    component_face = {&component_vtbl, this};
    processor_face = {&processor_vtbl, this};
    controller_face = {&controller_vtbl, this};
    connection_face = {&connection_vtbl, this};
    context_face = {&context_vtbl, this};
}

Vst3Plugin::~Vst3Plugin() {
    // The plug-in goes before the handlers, so a call it makes to the host while shutting down
    // still finds them valid.
    destroy_plugin();
    if (handler2) release(handler2);
    if (handler) release(handler);
}

// On failure `plugin` is null again, and the caller just drops the object.
bool Vst3Plugin::create_plugin() {
    const clap_plugin_factory_t* f = module.clap_factory();
    if (!f || !f->create_plugin) return false;
    // The plug-in keeps the address of `clap_host` for its whole life, so the struct must be
    // filled in first and lives in this object.
    init_clap_host(*this);
    plugin = f->create_plugin(f, &clap_host, cls.clap_id.c_str());
    if (!plugin) return false;
    if (!plugin->init(plugin)) {
        // CLAP wants a plug-in destroyed even when its init fails. Clearing the pointer keeps the
        // destructor from doing it again.
        plugin->destroy(plugin);
        plugin = nullptr;
        return false;
    }
    // Asked for after init, as CLAP requires. An extension the plug-in lacks stays null, so its
    // users test the pointer first.
    const auto ext = [&](const char* id) { return plugin->get_extension(plugin, id); };
    params_ext = static_cast<const clap_plugin_params_t*>(ext(CLAP_EXT_PARAMS));
    state_ext = static_cast<const clap_plugin_state_t*>(ext(CLAP_EXT_STATE));
    latency_ext = static_cast<const clap_plugin_latency_t*>(ext(CLAP_EXT_LATENCY));
    ports_ext = static_cast<const clap_plugin_audio_ports_t*>(ext(CLAP_EXT_AUDIO_PORTS));
    render_ext = static_cast<const clap_plugin_render_t*>(ext(CLAP_EXT_RENDER));
    tail_ext = static_cast<const clap_plugin_tail_t*>(ext(CLAP_EXT_TAIL));
    gui_ext = static_cast<const clap_plugin_gui_t*>(ext(CLAP_EXT_GUI));
    timer_ext = static_cast<const clap_plugin_timer_support_t*>(ext(CLAP_EXT_TIMER_SUPPORT));
    fd_ext = static_cast<const clap_plugin_posix_fd_support_t*>(ext(CLAP_EXT_POSIX_FD_SUPPORT));
    scan_ports();
    scan_params();
    latency = latency_ext ? latency_ext->get(plugin) : 0;
    return true;
}

void Vst3Plugin::destroy_plugin() {
    // Makes a second call harmless, such as the destructor's after an earlier tear-down.
    if (!plugin) return;
    // The view is told while the plug-in still exists.
    if (view) view_plugin_gone(*view);
    if (processing.load()) {
        // CLAP expects `stop_processing` on the audio thread, so this thread takes that role for
        // the call. It must come before deactivate, and deactivate before destroy.
        AudioScope scope;
        plugin->stop_processing(plugin);
        processing = false;
    }
    if (active) plugin->deactivate(plugin);
    active = false;
    loop_detach();
    plugin->destroy(plugin);
    plugin = nullptr;
}

void Vst3Plugin::scan_ports() {
    inputs.clear();
    outputs.clear();
    if (!ports_ext) return;
    for (bool is_input : {true, false}) {
        auto& list = is_input ? inputs : outputs;
        const uint32_t n = ports_ext->count(plugin, is_input);
        for (uint32_t i = 0; i < n; ++i) {
            clap_audio_port_info_t info{};
            // A port that can't be read is left out, so a position in the list may be lower than
            // the CLAP port index.
            if (!ports_ext->get(plugin, i, is_input, &info)) continue;
            Bus b;
            b.port_id = info.id;
            b.channels = info.channel_count;
            b.main = (info.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0;
            b.active = b.main;  // side chains wait for the host to switch them on
            b.in_place = info.in_place_pair != CLAP_INVALID_ID;
            b.name = info.name;
            list.push_back(std::move(b));
        }
    }
}

void Vst3Plugin::scan_params() {
    const uint32_t n = params_ext ? params_ext->count(plugin) : 0;
    // `Param` holds an atomic and can't be moved, so a vector of them can't grow or shrink. The
    // table is first made at full size and then copied into one of the exact size.
    std::vector<Param> fresh(n);
    std::vector<std::pair<clap_id, uint32_t>> index;
    uint32_t used = 0;
    for (uint32_t i = 0; i < n; ++i) {
        Param& p = fresh[used];
        // A failed read doesn't advance `used`, so the next parameter takes the slot: with five
        // parameters of which the third fails, slot 2 gets the fourth and `used` ends at 4.
        if (!params_ext->get_info(plugin, i, &p.info)) continue;
        const double range = p.info.max_value - p.info.min_value;
        // Counts the steps between values, not the values: a range of 0 to 3 gives 3 steps and
        // four values. Zero marks a continuous parameter.
        p.steps = (p.info.flags & CLAP_PARAM_IS_STEPPED) && range > 0 ? static_cast<uint32_t>(std::lround(range)) : 0;
        index.emplace_back(p.info.id, used);
        ++used;
    }
    std::vector<Param> kept(used);
    for (uint32_t i = 0; i < used; ++i) {
        kept[i].info = fresh[i].info;
        kept[i].steps = fresh[i].steps;
    }
    // `param_by_id` does a binary search, so the index must be sorted by identifier. The table
    // itself keeps the plug-in's order.
    std::sort(index.begin(), index.end());
    params.swap(kept);
    param_index.swap(index);
    // The new entries hold no current values yet.
    refresh_param_cache();
}

void Vst3Plugin::refresh_param_cache() {
    for (Param& p : params) {
        // Stays in force if the plug-in doesn't supply a value.
        double v = p.info.default_value;
        if (params_ext) params_ext->get_value(plugin, p.info.id, &v);
        // Relaxed is enough, as each value stands alone and no other data is published with it.
        p.normalised.store(to_normalised(p, v), std::memory_order_relaxed);
    }
}

const Param* Vst3Plugin::param_by_id(clap_id id) const {
    // Pairing the identifier with position 0 gives the smallest possible key for it, so the search
    // lands on its entry if there is one. The pointer returned is good until `scan_params` next
    // swaps the table.
    const auto it = std::lower_bound(param_index.begin(), param_index.end(), std::make_pair(id, uint32_t{0}));
    return it != param_index.end() && it->first == id ? &params[it->second] : nullptr;
}

double Vst3Plugin::to_plain(const Param& p, double normalised) const {
    if (!(normalised >= 0.0)) normalised = 0.0;  // NaN too
    if (normalised > 1.0) normalised = 1.0;
    const double lo = p.info.min_value, hi = p.info.max_value;
    // Splits 0 to 1 into equal parts, one per value. With 3 steps from 0, 0.5 gives floor(2.0) =
    // 2, while 1.0 gives floor(4.0) = 4, which the minimum brings back to 3.
    if (p.steps > 0) return lo + std::min<double>(p.steps, std::floor(normalised * (p.steps + 1)));
    // Linear: 0.25 in a range of -60 to 0 gives -45.
    return lo + normalised * (hi - lo);
}

double Vst3Plugin::to_normalised(const Param& p, double plain) const {
    const double lo = p.info.min_value, hi = p.info.max_value;
    // Catches an empty range, which would divide by zero, and a NaN or infinite value.
    if (!(hi > lo) || !std::isfinite(plain)) return 0.0;
    // Stepped values survive the round trip: 2 in a range of 0 to 3 becomes 0.667, and `to_plain`
    // takes floor(2.667) = 2.
    const double n = (plain - lo) / (hi - lo);
    return n < 0.0 ? 0.0 : n > 1.0 ? 1.0 : n;
}

void Vst3Plugin::restart(int32_t flags) {
    // Without a handler the notice is dropped, not kept for later.
    if (handler) vtbl_of<HandlerVtbl>(handler).h.restart_component(handler, flags);
}

void Vst3Plugin::refresh_latency(bool tell_host) {
    if (!latency_ext || !plugin) return;
    const uint32_t now = latency_ext->get(plugin);
    if (now == latency) return;
    // Stored before the host is told, since it may ask for the latency from within the restart
    // call.
    latency = now;
    if (tell_host) restart(V3_RESTART_LATENCY_CHANGED);
}

void Vst3Plugin::flush_params_now() {
    // CLAP forbids a flush alongside process, which carries parameter events itself.
    if (!params_ext || !params_ext->flush || processing.load()) return;
    // Nothing is sent in: this flush just collects what the plug-in has to report.
    static const clap_input_events_t no_events{
        nullptr, [](const clap_input_events_t*) -> uint32_t { return 0; },
        [](const clap_input_events_t*, uint32_t) -> const clap_event_header_t* { return nullptr; }};
    // Queues values and gestures for `deliver_out_events`; other events are accepted and ignored.
    // The result of the push goes back to the plug-in, so it learns when an event was not taken.
    clap_output_events_t out{this, [](const clap_output_events_t* list, const clap_event_header_t* e) -> bool {
                                 auto* self = static_cast<Vst3Plugin*>(list->ctx);
                                 if (e->space_id != CLAP_CORE_EVENT_SPACE_ID) return true;
                                 if (e->type == CLAP_EVENT_PARAM_VALUE) {
                                     const auto* v = reinterpret_cast<const clap_event_param_value_t*>(e);
                                     return self->out_ring.push({CLAP_EVENT_PARAM_VALUE, v->param_id, v->value});
                                 }
                                 if (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ||
                                     e->type == CLAP_EVENT_PARAM_GESTURE_END) {
                                     const auto* g = reinterpret_cast<const clap_event_param_gesture_t*>(e);
                                     return self->out_ring.push({e->type, g->param_id, 0.0});
                                 }
                                 return true;
                             }};
    if (active) {
        AudioScope scope;  // an active plug-in flushes on the audio thread
        params_ext->flush(plugin, &no_events, &out);
    } else {
        params_ext->flush(plugin, &no_events, &out);
    }
}

void Vst3Plugin::flush_pending() {
    // Values for an active plug-in stay in the queue.
    if (active || !params_ext || !params_ext->flush) return;
    std::vector<clap_event_param_value_t> events;
    PendingValue v;
    // Empties the queue in order; values for identifiers no longer in the table are dropped.
    while (pending.pop(v)) {
        const Param* prm = param_by_id(v.id);
        if (!prm) continue;
        clap_event_param_value_t e{};
        e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        e.param_id = v.id;
        // The plug-in's own pointer from its parameter info, handed back so that it can find the
        // parameter without a search.
        e.cookie = prm->info.cookie;
        // In CLAP -1 matches every note, port, channel and key, so the value applies to the whole
        // plug-in.
        e.note_id = e.port_index = e.channel = e.key = -1;
        e.value = v.plain;
        events.push_back(e);
    }
    if (events.empty()) return;
    // The callbacks hand out pointers into `events`, so the list must be complete before the flush
    // and unchanged during it.
    const clap_input_events_t in{&events, [](const clap_input_events_t* l) -> uint32_t {
                                     return static_cast<uint32_t>(
                                         static_cast<const std::vector<clap_event_param_value_t>*>(l->ctx)->size());
                                 },
                                 [](const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
                                     const auto& ev = *static_cast<const std::vector<clap_event_param_value_t>*>(l->ctx);
                                     return i < ev.size() ? &ev[i].header : nullptr;
                                 }};
    // Output events are discarded; reading the values again after the flush picks up whatever the
    // plug-in changed.
    const clap_output_events_t out{nullptr,
                                   [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
    params_ext->flush(plugin, &in, &out);
    refresh_param_cache();
}

void Vst3Plugin::deliver_out_events() {
    OutEvent e;
    while (out_ring.pop(e)) {
        // The table isn't const, only the look-up is, so the cast is valid.
        Param* p = const_cast<Param*>(param_by_id(e.id));
        if (!p) continue;
        const HandlerVtbl* h = handler ? &vtbl_of<HandlerVtbl>(handler) : nullptr;
        switch (e.type) {
            case CLAP_EVENT_PARAM_GESTURE_BEGIN:
                if (h) h->h.begin_edit(handler, e.id);
                break;
            case CLAP_EVENT_PARAM_GESTURE_END:
                if (h) h->h.end_edit(handler, e.id);
                break;
            case CLAP_EVENT_PARAM_VALUE: {
                const double n = to_normalised(*p, e.value);
                // The cache is updated with or without a handler, and before `perform_edit`, so a
                // host that reads the value back during that call gets the new one.
                p->normalised.store(n, std::memory_order_relaxed);
                if (h) h->h.perform_edit(handler, e.id, n);
                break;
            }
            default:
                break;
        }
    }
}

// Taking `ticking` is the last test, so a call refused earlier never holds it. A call made while a
// tick runs, even from a host callback inside it, returns at once and leaves the flag to its
// holder.
void Vst3Plugin::main_tick() {
    // Any thread but the audio one, and one at a time: hosts call from several.
    if (!plugin || in_audio_scope() || ticking.test_and_set(std::memory_order_acquire)) return;
    // Clears the flag however the function is left; otherwise later ticks would be refused.
    struct Done {
        std::atomic_flag& flag;
        ~Done() { flag.clear(std::memory_order_release); }
    } done{ticking};
    // The request is cleared before the call, so one made during `on_main_thread` is kept for the
    // next tick.
    if (callback_requested.exchange(false)) plugin->on_main_thread(plugin);
    // While processing runs the request stays set, and a later tick picks it up.
    if (flush_requested.load() && !processing.load()) {
        flush_requested = false;
        flush_params_now();
    }
    // Comes after the flush, so the events it queued reach the host in the same tick.
    deliver_out_events();
    if (latency_changed.exchange(false)) refresh_latency(true);
    // Takes the collected flags in one step; those set from now on wait for the next tick.
    if (const uint32_t flags = rescan_flags.exchange(0)) {
        if (flags & CLAP_PARAM_RESCAN_ALL) {
            scan_params();
            restart(V3_RESTART_PARAM_TITLES_CHANGED | V3_RESTART_PARAM_VALUES_CHANGED);
        } else {
            refresh_param_cache();
            restart(flags & CLAP_PARAM_RESCAN_INFO ? V3_RESTART_PARAM_TITLES_CHANGED | V3_RESTART_PARAM_VALUES_CHANGED
                                                   : V3_RESTART_PARAM_VALUES_CHANGED);
        }
    }
}

bool Vst3Plugin::load_blob(const std::vector<uint8_t>& blob) {
    if (!plugin || !state_ext) return false;
    struct Reader {
        const std::vector<uint8_t>* data;
        size_t pos;
    } reader{&blob, 0};
    clap_istream_t in{&reader, [](const clap_istream_t* s, void* buf, uint64_t size) -> int64_t {
                          auto* r = static_cast<Reader*>(s->ctx);
                          // Gives at most what is left, and 0 at the end, which CLAP reads as end
                          // of stream: a blob of 10 bytes read 8 at a time gives 8, 2, 0.
                          const size_t n = std::min<size_t>(size, r->data->size() - r->pos);
                          std::memcpy(buf, r->data->data() + r->pos, n);
                          r->pos += n;
                          return static_cast<int64_t>(n);
                      }};
    if (!state_ext->load(plugin, &in)) return false;
    // Kept only after a successful load; a failed one leaves the previous copy.
    last_state = blob;
    // The load may have changed parameters without sending events, so the values are read again.
    refresh_param_cache();
    return true;
}

bool Vst3Plugin::save_blob(std::vector<uint8_t>& blob) {
    if (!plugin || !state_ext) return false;
    // The old content is gone even if the save then fails.
    blob.clear();
    clap_ostream_t out{&blob, [](const clap_ostream_t* s, const void* buf, uint64_t size) -> int64_t {
                           auto* b = static_cast<std::vector<uint8_t>*>(s->ctx);
                           // An exception must not pass through the plug-in's C call, so running
                           // out of memory becomes -1, CLAP's write error.
                           try {
                               const auto* bytes = static_cast<const uint8_t*>(buf);
                               b->insert(b->end(), bytes, bytes + size);
                           } catch (...) {
                               return -1;
                           }
                           return static_cast<int64_t>(size);
                       }};
    return state_ext->save(plugin, &out);
}

v3_result plugin_initialize(Vst3Plugin* self, v3_funknown** context) {
    // The first context wins, so one already given by the factory is not replaced.
    if (context && !self->host_context) self->host_context = context;
    ++self->initialised;
    return V3_OK;
}

v3_result plugin_terminate(Vst3Plugin* self) {
    // Lowers the count, never below zero. The CLAP plug-in lives on until the last reference goes.
    if (self->initialised > 0) --self->initialised;
    return V3_OK;
}

v3_result plugin_query(Vst3Plugin* self, const v3_tuid iid, void** obj) {
    if (!obj) return RESULT_INVALID_ARG;
    void* face = nullptr;
    // The base interface and the component share one face, so asking for the base interface always
    // gives the same pointer. COM hosts compare that pointer to tell objects apart.
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_plugin_base_iid) || same_iid(iid, v3_component_iid))
        face = &self->component_face;
    else if (same_iid(iid, v3_audio_processor_iid))
        face = &self->processor_face;
    else if (same_iid(iid, v3_edit_controller_iid))
        face = &self->controller_face;
    else if (same_iid(iid, v3_connection_point_iid))
        face = &self->connection_face;
    else if (same_iid(iid, v3_process_context_requirements_iid))
        face = &self->context_face;
    return answer_query(face, obj, self->refs);
}

uint32_t plugin_ref(Vst3Plugin* self) { return ++self->refs; }

uint32_t plugin_unref(Vst3Plugin* self) {
    // The count is shared by the faces, so a reference taken through one keeps the others valid.
    // It is copied first because `self` is gone after the delete.
    const uint32_t left = --self->refs;
    if (left == 0) delete self;
    return left;
}

// Short reads are fine; only a successful read of zero bytes ends the stream. On failure `out` may
// hold the part read so far.
bool read_stream(v3_bstream** stream, std::vector<uint8_t>& out) {
    out.clear();
    if (!stream) return false;
    const StreamVtbl& s = vtbl_of<StreamVtbl>(stream);
    uint8_t chunk[4096];
    for (;;) {
        int32_t got = 0;
        if (s.s.read(stream, chunk, sizeof chunk, &got) != V3_OK) return false;
        // The count comes from the host and sets the end of the copy below, so one outside the
        // buffer must be refused.
        if (got < 0 || got > static_cast<int32_t>(sizeof chunk)) return false;
        if (got == 0) return true;
        out.insert(out.end(), chunk, chunk + got);
        if (out.size() > (size_t{1} << 30)) return false;  // no state of ours is a gigabyte
    }
}

bool write_stream(v3_bstream** stream, const std::vector<uint8_t>& data) {
    if (!stream) return false;
    const StreamVtbl& s = vtbl_of<StreamVtbl>(stream);
    size_t done = 0;
    while (done < data.size()) {
        // Pieces of at most 1 MiB keep the size within the call's 32-bit count: 2.5 MiB goes out
        // as 1, 1 and 0.5. Empty data succeeds without a write.
        const size_t want = std::min<size_t>(data.size() - done, 1u << 20);
        int32_t wrote = 0;
        if (s.s.write(stream, const_cast<uint8_t*>(data.data() + done), static_cast<int32_t>(want), &wrote) != V3_OK)
            return false;
        // A write of zero bytes counts as failure, as the loop would otherwise never end. A short
        // one is fine: the next round goes on from there.
        if (wrote <= 0 || static_cast<size_t>(wrote) > want) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace solka::vst3
