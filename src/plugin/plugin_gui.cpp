// The editor's window for the host: CLAP's gui extension (embedded windows
// only), and on Linux the timer and descriptor callbacks that run the window.
// Everything here is on the main thread; there is no GUI thread of our own.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "editor/assets/editor_assets.h"
#include "editor/editor.h"
#include "editor/presets/presets.h"
#include "editor/window/editor_window.h"
#include "plugin/plugin_editor_host.h"
#include "plugin/plugin_instance.h"

namespace solka::clap_layer {

#if defined(_WIN32)
static constexpr const char* WINDOW_API = CLAP_WINDOW_API_WIN32;
#else
static constexpr const char* WINDOW_API = CLAP_WINDOW_API_X11;
#endif

// About 60 frames a second; hosts may stretch the period.
static constexpr uint32_t FRAME_PERIOD_MS = 16;

// The editor record outlives its windows: made at the first create, freed
// with the plug-in. The rest belongs to one create ... destroy.
struct PluginEditor {
    // Allocates and may throw, which is why gui_create builds it inside a try block. Host is
    // declared before editor, so it is constructed first and destroyed last.
    explicit PluginEditor(SolkaPlugin& self)
        : host(self), editor(preset_folder(), assets::faceplate_rgba(), assets::kalam_bold_ttf()) {}

    PluginEditorHost host;
    Editor editor;

