#pragma once
// One VST3 instance: a CLAP plug-in behind a combined component and edit
// controller. The record holds the CLAP side (plug-in, its extensions, the
// host it sees), the VST3 side (buses, parameter cache, the host's handler)
// and the scratch the audio thread uses, sized at activation.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "clap/events.h"
#include "clap/ext/audio-ports.h"
#include "clap/ext/gui.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/ext/thread-check.h"
#include "clap/ext/timer-support.h"
#include "clap/host.h"
#include "clap/plugin.h"
#include "plugin/clap_extra.h"
#include "vst3/com.h"
#include "vst3/layer.h"

namespace solka::vst3 {

struct View;
struct Vst3Plugin;

struct Bus {
    clap_id port_id = CLAP_INVALID_ID;
    uint32_t channels = 0;
    bool main = false;
    bool active = false;
    bool in_place = false;  // the plug-in may get the same buffer in and out
    std::string name;
};

struct Param {
    clap_param_info_t info{};
    uint32_t steps = 0;  // VST3 step count: 0 continuous, else max - min
    std::atomic<double> normalised{0.0};
};

// A single-producer, single-consumer queue of fixed capacity; a full queue
// refuses. Never allocates.
template <class T, uint32_t N>
struct SpscRing {
    T items[N];
    std::atomic<uint32_t> head{0};  // next write
    std::atomic<uint32_t> tail{0};  // next read
    bool push(const T& v) {
        const uint32_t h = head.load(std::memory_order_relaxed);
        if (h - tail.load(std::memory_order_acquire) >= N) return false;
        items[h % N] = v;
        head.store(h + 1, std::memory_order_release);
        return true;
    }
    bool pop(T& v) {
        const uint32_t t = tail.load(std::memory_order_relaxed);
        if (t == head.load(std::memory_order_acquire)) return false;
        v = items[t % N];
        tail.store(t + 1, std::memory_order_release);
        return true;
    }
};

// Parameter traffic from the plug-in (its editor's gestures) to the host's
// handler: the audio thread or a flush writes, the main thread reads.
struct OutEvent {
    uint16_t type = 0;  // CLAP_EVENT_PARAM_VALUE, _GESTURE_BEGIN or _GESTURE_END
    clap_id id = 0;
    double value = 0.0;  // plain value for PARAM_VALUE
};
using OutRing = SpscRing<OutEvent, 1024>;

// Values the host set on the controller while the plug-in was active but not
// processing: applied at the start of the next process call, on the audio
// thread, since an active CLAP plug-in takes events only there. The main
// thread writes, the audio thread reads.
struct PendingValue {
    clap_id id = 0;
    double plain = 0.0;
};
using PendingRing = SpscRing<PendingValue, 256>;

// A timer or file descriptor the plug-in registered with its host; it runs on
// the VST3 host's run loop while a view gives us one (Linux), or as a thread
// timer of the main thread (Windows).
struct LoopHandler;
struct TimerReg {
    clap_id id = 0;
    uint32_t period_ms = 0;
    LoopHandler* handler = nullptr;  // registered with the run loop
};
struct FdReg {
    int fd = -1;
    clap_posix_fd_flags_t flags = 0;
    LoopHandler* handler = nullptr;
};

struct Vst3Plugin {
    Vst3Plugin(Module& module, const ClassEntry& cls);
    ~Vst3Plugin();

    Face<ComponentVtbl, Vst3Plugin> component_face;
    Face<ProcessorVtbl, Vst3Plugin> processor_face;
    Face<ControllerVtbl, Vst3Plugin> controller_face;
    Face<ConnectionVtbl, Vst3Plugin> connection_face;
    Face<ContextReqVtbl, Vst3Plugin> context_face;
    std::atomic<uint32_t> refs{1};

    Module& module;
    ClassEntry cls;  // a copy: the module may drop its list at deinit

    // The CLAP side.
    clap_host_t clap_host{};
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_params_t* params_ext = nullptr;
    const clap_plugin_state_t* state_ext = nullptr;
    const clap_plugin_latency_t* latency_ext = nullptr;
    const clap_plugin_audio_ports_t* ports_ext = nullptr;
    const clap_plugin_render_t* render_ext = nullptr;
    const clap_plugin_tail_t* tail_ext = nullptr;
    const clap_plugin_gui_t* gui_ext = nullptr;
    const clap_plugin_timer_support_t* timer_ext = nullptr;
    const clap_plugin_posix_fd_support_t* fd_ext = nullptr;

