#include "plugin/clap_plugin.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "clap/ext/audio-ports.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/ext/thread-check.h"
#include "engine/engine.h"
#include "engine/latency.h"
#include "engine/params.h"
#include "engine/saved_state.h"
#include "plugin/clap_extra.h"
#include "plugin/identity.h"
#include "plugin/state_io.h"

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <xmmintrin.h>
#define SOLKA_HAS_MXCSR 1
#endif

// Thread contracts are checked in debug builds (or when asked for): a call on
// the wrong thread stops the process with a message. Release builds say nothing.
#if !defined(SOLKA_CHECK_THREADS)
#if defined(NDEBUG)
#define SOLKA_CHECK_THREADS 0
#else
#define SOLKA_CHECK_THREADS 1
#endif
#endif

namespace solka {
namespace {

// Rates the chain is built for: its rings hold the longest delay up to here.
constexpr double MIN_SAMPLE_RATE = 8000.0;
constexpr double MAX_SAMPLE_RATE = 768000.0;
// Used when a host announces no maximum block size.
constexpr uint32_t FALLBACK_MAX_FRAMES = 1024;
// What latency() answers before the first activation: the latency at 48 kHz.
constexpr float PRE_ACTIVATION_RATE = 48000.0f;

enum PortId : clap_id { MAIN_PORT = 0, SIDECHAIN_PORT = 1 };

struct SolkaPlugin {
    clap_plugin_t clap{};
    const clap_host_t* host = nullptr;
    const clap_host_thread_check_t* thread_check = nullptr;
    std::shared_ptr<PluginParams> params;
    std::unique_ptr<Engine> engine;
    bool active = false;
    bool offline_requested = false;  // render mode for the next activation (main thread)
    bool active_offline = false;     // render mode of the present activation
    uint32_t latency = 0;
};

SolkaPlugin* self_of(const clap_plugin_t* p) { return static_cast<SolkaPlugin*>(p->plugin_data); }

enum class Thread { main, audio };

// Never allocates (the message is only built on the way to abort).
void expect_thread([[maybe_unused]] const SolkaPlugin* self, [[maybe_unused]] Thread want,
                   [[maybe_unused]] const char* call) {
#if SOLKA_CHECK_THREADS
    const clap_host_thread_check_t* tc = self->thread_check;
    if (!tc) return;
    const bool ok = want == Thread::main ? tc->is_main_thread(self->host) : tc->is_audio_thread(self->host);
    if (!ok) {
        std::fprintf(stderr, "SOLKA: %s called off the %s thread\n", call, want == Thread::main ? "main" : "audio");
        std::abort();
    }
#endif
}

// Flush-to-zero and denormals-are-zero (MXCSR bits 15 and 6) while it lives;
// the host's own setting comes back afterwards. Never allocates.
struct DenormalGuard {
#if SOLKA_HAS_MXCSR
    unsigned int saved = _mm_getcsr();
    DenormalGuard() { _mm_setcsr(saved | 0x8040u); }
    ~DenormalGuard() { _mm_setcsr(saved); }
#endif
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;
};

// Parameter values from the host's events; other events are not ours. Never allocates.
void apply_param_events(SolkaPlugin& self, const clap_input_events_t* in) {
    if (!in || !in->size || !in->get) return;
    const uint32_t n = in->size(in);
    for (uint32_t i = 0; i < n; ++i) {
        const clap_event_header_t* h = in->get(in, i);
        if (!h || h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE ||
            h->size < sizeof(clap_event_param_value_t))
            continue;
        const auto* e = reinterpret_cast<const clap_event_param_value_t*>(h);
        if (const auto index = param_index_from_param_id(e->param_id)) self.params->set(*index, e->value);
    }
}

// Copies a text into a host buffer of `size` bytes, cutting at a UTF-8
// character boundary when it does not fit. Never allocates.
bool copy_text(const std::string& text, char* out, uint32_t size) {
    if (!out || size == 0) return false;
    size_t n = std::min<size_t>(text.size(), size - 1);
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return true;
}

// ---- clap_plugin ----

bool CLAP_ABI plugin_init(const clap_plugin_t* p) {
    SolkaPlugin& self = *self_of(p);
    if (self.host->get_extension)
        self.thread_check =
            static_cast<const clap_host_thread_check_t*>(self.host->get_extension(self.host, CLAP_EXT_THREAD_CHECK));
    expect_thread(&self, Thread::main, "init");
    try {
        self.params = std::make_shared<PluginParams>();
        self.engine = std::make_unique<Engine>(self.params);
    } catch (...) {
        return false;
    }
    self.latency = reported_latency(PRE_ACTIVATION_RATE);
    return true;
}

void CLAP_ABI plugin_destroy(const clap_plugin_t* p) {
    SolkaPlugin* self = self_of(p);
    expect_thread(self, Thread::main, "destroy");
    if (self->active && self->engine) self->engine->deactivate();
    delete self;
}

bool CLAP_ABI plugin_activate(const clap_plugin_t* p, double sample_rate, uint32_t min_frames, uint32_t max_frames) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "activate");
    if (self.active || !self.engine) return false;
    if (!(sample_rate >= MIN_SAMPLE_RATE && sample_rate <= MAX_SAMPLE_RATE)) return false;
    const uint32_t max_block = max_frames ? std::max(max_frames, min_frames) : FALLBACK_MAX_FRAMES;
    try {
        self.latency = self.engine->activate(sample_rate, max_block, self.offline_requested);
    } catch (...) {
        self.engine->deactivate();
        return false;
    }
    self.active_offline = self.offline_requested;
    self.active = true;
    return true;
}