    bool created = false;
    // Physical pixels per logical unit. Editor and window sizes are logical; sizes exchanged with
    // the host are physical and go through to_physical.
    double scale = 1.0;
    std::unique_ptr<window::EditorWindow> window;
    const clap_host_gui_t* host_gui = nullptr;
    const clap_host_timer_support_t* host_timer = nullptr;
    const clap_host_posix_fd_support_t* host_fd = nullptr;
    // CLAP_INVALID_ID means no timer is registered; stop_timer and gui_show rely on that to avoid
    // unregistering or registering twice.
    clap_id timer = CLAP_INVALID_ID;
    // Holds a descriptor only while it is registered with the host, otherwise -1, so close_window
    // knows whether there is something to unregister.
    int fd = -1;
};

namespace {

PluginEditor* editor_of(const clap_plugin_t* p) { return self_of(p)->editor; }
// Null before the first create and also between a destroy and the next create, when the record
// still exists but no gui does. The gui entry points use this as their gate.
PluginEditor* created_editor(const clap_plugin_t* p) {
    PluginEditor* ed = editor_of(p);
    return ed && ed->created ? ed : nullptr;
}

// Rounds to the nearest pixel, halves away from zero: 801 at scale 1.5 is 1201.5 and gives 1202.
// Sizes coming from the host are compared with results of this same function, so both sides must
// round alike.
uint32_t to_physical(uint32_t logical, double scale) { return static_cast<uint32_t>(std::lround(logical * scale)); }

const void* host_extension(const SolkaPlugin& self, const char* id) {
    return self.host && self.host->get_extension ? self.host->get_extension(self.host, id) : nullptr;
}

// May run repeatedly: gui_hide calls it and close_window calls it again later. Clearing the id
// also makes timer_on_timer ignore a late tick that carries the old one.
void stop_timer(SolkaPlugin& self, PluginEditor& ed) {
    if (ed.timer != CLAP_INVALID_ID && ed.host_timer) ed.host_timer->unregister_timer(self.host, ed.timer);
    ed.timer = CLAP_INVALID_ID;
    if (ed.window) ed.window->stop_frame_timer();
}

void close_window(SolkaPlugin& self, PluginEditor& ed) {
    // A knob drag cut short by the closing ends its gesture: the host never
    // keeps one open.
    if (ed.window) {
        ed.editor.window_closing(ed.host);
        ed.host.after_frame();
    }
    // The timer and the descriptor are given back while the window still exists; resetting the
    // window first would leave the host calling for a connection whose owner is gone.
    stop_timer(self, ed);
    if (ed.fd >= 0 && ed.host_fd) ed.host_fd->unregister_fd(self.host, ed.fd);
    ed.fd = -1;
    ed.window.reset();
}

// After each frame: the window size the frame asked for, and a flush request
// for the gestures it queued.
void after_frame(void* data) {
    auto& self = *static_cast<SolkaPlugin*>(data);
    PluginEditor& ed = *self.editor;
    if (const auto size = ed.host.take_size_request(); size && ed.window) {
        const uint32_t pw = to_physical(size->width, ed.scale), ph = to_physical(size->height, ed.scale);
        // The host is asked first, in physical pixels. Only when it agrees do the window and the
        // stored size change, both in logical units; on a refusal all three keep the old size.
        if (ed.host_gui && ed.host_gui->request_resize && ed.host_gui->request_resize(self.host, pw, ph)) {
            ed.window->set_size(size->width, size->height);
            self.params->set_editor_state(*size);
        }
    }
    ed.host.after_frame();
}

bool CLAP_ABI gui_is_api_supported(const clap_plugin_t*, const char* api, bool is_floating) {
    return api && !is_floating && !std::strcmp(api, WINDOW_API);
}

bool CLAP_ABI gui_get_preferred_api(const clap_plugin_t*, const char** api, bool* is_floating) {
    if (!api || !is_floating) return false;
    *api = WINDOW_API;
    *is_floating = false;
    return true;
}

bool CLAP_ABI gui_create(const clap_plugin_t* p, const char* api, bool is_floating) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "gui.create");
    if (!gui_is_api_supported(p, api, is_floating)) return false;
    if (self.editor && self.editor->created) return false;  // one gui at a time
#if !defined(_WIN32)
    // The window runs from the host's timer: without one it could never draw.
    const auto* timer = static_cast<const clap_host_timer_support_t*>(host_extension(self, CLAP_EXT_TIMER_SUPPORT));
    // Both functions are checked here because gui_show and stop_timer later call them without
    // testing them again.
    if (!timer || !timer->register_timer || !timer->unregister_timer) return false;
#endif
    // A second create reuses the record kept from the first. An exception must not cross the C
    // interface, so a failed construction becomes false and self.editor stays null, leaving a
    // later create free to try again.
    if (!self.editor) {
        try {
            self.editor = new PluginEditor(self);
        } catch (...) {
            return false;
        }
    }
    PluginEditor& ed = *self.editor;
    ed.host_gui = static_cast<const clap_host_gui_t*>(host_extension(self, CLAP_EXT_GUI));
    ed.host_timer = static_cast<const clap_host_timer_support_t*>(host_extension(self, CLAP_EXT_TIMER_SUPPORT));
    ed.host_fd = static_cast<const clap_host_posix_fd_support_t*>(host_extension(self, CLAP_EXT_POSIX_FD_SUPPORT));
    // An incomplete table counts as none, so later code need only test the pointer.
    if (ed.host_fd && (!ed.host_fd->register_fd || !ed.host_fd->unregister_fd)) ed.host_fd = nullptr;
    // Replaces the stored size with one the editor offers before the host asks for it.
    self.params->set_editor_state(offered_size(self.params->editor_state()));
    ed.created = true;
    return true;
}

void CLAP_ABI gui_destroy(const clap_plugin_t* p) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "gui.destroy");
    PluginEditor* ed = created_editor(p);
    if (!ed) return;
    // The window, timer and descriptor go, but the PluginEditor stays for the next create;
    // destroy_editor frees it.
    close_window(self, *ed);
    ed->created = false;
}

bool CLAP_ABI gui_set_scale(const clap_plugin_t* p, double scale) {
    expect_thread(self_of(p), Thread::main, "gui.set_scale");
    PluginEditor* ed = created_editor(p);
    // Scales from 0.5 to 4.0 inclusive are accepted; a refused one leaves the present scale in
    // place. Before set_parent the value is only stored, and gui_set_parent hands it to the new
    // window.
    if (!ed || !std::isfinite(scale) || scale < 0.5 || scale > 4.0) return false;
    ed->scale = scale;
    if (ed->window) ed->window->set_scale(scale);
    return true;
}

