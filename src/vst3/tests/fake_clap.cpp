/*
 * Acts as a small stereo CLAP effect with two parameters and records what its host does to it. The
 * host enters through the entry table, asks it for a factory, and creates instances whose
 * callbacks find their own state through plugin_data. Parameter events reach an instance by
 * process or flush, and both take the same path into the log. The log is shared by the entry and
 * every instance, so a test resets it before the module is entered and reads it afterwards.
 */
#include "fake_clap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clap/ext/audio-ports.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/plugin-factory.h"
#include "plugin/clap_extra.h"

namespace solka::vst3::test {
namespace {

// Has no lock, although process writes to it on whichever thread calls it: a test that processes
// on another thread must join that thread before reading.
FakeLog log_;

// The clap table handed to the host lives inside this object, and its plugin_data points back
// here, so both have one lifetime.
struct Fake {
    clap_plugin_t clap{};
    const clap_host_t* host = nullptr;
    double gain = 0.0, mode = 1.0;
    uint32_t latency = FAKE_LATENCY;
    // Frames processed so far. Neither reset nor activation rewinds it, so logged positions keep
    // growing across activations.
    int64_t pos = 0;
};

Fake* fake(const clap_plugin_t* p) { return static_cast<Fake*>(p->plugin_data); }

// Accepts a null list. Event times count from the start of the block, so adding pos makes them
// absolute: with blocks of 64, time 22 in the third block is logged as 128 + 22 = 150.
void take_events(Fake* f, const clap_input_events_t* in) {
    for (uint32_t i = 0; in && i < in->size(in); ++i) {
        const clap_event_header_t* h = in->get(in, i);
        if (h->type != CLAP_EVENT_PARAM_VALUE) continue;
        const auto* e = reinterpret_cast<const clap_event_param_value_t*>(h);
        (e->param_id == FAKE_GAIN ? f->gain : f->mode) = e->value;
        log_.seen.push_back({f->pos + h->time, e->param_id, e->value});
    }
}

// Each call uses up one request and sends one full gesture, all at time 0. The instance's own gain
// stays as it was; only the host hears of the value.
void send_gesture(const clap_output_events_t* out) {
    if (log_.send_gesture <= 0) return;
    --log_.send_gesture;
    clap_event_param_gesture_t g{};
    g.header = {sizeof g, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_GESTURE_BEGIN, 0};
    g.param_id = FAKE_GAIN;
    out->try_push(out, &g.header);
    clap_event_param_value_t v{};
    v.header = {sizeof v, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    v.param_id = FAKE_GAIN;
    v.value = log_.gesture_value;
    out->try_push(out, &v.header);
    g.header.type = CLAP_EVENT_PARAM_GESTURE_END;
    out->try_push(out, &g.header);
}

uint32_t ports_count(const clap_plugin_t*, bool in) { return in ? 2 : 1; }
bool ports_get(const clap_plugin_t*, uint32_t i, bool in, clap_audio_port_info_t* info) {
    if (i >= (in ? 2u : 1u)) return false;
    *info = {};
    info->id = i;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    info->flags = i == 0 ? CLAP_AUDIO_PORT_IS_MAIN : 0;
    info->in_place_pair = CLAP_INVALID_ID;  // never in place: the layer copies aliased input
    std::snprintf(info->name, sizeof info->name, "%s", i == 0 ? "Main" : "Side");
    return true;
}
const clap_plugin_audio_ports_t ports{ports_count, ports_get};

uint32_t params_count(const clap_plugin_t*) { return 2; }
bool params_info(const clap_plugin_t*, uint32_t i, clap_param_info_t* info) {
    if (i >= 2) return false;
    *info = {};
    info->id = i == 0 ? FAKE_GAIN : FAKE_MODE;
    info->flags = CLAP_PARAM_IS_AUTOMATABLE | (i == 1 ? CLAP_PARAM_IS_STEPPED : 0);
    std::snprintf(info->name, sizeof info->name, "%s", i == 0 ? "Gain" : "Mode");
    info->min_value = i == 0 ? -10.0 : 0.0;
    info->max_value = i == 0 ? 10.0 : 3.0;
    info->default_value = i == 0 ? 0.0 : 1.0;
    return true;
}
bool params_value(const clap_plugin_t* p, clap_id id, double* v) {
    if (id != FAKE_GAIN && id != FAKE_MODE) return false;
    *v = id == FAKE_GAIN ? fake(p)->gain : fake(p)->mode;
    return true;
}
bool params_to_text(const clap_plugin_t*, clap_id, double v, char* out, uint32_t size) {
    std::snprintf(out, size, "%.2f", v);
    return true;
}
bool params_from_text(const clap_plugin_t*, clap_id, const char* text, double* v) {
    char* end = nullptr;
    *v = std::strtod(text, &end);
    // strtod leaves end at the start when it finds no number, so "nonsense" fails, while text
    // after a leading number is ignored.
    return end != text;
}
// pos does not advance here, so flushed events are logged relative to the start of the next block.
void params_flush(const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out) {
    take_events(fake(p), in);
    send_gesture(out);
}
const clap_plugin_params_t params{params_count, params_info, params_value, params_to_text, params_from_text,
                                  params_flush};

bool state_save(const clap_plugin_t* p, const clap_ostream_t* s) {
    const double v[2] = {fake(p)->gain, fake(p)->mode};
    // The state is two raw doubles, 16 bytes, offered in a single write. A short count is failure
    // here, so retrying partial writes is left to the stream.
    return s->write(s, v, sizeof v) == sizeof v;
}
bool state_load(const clap_plugin_t* p, const clap_istream_t* s) {
    double v[2];
    // Reads into a local first, so a short or failed read leaves both parameters untouched.
    if (s->read(s, v, sizeof v) != sizeof v) return false;
    char extra;
    // The stream must be at its end: a 17th byte, or an error while looking for one, rejects the
    // state before anything is assigned.
    if (s->read(s, &extra, 1) != 0) return false;
    fake(p)->gain = v[0];
    fake(p)->mode = v[1];
    return true;
}
const clap_plugin_state_t state{state_save, state_load};

uint32_t latency_get(const clap_plugin_t* p) { return fake(p)->latency; }
const clap_plugin_latency_t latency{latency_get};

bool render_hard(const clap_plugin_t*) { return false; }
bool render_set(const clap_plugin_t*, clap_plugin_render_mode m) {
    log_.offline = m == CLAP_RENDER_OFFLINE;
    return true;
}
const clap_plugin_render_t render{render_hard, render_set};

bool plugin_init(const clap_plugin_t*) { return true; }
void plugin_destroy(const clap_plugin_t* p) { delete fake(p); }
bool plugin_activate(const clap_plugin_t* p, double rate, uint32_t, uint32_t) {
    Fake* f = fake(p);
    // 48000 gives 7 samples and 96000 gives 14; exactly 50000 still gives 7.
    const uint32_t want = rate > 50000 ? 2 * FAKE_LATENCY : FAKE_LATENCY;
    if (want != f->latency) {
        // Stored before the host is told, so a host that asks for the latency from inside
        // changed() gets the new value. Activating again at an unchanged latency announces
        // nothing.
        f->latency = want;
        auto* hl = static_cast<const clap_host_latency_t*>(f->host->get_extension(f->host, CLAP_EXT_LATENCY));
        if (hl) hl->changed(f->host);
    }
    return true;
}
void plugin_deactivate(const clap_plugin_t*) {}
bool plugin_start(const clap_plugin_t*) { return true; }
void plugin_stop(const clap_plugin_t*) {}
void plugin_reset(const clap_plugin_t*) { ++log_.resets; }
clap_process_status plugin_process(const clap_plugin_t* p, const clap_process_t* proc) {
    Fake* f = fake(p);
    log_.block_sizes.push_back(proc->frames_count);
    // Must run before pos advances below, as event times are relative to this block's start. The
    // parameters never touch the audio.
    take_events(f, proc->in_events);
    send_gesture(proc->out_events);
    // out = main in + side chain in: a missing side chain must be silence.
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < proc->frames_count; ++i)
            proc->audio_outputs[0].data32[c][i] =
                proc->audio_inputs[0].data32[c][i] + proc->audio_inputs[1].data32[c][i];
    f->pos += proc->frames_count;
    return CLAP_PROCESS_CONTINUE;
}
// Offers no GUI extension, which the test for a missing view relies on.
const void* plugin_ext(const clap_plugin_t*, const char* id) {
    if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &ports;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &params;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &state;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &latency;
    if (!std::strcmp(id, CLAP_EXT_RENDER)) return &render;
    return nullptr;
}
void plugin_main(const clap_plugin_t*) {}

const char* features[] = {"audio-effect", "delay", nullptr};
const clap_plugin_descriptor_t desc{CLAP_VERSION_INIT, "org.example.fake", "Fake", "Example", "https://example.org",
                                    "", "", "1.2.3", "", features};

uint32_t f_count(const clap_plugin_factory_t*) { return 1; }
const clap_plugin_descriptor_t* f_desc(const clap_plugin_factory_t*, uint32_t i) { return i == 0 ? &desc : nullptr; }
// Returns a pointer into the new Fake; the host owns it and frees it through destroy.
const clap_plugin_t* f_create(const clap_plugin_factory_t*, const clap_host_t* host, const char* id) {
    if (std::strcmp(id, desc.id) != 0) return nullptr;
    auto* f = new Fake;
    f->host = host;
    f->clap = {&desc, f, plugin_init, plugin_destroy, plugin_activate, plugin_deactivate, plugin_start,
               plugin_stop, plugin_reset, plugin_process, plugin_ext, plugin_main};
    return &f->clap;
}
const clap_plugin_factory_t factory{f_count, f_desc, f_create};

// "0123456789ABCDEF" in GUID byte order.
const clap_vst3_component_id_t component_id = {'3', '2', '1', '0', '5', '4', '7', '6',
                                               '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
// Supplies only the component id; the tests expect the vendor from the factory record below and
// the subcategories from the features above.
const clap_plugin_info_as_vst3_t info{nullptr, &component_id, nullptr};
const clap_plugin_info_as_vst3_t* info_of(const clap_plugin_factory_as_vst3_t*, uint32_t i) {
    return i == 0 ? &info : nullptr;
}
const clap_plugin_factory_as_vst3_t vst3_factory{"Example Vendor", "https://example.org/vst3", "mail@example.org",
                                                 info_of};

bool entry_init(const char* path) {
    ++log_.init_calls;
    log_.init_path = path ? path : "";
    // The test picks the result, so init_result has to be set before the module is entered.
    return log_.init_result;
}
void entry_deinit() { ++log_.deinit_calls; }
const void* entry_factory(const char* id) {
    // Logged before matching, so ids that get a null answer are recorded too, and the tests can
    // check the order of fallbacks.
    log_.factory_ids.emplace_back(id);
    if (!std::strcmp(id, CLAP_PLUGIN_FACTORY_ID)) return &factory;
    if (!std::strcmp(id, CLAP_PLUGIN_FACTORY_INFO_VST3)) return &vst3_factory;
    return nullptr;
}
const clap_plugin_entry_t entry{CLAP_VERSION_INIT, entry_init, entry_deinit, entry_factory};

}  // namespace

FakeLog& fake_log() { return log_; }
// Assigns in place, so references from fake_log() stay valid. Settings such as init_result return
// to their defaults, but living instances keep their values and position.
void reset_fake() { log_ = FakeLog{}; }
const clap_plugin_entry_t& fake_entry() { return entry; }

}  // namespace solka::vst3::test
