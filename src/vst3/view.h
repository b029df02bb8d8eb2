#pragma once
// IPlugView over the plug-in's CLAP gui: the host's window as the parent
// (X11 or HWND), the two sizes, resizing and the content scale; and the
// timers and descriptors the plug-in registered, run on the host's loop.

#include <atomic>
#include <cstdint>

#include "vst3/com.h"

namespace solka::vst3 {

struct Vst3Plugin;
struct TimerReg;
struct FdReg;

struct View {
    Face<ViewVtbl, View> view_face;
    Face<ContentScaleVtbl, View> scale_face;
    std::atomic<uint32_t> refs{1};
    Vst3Plugin* plugin = nullptr;  // null once the plug-in is gone
    const char* api = nullptr;     // the CLAP window API
    bool gui_created = false;
    bool attached = false;
    double scale = 0.0;  // 0: the host never said
    v3_plugin_frame** frame = nullptr;
    v3_run_loop** run_loop = nullptr;
};

// The plug-in is being destroyed: the view forgets it (the host may still
// hold the view a little longer). Never allocates.
void view_plugin_gone(View& view);
// The plug-in asks for a new size: the host's frame resizes the view.
bool view_request_resize(View& view, uint32_t width, uint32_t height);

// Timers and descriptors on the host's loop; registration waits for a loop
// when none is there yet. Main thread; allocate.
void loop_register_timer(Vst3Plugin& self, TimerReg& timer);
void loop_register_fd(Vst3Plugin& self, FdReg& fd);
void loop_unregister(Vst3Plugin& self, struct LoopHandler* handler);

}  // namespace solka::vst3