void CLAP_ABI plugin_deactivate(const clap_plugin_t* p) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "deactivate");
    if (!self.active) return;
    self.engine->deactivate();
    self.active = false;
}

bool CLAP_ABI plugin_start_processing(const clap_plugin_t* p) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::audio, "start_processing");
    return self.active;
}

void CLAP_ABI plugin_stop_processing(const clap_plugin_t* p) {
    expect_thread(self_of(p), Thread::audio, "stop_processing");
}

void CLAP_ABI plugin_reset(const clap_plugin_t* p) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::audio, "reset");
    if (!self.active) return;
    DenormalGuard ftz;
    self.engine->reset();
}

// Never allocates.
clap_process_status CLAP_ABI plugin_process(const clap_plugin_t* p, const clap_process_t* proc) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::audio, "process");
    if (!self.active || !proc) return CLAP_PROCESS_ERROR;
    DenormalGuard ftz;
    // Events apply at the start of the block: the chain reads every value once per block.
    apply_param_events(self, proc->in_events);

    const uint32_t frames = proc->frames_count;
    if (proc->audio_outputs_count == 0 || !proc->audio_outputs) return CLAP_PROCESS_CONTINUE;
    clap_audio_buffer_t& out = proc->audio_outputs[0];
    if (!out.data32) return CLAP_PROCESS_CONTINUE;
    const clap_audio_buffer_t* in =
        proc->audio_inputs_count > 0 && proc->audio_inputs ? &proc->audio_inputs[MAIN_PORT] : nullptr;

    // The engine works in place on the output; a host that passes separate
    // buffers gets its input copied over first, a missing input channel is silence.
    float* main[2] = {nullptr, nullptr};
    const uint32_t main_channels = std::min<uint32_t>(out.channel_count, 2);
    for (uint32_t c = 0; c < out.channel_count; ++c) {
        float* dst = out.data32[c];
        if (!dst) return CLAP_PROCESS_ERROR;
        const float* src = in && in->data32 && c < in->channel_count && c < 2 ? in->data32[c] : nullptr;
        if (!src) std::fill(dst, dst + frames, 0.0f);
        else if (src != dst) std::copy(src, src + frames, dst);
        if (c < 2) main[c] = dst;
    }
    out.constant_mask = 0;

    // Hosts that connect no side chain pass one input port, or a port with no channels.
    const float* const* sidechain = nullptr;
    uint32_t sidechain_channels = 0;
    if (proc->audio_inputs_count > SIDECHAIN_PORT && proc->audio_inputs) {
        const clap_audio_buffer_t& sc = proc->audio_inputs[SIDECHAIN_PORT];
        if (sc.data32 && sc.channel_count > 0) {
            sidechain = sc.data32;
            sidechain_channels = sc.channel_count;
            for (uint32_t c = 0; c < sidechain_channels; ++c)
                if (!sc.data32[c]) sidechain_channels = c;
            if (sidechain_channels == 0) sidechain = nullptr;
        }
    }
    self.engine->process(main, main_channels, sidechain, sidechain_channels, frames);
    return CLAP_PROCESS_CONTINUE;
}

void CLAP_ABI plugin_on_main_thread(const clap_plugin_t*) {}

// ---- audio ports ----

uint32_t CLAP_ABI ports_count(const clap_plugin_t* p, bool is_input) {
    expect_thread(self_of(p), Thread::main, "audio_ports.count");
    return is_input ? 2 : 1;
}

bool CLAP_ABI ports_get(const clap_plugin_t* p, uint32_t index, bool is_input, clap_audio_port_info_t* info) {
    expect_thread(self_of(p), Thread::main, "audio_ports.get");
    if (!info || index >= (is_input ? 2u : 1u)) return false;
    *info = {};
    info->id = index;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    const char* name;
    if (index == MAIN_PORT) {
        name = is_input ? identity::MAIN_INPUT_NAME : identity::MAIN_OUTPUT_NAME;
        info->flags = CLAP_AUDIO_PORT_IS_MAIN;
        info->in_place_pair = MAIN_PORT;
    } else {
        name = identity::SIDECHAIN_NAME;
        info->flags = 0;
        info->in_place_pair = CLAP_INVALID_ID;
    }
    std::snprintf(info->name, sizeof info->name, "%s", name);
    return true;
}

