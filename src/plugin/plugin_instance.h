#pragma once
// One SOLKA instance as the CLAP layer keeps it, and the helpers every
// extension file shares. Each host-facing extension lives in a file of its own
// (plugin_*.cpp): a reader finds "what happens when the host asks X" by name.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "clap/ext/audio-ports.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/ext/gui.h"
#include "clap/ext/timer-support.h"
#include "clap/ext/thread-check.h"
#include "clap/plugin.h"
#include "engine/engine.h"
#include "engine/params.h"
#include "plugin/clap_extra.h"
#include "plugin/gesture_queue.h"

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

namespace solka::clap_layer {

// Rates the chain is built for: its rings hold the longest delay up to here.
inline constexpr double MIN_SAMPLE_RATE = 8000.0;
inline constexpr double MAX_SAMPLE_RATE = 768000.0;
// Used when a host announces no maximum block size.
inline constexpr uint32_t FALLBACK_MAX_FRAMES = 1024;
// What latency() answers before the first activation: the latency at 48 kHz.
inline constexpr float PRE_ACTIVATION_RATE = 48000.0f;

enum PortId : clap_id { MAIN_PORT = 0, SIDECHAIN_PORT = 1 };

struct PluginEditor;  // the editor and its window (plugin_gui.cpp)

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
    // The editor's gestures on their way to the host (GUI thread to process/flush).
    GestureQueue gestures;
    const clap_host_params_t* host_params = nullptr;
    std::atomic<bool> processing{false};  // between start_processing and stop_processing
    PluginEditor* editor = nullptr;       // made at the first gui.create, kept until destroy
};

inline SolkaPlugin* self_of(const clap_plugin_t* p) { return static_cast<SolkaPlugin*>(p->plugin_data); }

enum class Thread { main, audio };

// Stops the process when a call arrives on the wrong thread (checked builds only).
// Never allocates (the message is only built on the way to abort).
void expect_thread(const SolkaPlugin* self, Thread want, const char* call);

// Flush-to-zero and denormals-are-zero (MXCSR bits 15 and 6) while it lives;
// the host's own setting comes back afterwards. On Windows the C library's
// exp, pow and log run on the x87 unit, whose precision each host thread sets
// its own way (53-bit in most hosts, 64-bit in ours): the guard sets the
// 64-bit word the plug-in is tested with, so every host hears the same
// numbers. Never allocates.
struct DenormalGuard {
#if SOLKA_HAS_MXCSR
    unsigned int saved = _mm_getcsr();
#if defined(_WIN32) && defined(__GNUC__)
    static constexpr uint16_t X87_EXTENDED = 0x037f;  // 64-bit precision, nearest, all masked
    uint16_t saved_x87 = read_x87();
    DenormalGuard() {
        _mm_setcsr(saved | 0x8040u);
        if (saved_x87 != X87_EXTENDED) load_x87(X87_EXTENDED);
    }
    ~DenormalGuard() {
        _mm_setcsr(saved);
        if (saved_x87 != X87_EXTENDED) load_x87(saved_x87);
    }
    static uint16_t read_x87() {
        uint16_t word;
        __asm__ __volatile__("fnstcw %0" : "=m"(word));
        return word;
    }
    static void load_x87(uint16_t word) { __asm__ __volatile__("fldcw %0" : : "m"(word)); }
#else
    DenormalGuard() { _mm_setcsr(saved | 0x8040u); }
    ~DenormalGuard() { _mm_setcsr(saved); }
#endif
#endif
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;
};

// Parameter values from the host's events; other events are not ours. Never allocates.
void apply_param_events(SolkaPlugin& self, const clap_input_events_t* in);

// Sends the editor's queued gestures to the host as gesture-begin, param-value
// and gesture-end events, in order, as far as the host's queue takes them.
// Never allocates.
void send_gestures(SolkaPlugin& self, const clap_output_events_t* out);

// Copies a text into a host buffer of `size` bytes, cutting at a UTF-8
// character boundary when it does not fit. Never allocates.
bool copy_text(const std::string& text, char* out, uint32_t size);

// The extension tables, one file each.
extern const clap_plugin_audio_ports_t audio_ports_ext;
extern const clap_plugin_params_t params_ext;
extern const clap_plugin_state_t state_ext;
extern const clap_plugin_latency_t latency_ext;
extern const clap_plugin_render_t render_ext;
#if SOLKA_HAS_EDITOR
extern const clap_plugin_gui_t gui_ext;
extern const clap_plugin_timer_support_t timer_support_ext;
extern const clap_plugin_posix_fd_support_t posix_fd_support_ext;
// Closes the editor's window and frees the editor (plug-in destroy). Frees.
void destroy_editor(SolkaPlugin& self);
#endif

// The clap_plugin_t of a new instance (lifecycle and process); null without memory.
SolkaPlugin* new_instance(const clap_host_t* host, const clap_plugin_descriptor_t* desc);

}  // namespace solka::clap_layer
