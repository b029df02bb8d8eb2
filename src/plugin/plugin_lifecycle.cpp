// The plug-in's lifecycle and its process call; the extensions are one file each.
#include "plugin/plugin_instance.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/latency.h"

namespace solka::clap_layer {
namespace {

bool CLAP_ABI plugin_init(const clap_plugin_t* p) {
    SolkaPlugin& self = *self_of(p);
    // The thread-check extension is fetched before the first expect_thread, so the instance
    // already holds it when that check runs.
    if (self.host->get_extension)
        self.thread_check =
            static_cast<const clap_host_thread_check_t*>(self.host->get_extension(self.host, CLAP_EXT_THREAD_CHECK));
    expect_thread(&self, Thread::main, "init");
    if (self.host->get_extension)
        self.host_params = static_cast<const clap_host_params_t*>(self.host->get_extension(self.host, CLAP_EXT_PARAMS));
    // The engine shares ownership of the parameters, so they are made first. An exception becomes
    // false, because it must not pass through the C interface.
    try {
        self.params = std::make_shared<PluginParams>();
        self.engine = std::make_unique<Engine>(self.params);
    } catch (...) {
        return false;
    }
    // latency_get returns this value while inactive, so a host that asks before activating gets an
    // answer.
    self.latency = reported_latency(PRE_ACTIVATION_RATE);
    return true;
}

void CLAP_ABI plugin_destroy(const clap_plugin_t* p) {
    SolkaPlugin* self = self_of(p);
    expect_thread(self, Thread::main, "destroy");
#if SOLKA_HAS_EDITOR
    // Must come before the delete: closing the window still uses the host pointer, and ending an
    // open gesture goes through this instance.
    destroy_editor(*self);
#endif
    // An instance destroyed while still active has its engine deactivated first.
    if (self->active && self->engine) self->engine->deactivate();
    delete self;
}

bool CLAP_ABI plugin_activate(const clap_plugin_t* p, double sample_rate, uint32_t min_frames, uint32_t max_frames) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "activate");
    if (self.active || !self.engine) return false;
    // Written as a negated range so that NaN is refused too: both comparisons are false for it,
    // and the negation makes the test true.
    if (!(sample_rate >= MIN_SAMPLE_RATE && sample_rate <= MAX_SAMPLE_RATE)) return false;
    // Guards against a maximum below the minimum: min 64 with max 32 gives 64. A maximum of 0
    // counts as not announced and gives 1024.
    const uint32_t max_block = max_frames ? std::max(max_frames, min_frames) : FALLBACK_MAX_FRAMES;
    try {
        self.latency = self.engine->activate(sample_rate, max_block, self.offline_requested);
    } catch (...) {
        // Undoes whatever part of the activation succeeded. The active flag is still false, so the
        // host may call activate again.
        self.engine->deactivate();
        return false;
    }
    // Records the mode this activation was built with; render_set compares against it to decide
    // whether a restart is needed.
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
    // Stays false when the instance is not active, in step with the returned value.
    self.processing.store(self.active, std::memory_order_release);
    return self.active;
}