const clap_plugin_audio_ports_t audio_ports_ext{ports_count, ports_get};

// ---- params ----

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

// Outside process: the host's parameter events apply now; nothing is sent back
// (SOLKA changes no parameter on its own). Never allocates.
void CLAP_ABI params_flush(const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t*) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, self.active ? Thread::audio : Thread::main, "params.flush");
    apply_param_events(self, in);
}

const clap_plugin_params_t params_ext{params_count,        params_get_info,      params_get_value,
                                      params_value_to_text, params_text_to_value, params_flush};

// ---- state ----

bool CLAP_ABI state_save(const clap_plugin_t* p, const clap_ostream_t* stream) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "state.save");
    if (!stream) return false;
    try {
        const std::vector<uint8_t> blob = save_state(*self.params);
        return write_all(*stream, blob);
    } catch (...) {
        return false;
    }
}

// The blob is read and checked in full against a copy of the parameters; only
// a state that loads completely replaces the live values. While active, the
// audio thread resets the channels at the start of its next block: rebuilding
// them here could run alongside a process call on another thread.
bool CLAP_ABI state_load(const clap_plugin_t* p, const clap_istream_t* stream) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "state.load");
    if (!stream) return false;
    try {
        const auto blob = read_state_blob(*stream);
        if (!blob) return false;
        PluginParams loaded;
        for (size_t i = 0; i < PARAM_COUNT; ++i) loaded.set(i, self.params->get(i));
        loaded.set_editor_state(self.params->editor_state());
        if (!load_state(*blob, loaded)) return false;
        for (size_t i = 0; i < PARAM_COUNT; ++i) self.params->set(i, loaded.get(i));
        self.params->set_editor_state(loaded.editor_state());
    } catch (...) {
        return false;
    }
    if (self.active) self.engine->request_reset();
    return true;
}

const clap_plugin_state_t state_ext{state_save, state_load};

// ---- latency ----

uint32_t CLAP_ABI latency_get(const clap_plugin_t* p) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "latency.get");
    return self.active ? self.engine->latency() : self.latency;
}

const clap_plugin_latency_t latency_ext{latency_get};

// ---- render ----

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

const clap_plugin_render_t render_ext{render_has_hard_realtime_requirement, render_set};

const void* CLAP_ABI plugin_get_extension(const clap_plugin_t*, const char* id) {
    if (!id) return nullptr;
    if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &audio_ports_ext;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &params_ext;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &state_ext;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &latency_ext;
    if (!std::strcmp(id, CLAP_EXT_RENDER)) return &render_ext;
    return nullptr;
}

// ---- factory ----

const clap_plugin_descriptor_t descriptor{
    CLAP_VERSION_INIT,
    identity::CLAP_ID,
    identity::NAME,
    identity::VENDOR,
    identity::URL,
    "",  // manual
    "",  // support
    identity::VERSION,
    identity::DESCRIPTION,
    const_cast<const char**>(identity::FEATURES),
};

uint32_t CLAP_ABI factory_count(const clap_plugin_factory_t*) { return 1; }

const clap_plugin_descriptor_t* CLAP_ABI factory_descriptor(const clap_plugin_factory_t*, uint32_t index) {
    return index == 0 ? &descriptor : nullptr;
}

const clap_plugin_t* CLAP_ABI factory_create(const clap_plugin_factory_t*, const clap_host_t* host,
                                             const char* plugin_id) {
    if (!host || !plugin_id || !clap_version_is_compatible(host->clap_version) ||
        std::strcmp(plugin_id, identity::CLAP_ID) != 0)
        return nullptr;
    SolkaPlugin* self = new (std::nothrow) SolkaPlugin;
    if (!self) return nullptr;
    self->host = host;
    self->clap.desc = &descriptor;
    self->clap.plugin_data = self;
    self->clap.init = plugin_init;
    self->clap.destroy = plugin_destroy;
    self->clap.activate = plugin_activate;
    self->clap.deactivate = plugin_deactivate;
    self->clap.start_processing = plugin_start_processing;
    self->clap.stop_processing = plugin_stop_processing;
    self->clap.reset = plugin_reset;
    self->clap.process = plugin_process;
    self->clap.get_extension = plugin_get_extension;
    self->clap.on_main_thread = plugin_on_main_thread;
    return &self->clap;
}

const clap_plugin_factory_t factory{factory_count, factory_descriptor, factory_create};

std::atomic<int> init_count{0};

}  // namespace

const clap_plugin_descriptor_t& plugin_descriptor() { return descriptor; }
const clap_plugin_factory_t& plugin_factory() { return factory; }

bool entry_init(const char*) {
    ++init_count;
    return true;
}

void entry_deinit() {
    if (init_count.load() > 0) --init_count;
}

const void* entry_get_factory(const char* factory_id) {
    if (factory_id && !std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID)) return &factory;
    return nullptr;
}

}  // namespace solka