bool CLAP_ABI gui_get_size(const clap_plugin_t* p, uint32_t* width, uint32_t* height) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "gui.get_size");
    PluginEditor* ed = created_editor(p);
    if (!ed || !width || !height) return false;
    // Passed through offered_size again because state_load can replace the stored editor state
    // after gui_create.
    const EditorState s = offered_size(self.params->editor_state());
    *width = to_physical(s.width, ed->scale);
    *height = to_physical(s.height, ed->scale);
    return true;
}

bool CLAP_ABI gui_can_resize(const clap_plugin_t*) { return false; }

bool CLAP_ABI gui_get_resize_hints(const clap_plugin_t*, clap_gui_resize_hints_t*) { return false; }

// Not resizable by dragging: the nearest offered size that fits, else the smaller one.
bool CLAP_ABI gui_adjust_size(const clap_plugin_t* p, uint32_t* width, uint32_t* height) {
    expect_thread(self_of(p), Thread::main, "gui.adjust_size");
    PluginEditor* ed = created_editor(p);
    if (!ed || !width || !height) return false;
    // Both sides must reach the full size. A request with the full width but one pixel too little
    // height gets the small size, as does one below the small size.
    const bool big = *width >= to_physical(EDITOR_WIDTH, ed->scale) && *height >= to_physical(EDITOR_HEIGHT, ed->scale);
    *width = to_physical(big ? EDITOR_WIDTH : EDITOR_SMALL_WIDTH, ed->scale);
    *height = to_physical(big ? EDITOR_HEIGHT : EDITOR_SMALL_HEIGHT, ed->scale);
    return true;
}

bool CLAP_ABI gui_set_size(const clap_plugin_t* p, uint32_t width, uint32_t height) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "gui.set_size");
    PluginEditor* ed = created_editor(p);
    if (!ed) return false;
    // Only an exact match with one of the two offered sizes at the present scale is taken; one
    // pixel off returns false. The logical size of the match is what gets stored, so the stored
    // size does not depend on the scale.
    for (const EditorState s : {EditorState{EDITOR_WIDTH, EDITOR_HEIGHT}, EditorState{EDITOR_SMALL_WIDTH, EDITOR_SMALL_HEIGHT}}) {
        if (width != to_physical(s.width, ed->scale) || height != to_physical(s.height, ed->scale)) continue;
        // With no window yet the size is just remembered, and gui_set_parent opens the window with
        // it.
        if (ed->window && !ed->window->set_size(s.width, s.height)) return false;
        self.params->set_editor_state(s);
        return true;
    }
    return false;
}

bool CLAP_ABI gui_set_parent(const clap_plugin_t* p, const clap_window_t* parent) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "gui.set_parent");
    PluginEditor* ed = created_editor(p);
    // An existing window makes a second set_parent fail, so an open window is not replaced without
    // close_window.
    if (!ed || !parent || !parent->api || std::strcmp(parent->api, WINDOW_API) != 0 || ed->window) return false;
#if defined(_WIN32)
    const auto handle = reinterpret_cast<uintptr_t>(parent->win32);
#else
    const auto handle = static_cast<uintptr_t>(parent->x11);