void CLAP_ABI plugin_stop_processing(const clap_plugin_t* p) {
    expect_thread(self_of(p), Thread::audio, "stop_processing");
    self_of(p)->processing.store(false, std::memory_order_release);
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
    // Covers the rest of the call, the event handling included, and restores the host's
    // floating-point settings on every return path.
    DenormalGuard ftz;
    // Events apply at the start of the block: the chain reads every value once per block.
    apply_param_events(self, proc->in_events);
    send_gestures(self, proc->out_events);

    const uint32_t frames = proc->frames_count;
    // Checked only after the events, so parameter changes and gestures get through even in a block
    // without audio outputs.
    if (proc->audio_outputs_count == 0 || !proc->audio_outputs) return CLAP_PROCESS_CONTINUE;
    clap_audio_buffer_t& out = proc->audio_outputs[0];
    if (!out.data32) return CLAP_PROCESS_CONTINUE;
    const clap_audio_buffer_t* in =
        proc->audio_inputs_count > 0 && proc->audio_inputs ? &proc->audio_inputs[MAIN_PORT] : nullptr;

    // The engine works in place on the output; a host that passes separate
    // buffers gets its input copied over first, a missing input channel is silence.
    float* main[2] = {nullptr, nullptr};
    const uint32_t main_channels = std::min<uint32_t>(out.channel_count, 2);
    // Visits every output channel, though the engine gets at most two. With one input channel and
    // four outputs, channel 0 takes the input, channels 1 to 3 are silenced, and main holds
    // channels 0 and 1.
    for (uint32_t c = 0; c < out.channel_count; ++c) {
        float* dst = out.data32[c];
        if (!dst) return CLAP_PROCESS_ERROR;
        // Null when the port, its 32-bit data or the channel is absent, and for channels past the
        // second; each case leads to silence.
        const float* src = in && in->data32 && c < in->channel_count && c < 2 ? in->data32[c] : nullptr;
        if (!src) std::fill(dst, dst + frames, 0.0f);
        else if (src != dst) std::copy(src, src + frames, dst);
        if (c < 2) main[c] = dst;
    }
    // Tells the host that no output channel is promised to hold one constant value, whatever the
    // mask held before.
    out.constant_mask = 0;

    // Hosts that connect no side chain pass one input port, or a port with no channels.
    const float* const* sidechain = nullptr;
    uint32_t sidechain_channels = 0;
    // The side chain is port index 1, so at least two input ports are needed.
    if (proc->audio_inputs_count > SIDECHAIN_PORT && proc->audio_inputs) {
        const clap_audio_buffer_t& sc = proc->audio_inputs[SIDECHAIN_PORT];
        if (sc.data32 && sc.channel_count > 0) {
            sidechain = sc.data32;
            sidechain_channels = sc.channel_count;
            // Cuts the count at the first null channel, which also ends the loop. With channels
            // {valid, null} the count becomes 1; with {null, valid} it becomes 0 and the side
            // chain is dropped, so the engine gets no null channel within the count.
            for (uint32_t c = 0; c < sidechain_channels; ++c)
                if (!sc.data32[c]) sidechain_channels = c;
            if (sidechain_channels == 0) sidechain = nullptr;
        }
    }
    self.engine->process(main, main_channels, sidechain, sidechain_channels, frames);
    return CLAP_PROCESS_CONTINUE;
}

void CLAP_ABI plugin_on_main_thread(const clap_plugin_t*) {}

// The returned tables are constants shared by all instances; their functions find the instance
// through the clap_plugin_t they are given. An unknown id gives null.
const void* CLAP_ABI plugin_get_extension(const clap_plugin_t*, const char* id) {
    if (!id) return nullptr;
    if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &audio_ports_ext;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &params_ext;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &state_ext;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &latency_ext;
    if (!std::strcmp(id, CLAP_EXT_RENDER)) return &render_ext;
#if SOLKA_HAS_EDITOR
    if (!std::strcmp(id, CLAP_EXT_GUI)) return &gui_ext;
    if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &timer_support_ext;
    if (!std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT)) return &posix_fd_support_ext;
#endif
    return nullptr;
}

}  // namespace

// Only allocates and wires up the callbacks; params and engine stay null until plugin_init. The
// instance is released by plugin_destroy, which deletes it.
SolkaPlugin* new_instance(const clap_host_t* host, const clap_plugin_descriptor_t* desc) {
    SolkaPlugin* self = new (std::nothrow) SolkaPlugin;
    if (!self) return nullptr;
    self->host = host;
    self->clap.desc = desc;
    // self_of reads this pointer back, so each callback depends on it.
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
    return self;
}

}  // namespace solka::clap_layer