    // The VST3 side.
    std::vector<Bus> inputs, outputs;
    std::vector<Param> params;
    std::vector<std::pair<clap_id, uint32_t>> param_index;  // sorted by id
    v3_component_handler** handler = nullptr;
    v3_component_handler2** handler2 = nullptr;
    v3_funknown** host_context = nullptr;
    int initialised = 0;  // initialize calls (component and controller share them)

    // Processing set-up and lifecycle.
    double sample_rate = 44100.0;
    uint32_t max_block = 1024;
    int32_t process_mode = V3_REALTIME;
    int32_t sample_size = V3_SAMPLE_32;
    bool active = false;
    std::atomic<bool> processing{false};  // the CLAP plug-in is started
    int64_t steady_time = 0;
    std::atomic<uint32_t> latency{0};  // what the host was last told; read from any thread
    std::vector<uint8_t> last_state;  // the blob the component last loaded or saved

    // Audio-thread scratch, sized at activation.
    std::vector<float> zeros;     // silence for absent inputs
    std::vector<float> discard;   // sink for absent outputs
    std::vector<float> in_copy;   // inputs that alias an output
    std::vector<float*> in_ptrs, out_ptrs;
    std::vector<clap_audio_buffer_t> in_bufs, out_bufs;
    std::vector<clap_event_param_value_t> in_events;
    uint32_t in_event_count = 0;
    uint32_t in_event_first = 0;  // window of the present sub-block
    uint32_t in_event_end = 0;
    OutRing out_ring;
    PendingRing pending;

    // Main-thread requests from the plug-in.
    std::atomic<bool> callback_requested{false};
    std::atomic<bool> flush_requested{false};
    std::atomic<bool> latency_changed{false};
    std::atomic<uint32_t> rescan_flags{0};
    std::atomic_flag ticking;  // set while main_tick runs

    // Editor.
    View* view = nullptr;
    std::vector<TimerReg> timers;
    std::vector<FdReg> fds;
    clap_id next_timer_id = 1;
    LoopHandler* tick = nullptr;  // the layer's own main-thread tick while a view is open

    bool create_plugin();
    void destroy_plugin();
    void scan_ports();
    void scan_params();
    void refresh_param_cache();

    // Parameter look-up and the normalised mapping. Never allocate.
    const Param* param_by_id(clap_id id) const;
    double to_plain(const Param& p, double normalised) const;
    double to_normalised(const Param& p, double plain) const;

    // Runs what the plug-in asked for on the main thread: its callback, a
    // parameter flush while not processing, gestures to the host's handler,
    // latency and parameter changes. Main thread; may allocate (host calls).
    void main_tick();
    void deliver_out_events();
    // The plug-in's state from a blob, or into one (main thread; allocates).
    bool load_blob(const std::vector<uint8_t>& blob);
    bool save_blob(std::vector<uint8_t>& blob);
    void flush_params_now();
    void flush_pending();  // inactive: the pending values through a flush
    void refresh_latency(bool tell_host);
    void restart(int32_t flags);

    // Timers and descriptors on the host's loop (view.cpp).
    void loop_attach();
    void loop_detach();
};

// Marks the calling thread as the audio thread for the plug-in's thread checks
// while it lives. Never allocates.
struct AudioScope {
    AudioScope();
    ~AudioScope();
    AudioScope(const AudioScope&) = delete;
    AudioScope& operator=(const AudioScope&) = delete;
    bool previous;
};
bool in_audio_scope();

// The CLAP host record a new instance hands its plug-in (clap_host.cpp).
void init_clap_host(Vst3Plugin& self);

// The interface tables (component.cpp, processor.cpp, controller.cpp).
extern const ComponentVtbl component_vtbl;
extern const ProcessorVtbl processor_vtbl;
extern const ControllerVtbl controller_vtbl;
extern const ConnectionVtbl connection_vtbl;
extern const ContextReqVtbl context_vtbl;

// IPluginBase, shared by the component and the controller: hosts initialise
// the one object through both.
v3_result plugin_initialize(Vst3Plugin* self, v3_funknown** context);
v3_result plugin_terminate(Vst3Plugin* self);

// FUnknown of the combined object, shared by its faces.
v3_result plugin_query(Vst3Plugin* self, const v3_tuid iid, void** obj);
uint32_t plugin_ref(Vst3Plugin* self);
uint32_t plugin_unref(Vst3Plugin* self);

// IBStream helpers: read a stream to its end (false on a failing read), write
// all bytes retrying partial writes (false when a write makes no progress).
bool read_stream(v3_bstream** stream, std::vector<uint8_t>& out);
bool write_stream(v3_bstream** stream, const std::vector<uint8_t>& data);

// The view of the plug-in's CLAP gui, or null when it has none (view.cpp).
v3_plugin_view** create_view(Vst3Plugin& self, const char* name);

}  // namespace solka::vst3
