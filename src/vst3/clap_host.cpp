// The CLAP host the plug-in sees: its requests become main-thread work of the
// combined object or calls on the VST3 host's handler and run loop.
#include <cstring>

#include "vst3/plugin.h"
#include "vst3/view.h"

namespace solka::vst3 {
namespace {

Vst3Plugin* self_of(const clap_host_t* h) { return static_cast<Vst3Plugin*>(h->host_data); }

bool on_main(const Vst3Plugin*) { return !in_audio_scope(); }

// The plug-in's thread checks. VST3 has no single main thread: hosts call
// the component's and controller's functions from the thread they please
// (Ardour deactivates from its engine's threads), and only process and
// setProcessing belong to the audio side. So a thread inside a process call
// (or a flush standing in for one) is the audio thread, any other the main one.
bool CLAP_ABI is_main_thread(const clap_host_t* h) { return on_main(self_of(h)); }
bool CLAP_ABI is_audio_thread(const clap_host_t*) { return in_audio_scope(); }
const clap_host_thread_check_t thread_check{is_main_thread, is_audio_thread};

// A restart is what the plug-in asks for when its latency or render mode
// changed: the host hears of it as a latency change, the one restart VST3
// hosts act on without reloading.
void CLAP_ABI request_restart(const clap_host_t* h) { self_of(h)->latency_changed = true; }
void CLAP_ABI request_process(const clap_host_t*) {}  // VST3 hosts process continuously
void CLAP_ABI request_callback(const clap_host_t* h) {
    Vst3Plugin* self = self_of(h);
    self->callback_requested = true;
}

void CLAP_ABI params_rescan(const clap_host_t* h, clap_param_rescan_flags flags) {
    Vst3Plugin* self = self_of(h);
    self->rescan_flags |= flags;
    if (on_main(self)) self->main_tick();
}
void CLAP_ABI params_clear(const clap_host_t*, clap_id, clap_param_clear_flags) {}
void CLAP_ABI params_request_flush(const clap_host_t* h) {
    Vst3Plugin* self = self_of(h);
    self->flush_requested = true;
}
const clap_host_params_t host_params{params_rescan, params_clear, params_request_flush};

void CLAP_ABI latency_changed(const clap_host_t* h) { self_of(h)->latency_changed = true; }
const clap_host_latency_t host_latency{latency_changed};

void CLAP_ABI state_mark_dirty(const clap_host_t* h) {
    Vst3Plugin* self = self_of(h);
    if (self->handler2 && on_main(self)) vtbl_of<Handler2Vtbl>(self->handler2).h.set_dirty(self->handler2, 1);
}
const clap_host_state_t host_state{state_mark_dirty};

void CLAP_ABI tail_changed(const clap_host_t*) {}
const clap_host_tail_t host_tail{tail_changed};

void CLAP_ABI gui_resize_hints_changed(const clap_host_t*) {}
bool CLAP_ABI gui_request_resize(const clap_host_t* h, uint32_t w, uint32_t hgt) {
    Vst3Plugin* self = self_of(h);
    return self->view && view_request_resize(*self->view, w, hgt);
}
bool CLAP_ABI gui_request_show(const clap_host_t*) { return false; }
bool CLAP_ABI gui_request_hide(const clap_host_t*) { return false; }
void CLAP_ABI gui_closed(const clap_host_t*, bool) {}
const clap_host_gui_t host_gui{gui_resize_hints_changed, gui_request_resize, gui_request_show, gui_request_hide,
                               gui_closed};

bool CLAP_ABI timer_register(const clap_host_t* h, uint32_t period_ms, clap_id* timer_id) {
    Vst3Plugin* self = self_of(h);
    if (!timer_id || !on_main(self)) return false;
    TimerReg t;
    t.id = self->next_timer_id++;
    t.period_ms = period_ms < 1 ? 1 : period_ms;
    *timer_id = t.id;
    self->timers.push_back(t);
    loop_register_timer(*self, self->timers.back());
    return true;
}
bool CLAP_ABI timer_unregister(const clap_host_t* h, clap_id timer_id) {
    Vst3Plugin* self = self_of(h);
    for (auto it = self->timers.begin(); it != self->timers.end(); ++it) {
        if (it->id != timer_id) continue;
        loop_unregister(*self, it->handler);
        self->timers.erase(it);
        return true;
    }
    return false;
}
const clap_host_timer_support_t host_timer{timer_register, timer_unregister};

bool CLAP_ABI fd_register(const clap_host_t* h, int fd, clap_posix_fd_flags_t flags) {
    Vst3Plugin* self = self_of(h);
    if (fd < 0 || !on_main(self)) return false;
    for (const FdReg& r : self->fds)
        if (r.fd == fd) return false;
    FdReg r;
    r.fd = fd;
    r.flags = flags;
    self->fds.push_back(r);
    loop_register_fd(*self, self->fds.back());
    return true;
}
bool CLAP_ABI fd_modify(const clap_host_t* h, int fd, clap_posix_fd_flags_t flags) {
    for (FdReg& r : self_of(h)->fds)
        if (r.fd == fd) {
            r.flags = flags;  // the run loop reports readiness; the flags say what to tell the plug-in
            return true;
        }
    return false;
}
bool CLAP_ABI fd_unregister(const clap_host_t* h, int fd) {
    Vst3Plugin* self = self_of(h);
    for (auto it = self->fds.begin(); it != self->fds.end(); ++it) {
        if (it->fd != fd) continue;
        loop_unregister(*self, it->handler);
        self->fds.erase(it);
        return true;
    }
    return false;
}
const clap_host_posix_fd_support_t host_fd{fd_register, fd_modify, fd_unregister};

const void* CLAP_ABI get_extension(const clap_host_t*, const char* id) {
    if (!id) return nullptr;
    if (!std::strcmp(id, CLAP_EXT_THREAD_CHECK)) return &thread_check;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &host_params;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &host_latency;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &host_state;
    if (!std::strcmp(id, CLAP_EXT_TAIL)) return &host_tail;
    if (!std::strcmp(id, CLAP_EXT_GUI)) return &host_gui;
    if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &host_timer;
#if !defined(_WIN32)
    if (!std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT)) return &host_fd;
#endif
    return nullptr;
}

}  // namespace

void init_clap_host(Vst3Plugin& self) {
    self.clap_host = {};
    self.clap_host.clap_version = CLAP_VERSION_INIT;
    self.clap_host.host_data = &self;
    self.clap_host.name = "VST3 front";
    self.clap_host.vendor = "";
    self.clap_host.url = "";
    self.clap_host.version = "1.0";
    self.clap_host.get_extension = get_extension;
    self.clap_host.request_restart = request_restart;
    self.clap_host.request_process = request_process;
    self.clap_host.request_callback = request_callback;
}

}  // namespace solka::vst3