#endif
    if (!handle) return false;
    const EditorState s = offered_size(self.params->editor_state());
    window::WindowSetup setup;
    setup.parent = handle;
    setup.width = s.width;
    setup.height = s.height;
    setup.scale = ed->scale;
    setup.after_frame = after_frame;
    // The window keeps a raw pointer to the instance, which must therefore outlive it;
    // plugin_destroy closes the window before deleting the instance.
    setup.after_frame_data = &self;
    std::string error;
    try {
        // If open throws, the assignment does not happen and the window stays null, so both kinds
        // of failure end in the same check below.
        ed->window = window::EditorWindow::open(ed->editor, ed->host, setup, error);
    } catch (...) {
        error = "out of memory";
    }
    if (!ed->window) {
        std::fprintf(stderr, "SOLKA: the editor window could not open: %s\n", error.c_str());
        return false;
    }
    ed->fd = ed->window->connection_fd();
    // Descriptor events are optional. Without the extension, or when registration fails, fd
    // becomes -1, fd_on_fd has nothing to match and the window depends on the timer ticks alone.
    if (ed->fd >= 0 && !(ed->host_fd && ed->host_fd->register_fd(self.host, ed->fd, CLAP_POSIX_FD_READ))) ed->fd = -1;
    return true;
}

bool CLAP_ABI gui_set_transient(const clap_plugin_t*, const clap_window_t*) { return false; }

void CLAP_ABI gui_suggest_title(const clap_plugin_t*, const char*) {}

bool CLAP_ABI gui_show(const clap_plugin_t* p) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "gui.show");
    PluginEditor* ed = created_editor(p);
    if (!ed || !ed->window) return false;  // shown before set_parent
    if (!ed->window->show()) return false;
#if defined(_WIN32)
    // The divisor must be floating point: 16 / 1000.0 is 0.016 seconds, while an integer division
    // would give 0.
    ed->window->start_frame_timer(FRAME_PERIOD_MS / 1000.0);
#else
    // A repeated show keeps the timer it already has. If registration fails, the id is reset in
    // case the host wrote to it, and the window is hidden again, since it would get no frames.
    if (ed->timer == CLAP_INVALID_ID && !ed->host_timer->register_timer(self.host, FRAME_PERIOD_MS, &ed->timer)) {
        ed->timer = CLAP_INVALID_ID;
        ed->window->hide();
        return false;
    }
#endif
    return true;
}

bool CLAP_ABI gui_hide(const clap_plugin_t* p) {
    SolkaPlugin& self = *self_of(p);
    expect_thread(&self, Thread::main, "gui.hide");
    PluginEditor* ed = created_editor(p);
    if (!ed || !ed->window) return false;
    // Stops the ticks before hiding. The descriptor stays registered, so connection events are
    // still handled while hidden.
    stop_timer(self, *ed);
    return ed->window->hide();
}

void CLAP_ABI timer_on_timer(const clap_plugin_t* p, clap_id timer_id) {
    expect_thread(self_of(p), Thread::main, "timer-support.on_timer");
    PluginEditor* ed = created_editor(p);
    if (ed && ed->window && timer_id == ed->timer) ed->window->idle(true);
}

// The X connection has events: handle them now, draw at the next tick.
void CLAP_ABI fd_on_fd(const clap_plugin_t* p, int fd, clap_posix_fd_flags_t) {
    expect_thread(self_of(p), Thread::main, "posix-fd-support.on_fd");
    PluginEditor* ed = created_editor(p);
    if (ed && ed->window && fd == ed->fd) ed->window->idle(false);
}

}  // namespace

// Covers a host that destroys the plug-in without calling gui.destroy first. After an ordinary
// gui.destroy, close_window finds nothing left to release and only the record is freed.
void destroy_editor(SolkaPlugin& self) {
    if (!self.editor) return;
    close_window(self, *self.editor);
    delete self.editor;
    self.editor = nullptr;
}

// Filled by position, so the order must follow the fields of clap_plugin_gui_t.
const clap_plugin_gui_t gui_ext{gui_is_api_supported, gui_get_preferred_api, gui_create,     gui_destroy,
                                gui_set_scale,        gui_get_size,          gui_can_resize, gui_get_resize_hints,
                                gui_adjust_size,      gui_set_size,          gui_set_parent, gui_set_transient,
                                gui_suggest_title,    gui_show,              gui_hide};
const clap_plugin_timer_support_t timer_support_ext{timer_on_timer};
const clap_plugin_posix_fd_support_t posix_fd_support_ext{fd_on_fd};

}  // namespace solka::clap_layer
