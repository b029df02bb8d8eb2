#pragma once
// A small VST3 host for tests, in the spirit of a validator: loads a module
// (a bundle through its exports, or a factory in this process), creates
// instances and drives them as hosts do, with the host-side objects they
// talk to (handler, streams, parameter changes, a frame with a run loop).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vst3/com.h"

namespace solka::vst3::test {

// Host objects live as long as the test that made them: counting is not needed.
uint32_t V3_API no_ref(void*);

// A path as this platform's file functions take it (under wine: Z: and backslashes).
std::string native_path(const std::string& path);

// One module: dlopen, ModuleEntry, GetPluginFactory (LoadLibrary, InitDll on
// Windows); ModuleExit (ExitDll) and unloading when dropped.
struct LoadedModule {
    static std::unique_ptr<LoadedModule> load(const std::string& bundle_or_file, std::string& error);
    ~LoadedModule();
    void* handle = nullptr;
#if defined(_WIN32)
    bool(V3_API* module_exit)() = nullptr;
#else
    bool (*module_exit)() = nullptr;
#endif
    v3_funknown** factory = nullptr;
};

// The three factory interfaces of a factory object.
struct Factory {
    explicit Factory(v3_funknown** f);
    v3_funknown** unknown = nullptr;
    v3_plugin_factory** f1 = nullptr;
    v3_plugin_factory_2** f2 = nullptr;
    v3_plugin_factory_3** f3 = nullptr;
    const FactoryVtbl& vtbl() const { return vtbl_of<FactoryVtbl>(f1); }
};

// IComponentHandler and IComponentHandler2: records what the plug-in tells the host.
struct Handler {
    Handler();
    struct Edit {
        char kind;  // 'b'egin, 'p'erform, 'e'nd
        v3_param_id id;
        double value;
    };
    Face<HandlerVtbl, Handler> face;
    Face<Handler2Vtbl, Handler> face2;
    std::vector<Edit> edits;
    std::vector<int32_t> restarts;
    int dirty = 0;
    v3_component_handler** ptr() { return reinterpret_cast<v3_component_handler**>(&face); }
};

// IBStream over memory; `fail_after` makes reads and writes fail once that many
// bytes have passed (a full disk, a broken file).
struct MemoryStream {
    MemoryStream();
    Face<StreamVtbl, MemoryStream> face;
    std::vector<uint8_t> data;
    int64_t pos = 0;
    int64_t fail_after = -1;
    int32_t max_chunk = 0;  // > 0: reads and writes move at most this many bytes at a time
    v3_bstream** ptr() { return reinterpret_cast<v3_bstream**>(&face); }
};

// Input parameter changes: one queue per parameter, points in offset order.
struct ParamChanges {
    ParamChanges();
    struct Queue {
        Face<ParamQueueVtbl, Queue> face;
        v3_param_id id = 0;
        std::vector<std::pair<int32_t, double>> points;
    };
    Face<ParamChangesVtbl, ParamChanges> face;
    std::vector<std::unique_ptr<Queue>> queues;
    void add(v3_param_id id, int32_t offset, double normalised);
    void clear() { queues.clear(); }
    v3_param_changes** ptr() { return reinterpret_cast<v3_param_changes**>(&face); }
};

// IPlugFrame with IRunLoop: records resize requests, keeps timers and
// descriptors, and runs them when pumped.
struct Frame {
    Frame();
    Face<FrameVtbl, Frame> face;
    Face<RunLoopVtbl, Frame> loop_face;
    struct Timer {
        v3_timer_handler** handler;
        uint64_t ms;
    };
    struct Fd {
        v3_event_handler** handler;
        int fd;
    };
    std::vector<Timer> timers;
    std::vector<Fd> fds;
    std::vector<v3_view_rect> resizes;
    bool answer_resizes = false;  // resizeView calls the view's onSize back, as most hosts do
    bool refuse_resizes = false;  // resizeView says no (a host with a fixed slot)
    int timer_calls = 0;
    void pump();  // every timer once, every readable descriptor once
    v3_plugin_frame** ptr() { return reinterpret_cast<v3_plugin_frame**>(&face); }
};

// One instance with its interfaces, initialised, the handler set.
struct Instance {
    static std::unique_ptr<Instance> create(const Factory& f, int32_t class_index, Handler* handler,
                                            std::string& error);
    ~Instance();
    v3_component** component = nullptr;
    v3_audio_processor** processor = nullptr;
    v3_edit_controller** controller = nullptr;

    const ComponentVtbl& comp() const { return vtbl_of<ComponentVtbl>(component); }
    const ProcessorVtbl& proc() const { return vtbl_of<ProcessorVtbl>(processor); }
    const ControllerVtbl& ctrl() const { return vtbl_of<ControllerVtbl>(controller); }

    // setupProcessing and setActive(true); returns the setActive result.
    v3_result activate(double rate, int32_t max_block, int32_t mode = V3_REALTIME);
    void deactivate();
    std::vector<v3_param_info> params() const;
    std::vector<uint8_t> save(bool* ok = nullptr) const;
    bool load(const std::vector<uint8_t>& blob) const;

    // Buffers for one process call: every bus of the instance, stereo or as it
    // says, non-interleaved, with `changes` as the input parameter changes.
    struct Audio {
        std::vector<std::vector<std::vector<float>>> in, out;  // bus, channel, frame
        std::vector<std::vector<float*>> in_ptrs, out_ptrs;
        std::vector<v3_audio_bus_buffers> in_bufs, out_bufs;
    };
    void make_audio(Audio& a, int32_t frames) const;
    v3_result process(Audio& a, int32_t frames, ParamChanges* changes, int32_t mode = V3_REALTIME);
    ParamChanges output_changes;  // what the last process call sent back
};

// A short text from a VST3 UTF-16 string.
std::string text_of(const int16_t* s, size_t max = 128);

}  // namespace solka::vst3::test
