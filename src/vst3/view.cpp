// The editor's view and the run-loop handlers behind the plug-in's timers.
#include "vst3/view.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "vst3/plugin.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace solka::vst3 {

// How often the layer runs the plug-in's main-thread requests while a view is
// open (its editor's gestures reach the host's handler at this pace).
inline constexpr uint32_t TICK_MS = 15;

// One registration on the host's loop: a plug-in timer, a descriptor, or the
// layer's own tick. A COM object because the host holds it.
struct LoopHandler {
    // The kind decides which face start() hands to the loop and which plug-in call fire() makes.
    // Only fd uses the event face; timer and tick both go through the timer face.
    enum class Kind { timer, fd, tick };
    Face<TimerHandlerVtbl, LoopHandler> timer_face;
    Face<EventHandlerVtbl, LoopHandler> event_face;
    // The first reference belongs to whoever made the handler and is dropped in loop_unregister().
    std::atomic<uint32_t> refs{1};
    // Cleared by loop_unregister(), so a handler the host still holds can fire afterwards without
    // reaching the plug-in.
    Vst3Plugin* plugin = nullptr;
    Kind kind = Kind::tick;
    clap_id timer_id = 0;
    int fd = -1;
    uint32_t period_ms = TICK_MS;
    v3_run_loop** loop = nullptr;  // where it is registered; null when not
#if defined(_WIN32)
    // The id SetTimer gave, or 0 while not running. It plays the part that loop plays on the other
    // platforms.
    UINT_PTR win_timer = 0;
#endif
    void fire();
};

namespace {

v3_result V3_API handler_query(void* self, const v3_tuid iid, void** obj);
uint32_t V3_API handler_ref(void* self);
uint32_t V3_API handler_unref(void* self);

LoopHandler* handler_of_timer(void* self) { return owner_of<TimerHandlerVtbl, LoopHandler>(self); }

void V3_API on_timer(void* self) { handler_of_timer(self)->fire(); }
void V3_API on_fd_is_set(void* self, int) { owner_of<EventHandlerVtbl, LoopHandler>(self)->fire(); }

// Both tables share one set of query, ref and unref functions, so these must work from either
// face, while on_timer and on_fd_is_set each receive only their own.
const TimerHandlerVtbl timer_handler_vtbl{{handler_query, handler_ref, handler_unref}, {on_timer}};
const EventHandlerVtbl event_handler_vtbl{{handler_query, handler_ref, handler_unref}, {on_fd_is_set}};

v3_result V3_API handler_query(void* self, const v3_tuid iid, void** obj) {
    if (!obj) return RESULT_INVALID_ARG;
    // Both faces share the owner's position in the face struct: find the owner
    // through the first face's layout (the owner pointer is the second word).
    LoopHandler* h = static_cast<Face<TimerHandlerVtbl, LoopHandler>*>(self)->owner;
    void* face = nullptr;
    // The base interface is answered with the timer face whichever face was asked, so a host
    // comparing base pointers sees one object.
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_timer_handler_iid)) face = &h->timer_face;
    else if (same_iid(iid, v3_event_handler_iid)) face = &h->event_face;
    return answer_query(face, obj, h->refs);
}
uint32_t V3_API handler_ref(void* self) { return ++static_cast<Face<TimerHandlerVtbl, LoopHandler>*>(self)->owner->refs; }
// The count is kept in a local because the handler may already be deleted when the result is
// returned.
uint32_t V3_API handler_unref(void* self) {
    LoopHandler* h = static_cast<Face<TimerHandlerVtbl, LoopHandler>*>(self)->owner;
    const uint32_t left = --h->refs;
    if (left == 0) delete h;
    return left;
}

#if defined(_WIN32)
// Thread timers of the main thread carry no user pointer: a small table maps
// their ids to handlers.
std::mutex win_timers_mutex;
// Plain pointers without a reference of their own. An entry lives from start() to stop(), which
// must therefore run before the handler's last reference goes.
std::vector<LoopHandler*> win_timers;

// Looks the handler up under the lock but fires it outside. The callback may end in stop(), which
// takes the same non-recursive mutex, and the extra reference keeps the handler alive until fire()
// has returned.
void CALLBACK win_timer_proc(HWND, UINT, UINT_PTR id, DWORD) {
    LoopHandler* found = nullptr;
    {
        std::lock_guard lock(win_timers_mutex);
        for (LoopHandler* h : win_timers)
            if (h->win_timer == id) found = h;
        if (found) ++found->refs;
    }
    if (!found) return;
    found->fire();
    handler_unref(&found->timer_face);
}
#endif

// Returns a handler with one reference that is not yet on a loop, or null when memory runs out.
// Both faces need their owner set here, since every entry point finds the handler through it.
LoopHandler* new_handler(Vst3Plugin& self, LoopHandler::Kind kind) {
    auto* h = new (std::nothrow) LoopHandler;
    if (!h) return nullptr;
    h->timer_face = {&timer_handler_vtbl, h};
    h->event_face = {&event_handler_vtbl, h};
    h->plugin = &self;
    h->kind = kind;
    return h;
}

#if !defined(_WIN32)
// A loop counts only while the view is attached. The host's frame, which supplies it in
// set_frame(), has to be there before attached() for loop_attach() to find anything.
v3_run_loop** run_loop_of(Vst3Plugin& self) { return self.view && self.view->attached ? self.view->run_loop : nullptr; }
#endif

// Puts a handler on the loop: the host's IRunLoop on Linux, a thread timer on
// Windows. Returns false when there is no loop yet.
bool start(Vst3Plugin& self, LoopHandler& h) {
#if defined(_WIN32)
    (void)self;
    // Descriptors have no thread timer to stand for them, so they are refused. A handler already
    // running is refused too, which makes a second start() harmless.
    if (h.kind == LoopHandler::Kind::fd || h.win_timer) return false;
    // With no window given, the system picks the id and the timer runs through the calling
    // thread's message loop. Starting and stopping therefore belong on the same thread.
    h.win_timer = SetTimer(nullptr, 0, h.period_ms, win_timer_proc);
    if (!h.win_timer) return false;
    std::lock_guard lock(win_timers_mutex);
    win_timers.push_back(&h);
    return true;
#else
    v3_run_loop** loop = run_loop_of(self);
    // Refusing a handler that is already registered keeps the host from holding it twice when
    // loop_attach() meets it again.
    if (!loop || h.loop) return false;
    const RunLoopVtbl& rl = vtbl_of<RunLoopVtbl>(loop);
    v3_result r;
    if (h.kind == LoopHandler::Kind::fd)
        r = rl.loop.register_event_handler(loop, reinterpret_cast<v3_event_handler**>(&h.event_face), h.fd);
    else
        r = rl.loop.register_timer(loop, reinterpret_cast<v3_timer_handler**>(&h.timer_face), h.period_ms);
    if (r != V3_OK) return false;
    // Remembered only after the host accepted, so stop() never unregisters something the host did
    // not take.
    h.loop = loop;
    return true;
#endif
}

// Takes the handler off the loop but keeps it and its references, so start() can put it back
// later. Calling it on a stopped handler does nothing.
void stop(LoopHandler& h) {
#if defined(_WIN32)
    if (h.win_timer) {
        KillTimer(nullptr, h.win_timer);
        std::lock_guard lock(win_timers_mutex);
        win_timers.erase(std::remove(win_timers.begin(), win_timers.end(), &h), win_timers.end());
        h.win_timer = 0;
    }
#else
    if (!h.loop) return;
    // Uses the loop stored at registration and not run_loop_of(), which already answers null here
    // because removed() clears the attached flag before it detaches the loop.
    const RunLoopVtbl& rl = vtbl_of<RunLoopVtbl>(h.loop);
    if (h.kind == LoopHandler::Kind::fd)
        rl.loop.unregister_event_handler(h.loop, reinterpret_cast<v3_event_handler**>(&h.event_face));
    else
        rl.loop.unregister_timer(h.loop, reinterpret_cast<v3_timer_handler**>(&h.timer_face));
    h.loop = nullptr;
#endif
}

LoopHandler* tick_handler(Vst3Plugin& self);

}  // namespace

// Runs one event for the plug-in. It does nothing once the handler is unregistered or the CLAP
// instance is gone.
void LoopHandler::fire() {
    Vst3Plugin* p = plugin;
    if (!p || !p->plugin) return;
    switch (kind) {
        case Kind::timer:
            if (p->timer_ext) p->timer_ext->on_timer(p->plugin, timer_id);
            break;
        case Kind::fd: {
            // The host reports only that the descriptor is set, not for what. The flags come from
            // the registration, looked up at each event so that a change in the list takes effect
            // at once, with read as the fallback.
            clap_posix_fd_flags_t flags = CLAP_POSIX_FD_READ;
            for (const FdReg& r : p->fds)
                if (r.fd == fd) flags = r.flags;
            if (p->fd_ext) p->fd_ext->on_fd(p->plugin, fd, flags);
            break;
        }
        case Kind::tick:
            p->main_tick();
            break;
    }
}

// The handler is stored before start(), whose result is ignored on purpose: without a loop the
// handler simply waits in the list until loop_attach() starts it.
void loop_register_timer(Vst3Plugin& self, TimerReg& timer) {
    LoopHandler* h = new_handler(self, LoopHandler::Kind::timer);
    if (!h) return;
    h->timer_id = timer.id;
    h->period_ms = timer.period_ms;
    timer.handler = h;
    start(self, *h);
}

void loop_register_fd(Vst3Plugin& self, FdReg& fd) {
    LoopHandler* h = new_handler(self, LoopHandler::Kind::fd);
    if (!h) return;
    h->fd = fd.fd;
    fd.handler = h;
    start(self, *h);
}

// The order matters: off the loop first, then cut from the plug-in, then the creator's reference
// dropped. If the host still holds a reference, the object lives on but fire() returns at once.
// Null is accepted.
void loop_unregister(Vst3Plugin&, LoopHandler* h) {
    if (!h) return;
    stop(*h);
    h->plugin = nullptr;
    handler_unref(&h->timer_face);
}

// A loop has come (a view was attached): everything registered so far starts.
void Vst3Plugin::loop_attach() {
    for (TimerReg& t : timers)
        if (t.handler) start(*this, *t.handler);
    for (FdReg& f : fds)
        if (f.handler) start(*this, *f.handler);
    // The tick is made only when a loop comes, so without an open view nothing calls main_tick()
    // from here.
    if (LoopHandler* t = tick_handler(*this)) start(*this, *t);
}

// The loop goes away (view removed, instance destroyed): nothing stays on it.
void Vst3Plugin::loop_detach() {
    // Timer and descriptor handlers are only stopped and stay in their lists for the next
    // loop_attach(). The tick handler is released and made anew next time.
    for (TimerReg& t : timers)
        if (t.handler) stop(*t.handler);
    for (FdReg& f : fds)
        if (f.handler) stop(*f.handler);
    if (tick) {
        loop_unregister(*this, tick);
        tick = nullptr;
    }
}

namespace {

LoopHandler* tick_handler(Vst3Plugin& self) {
    if (!self.tick) self.tick = new_handler(self, LoopHandler::Kind::tick);
    return self.tick;
}

View* view_of(void* self) { return owner_of<ViewVtbl, View>(self); }

#if defined(_WIN32)
constexpr const char* PLATFORM_TYPE = V3_VIEW_PLATFORM_TYPE_HWND;
constexpr const char* CLAP_API = CLAP_WINDOW_API_WIN32;
#else
constexpr const char* PLATFORM_TYPE = V3_VIEW_PLATFORM_TYPE_X11;
constexpr const char* CLAP_API = CLAP_WINDOW_API_X11;
#endif

// Null once the view has lost its plug-in or the plug-in its CLAP instance. Callers test this
// before touching v->plugin.
const clap_plugin_gui_t* gui_of(View* v) {
    return v->plugin && v->plugin->plugin ? v->plugin->gui_ext : nullptr;
}

// Creates the editor on first need, since the host may ask for the size before it attaches a
// window. Later calls find the flag set and only confirm that the gui is still reachable. False
// means no call may be made on the gui.
bool ensure_gui(View* v) {
    const clap_plugin_gui_t* gui = gui_of(v);
    if (!gui) return false;
    if (!v->gui_created) {
        if (!gui->create(v->plugin->plugin, CLAP_API, false)) return false;
        v->gui_created = true;
        // A scale the host gave before the editor existed was only stored, so it is applied here,
        // ahead of any size query or parent window.
        if (v->scale > 0.0) gui->set_scale(v->plugin->plugin, v->scale);
    }
    return true;
}

// May be called twice: the flag stops a second destroy, and it is cleared even when the plug-in is
// already gone.
void destroy_gui(View* v) {
    const clap_plugin_gui_t* gui = gui_of(v);
    if (gui && v->gui_created) gui->destroy(v->plugin->plugin);
    v->gui_created = false;
}

v3_result V3_API view_query(void* self, const v3_tuid iid, void** obj);
uint32_t V3_API view_ref(void* self);
uint32_t V3_API view_unref(void* self);

v3_result V3_API is_platform_type_supported(void* self, const char* type) {
    View* v = view_of(self);
    const clap_plugin_gui_t* gui = gui_of(v);
    if (!type || std::strcmp(type, PLATFORM_TYPE) != 0 || !gui) return V3_FALSE;
    return gui->is_api_supported(v->plugin->plugin, CLAP_API, false) ? V3_TRUE : V3_FALSE;
}

// Embeds the editor in the host's window. If the plug-in refuses the parent, the view stays
// unattached but the gui stays created, so the host may try again.
v3_result V3_API attached(void* self, void* parent, const char* type) {
    View* v = view_of(self);
    if (!parent || !type || std::strcmp(type, PLATFORM_TYPE) != 0) return V3_FALSE;
    if (v->attached) return V3_FALSE;
    if (!ensure_gui(v)) return V3_FALSE;
    Vst3Plugin& p = *v->plugin;
    clap_window_t w{};
    w.api = CLAP_API;
#if defined(_WIN32)
    w.win32 = parent;
#else
    // On X11 the host passes the window's number in the pointer itself, so it is converted and
    // never dereferenced.
    w.x11 = static_cast<clap_xwnd>(reinterpret_cast<uintptr_t>(parent));
#endif
    if (!p.gui_ext->set_parent(p.plugin, &w)) return V3_FALSE;
    // Set before loop_attach(), because run_loop_of() hides the loop from an unattached view and
    // no handler would start.
    v->attached = true;
    p.loop_attach();
    p.gui_ext->show(p.plugin);
    return V3_OK;
}

// Undoes attached(). The flag goes first, so on the host's run loop nothing registered during the
// teardown can start again. The gui is destroyed before the loop is detached, and since no tick
// follows after that, main_tick() is run once by hand.
v3_result V3_API removed(void* self) {
    View* v = view_of(self);
    if (!v->attached) return V3_FALSE;
    v->attached = false;
    if (v->plugin) {
        if (v->plugin->gui_ext && v->gui_created) v->plugin->gui_ext->hide(v->plugin->plugin);
        destroy_gui(v);  // the plug-in drops its timers here
        v->plugin->loop_detach();
        v->plugin->main_tick();  // gestures left in the queue still reach the host
    }
    return V3_OK;
}

v3_result V3_API on_wheel(void*, float) { return V3_FALSE; }
v3_result V3_API on_key_down(void*, int16_t, int16_t, int16_t) { return V3_FALSE; }
v3_result V3_API on_key_up(void*, int16_t, int16_t, int16_t) { return V3_FALSE; }

v3_result V3_API get_size(void* self, v3_view_rect* rect) {
    View* v = view_of(self);
    if (!rect) return RESULT_INVALID_ARG;
    if (!ensure_gui(v)) return V3_FALSE;
    uint32_t w = 0, h = 0;
    if (!v->plugin->gui_ext->get_size(v->plugin->plugin, &w, &h)) return V3_FALSE;
    *rect = {0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
    return V3_OK;
}

// The host has resized the window and the editor follows. An empty or inverted rectangle is
// refused before the casts, where a width of -1 would turn into a huge unsigned number.
v3_result V3_API on_size(void* self, v3_view_rect* rect) {
    View* v = view_of(self);
    if (!rect) return RESULT_INVALID_ARG;
    if (!ensure_gui(v)) return V3_FALSE;
    const clap_plugin_gui_t* gui = v->plugin->gui_ext;
    const clap_plugin_t* pl = v->plugin->plugin;
    const int32_t rw = rect->right - rect->left, rh = rect->bottom - rect->top;
    if (rw <= 0 || rh <= 0) return RESULT_INVALID_ARG;
    uint32_t w = static_cast<uint32_t>(rw), h = static_cast<uint32_t>(rh);
    if (!gui->can_resize(pl)) {
        // Not resizable by dragging, yet an editor may offer a few sizes of
        // its own: one of them is taken, any other refused (the size stays).
        uint32_t cw = 0, ch = 0;
        if (gui->get_size(pl, &cw, &ch) && cw == w && ch == h) return V3_OK;
        return gui->set_size(pl, w, h) ? V3_OK : V3_FALSE;
    }
    // May change w and h to the nearest size the editor likes. Its result is not checked, because
    // set_size() has the last word.
    gui->adjust_size(pl, &w, &h);
    return gui->set_size(pl, w, h) ? V3_OK : V3_FALSE;
}

v3_result V3_API on_focus(void*, v3_bool) { return V3_OK; }

// Replaces the host's frame and the run loop found through it; null just lets both go. Each
// pointer kept here holds one reference, released on the next call or in view_unref().
v3_result V3_API set_frame(void* self, v3_plugin_frame** frame) {
    View* v = view_of(self);
    if (v->run_loop) release(v->run_loop);
    v->run_loop = nullptr;
    if (v->frame) release(v->frame);
    v->frame = frame;
    if (frame) {
        vtbl_of<v3_funknown>(frame).ref(frame);
        void* loop = nullptr;
        // A frame without a run loop is no error: run_loop stays null, and on the platforms that
        // need it the handlers wait.
        if (query(frame, v3_run_loop_iid, &loop) == V3_OK && loop) v->run_loop = static_cast<v3_run_loop**>(loop);
    }
    return V3_OK;
}

v3_result V3_API can_resize(void* self) {
    View* v = view_of(self);
    if (!ensure_gui(v)) return V3_FALSE;
    return v->plugin->gui_ext->can_resize(v->plugin->plugin) ? V3_TRUE : V3_FALSE;
}

// Rewrites the host's proposed rectangle to a size the editor can take. The left and top edges
// stay, only the right and bottom ones move.
v3_result V3_API check_size_constraint(void* self, v3_view_rect* rect) {
    View* v = view_of(self);
    if (!rect) return RESULT_INVALID_ARG;
    if (!ensure_gui(v)) return V3_FALSE;
    const clap_plugin_gui_t* gui = v->plugin->gui_ext;
    const clap_plugin_t* pl = v->plugin->plugin;
    const int32_t rw = rect->right - rect->left, rh = rect->bottom - rect->top;
    // An inverted or empty rectangle counts as 1 pixel: a width of -5 becomes 1 and not a value
    // near four billion.
    uint32_t w = static_cast<uint32_t>(std::max(rw, 1)), h = static_cast<uint32_t>(std::max(rh, 1));
    // A fixed-size editor that still offers sizes (a small and a large one)
    // snaps the offer to them; one that cannot keeps its own size.
    if (!gui->adjust_size(pl, &w, &h)) {
        // A resizable editor that cannot adjust refuses the offer. A fixed one answers with its
        // current size: an offer of 800 by 500 at 0, 0 to a 600 by 400 editor comes back as 600 by
        // 400.
        if (gui->can_resize(pl) || !gui->get_size(pl, &w, &h)) return V3_FALSE;
    }
    rect->right = rect->left + static_cast<int32_t>(w);
    rect->bottom = rect->top + static_cast<int32_t>(h);
    return V3_OK;
}

v3_result V3_API set_content_scale_factor(void* self, float factor) {
    View* v = owner_of<ContentScaleVtbl, View>(self);
    // Written as a negated comparison so that NaN is refused along with zero and negative factors.
    if (!(factor > 0.0f)) return RESULT_INVALID_ARG;
    // Stored even when no gui exists yet; ensure_gui() hands it over on creation.
    v->scale = factor;
    const clap_plugin_gui_t* gui = v->gui_created ? gui_of(v) : nullptr;
    if (!gui) return V3_OK;
    const clap_plugin_t* pl = v->plugin->plugin;
    uint32_t w0 = 0, h0 = 0, w = 0, h = 0;
    // The size before the change, to be compared with the one after it. Without it the host is not
    // asked to resize.
    const bool had_size = gui->get_size(pl, &w0, &h0);
    if (!gui->set_scale(pl, factor)) return V3_FALSE;
    // An open editor that grew or shrank with the scale asks the host for its
    // new size (a window moved to a screen of another density).
    if (v->attached && had_size && gui->get_size(pl, &w, &h) && (w != w0 || h != h0)) view_request_resize(*v, w, h);
    return V3_OK;
}

const ViewVtbl view_vtbl{
    {view_query, view_ref, view_unref},
    {is_platform_type_supported, attached, removed, on_wheel, on_key_down, on_key_up, get_size, on_size, on_focus,
     set_frame, can_resize, check_size_constraint},
};
const ContentScaleVtbl scale_vtbl{{view_query, view_ref, view_unref}, {set_content_scale_factor}};

// Works from either face, because the owner pointer sits at the same place in both. view_query(),
// view_ref() and view_unref() are shared by the two tables and rely on it.
View* view_owner(void* self) { return static_cast<Face<ViewVtbl, View>*>(self)->owner; }

v3_result V3_API view_query(void* self, const v3_tuid iid, void** obj) {
    if (!obj) return RESULT_INVALID_ARG;
    View* v = view_owner(self);
    void* face = nullptr;
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_plugin_view_iid)) face = &v->view_face;
    else if (same_iid(iid, v3_plugin_view_content_scale_iid)) face = &v->scale_face;
    return answer_query(face, obj, v->refs);
}

uint32_t V3_API view_ref(void* self) { return ++view_owner(self)->refs; }

// The last reference tears down in a fixed order. A host that never called removed() gets it done
// here, while the run loop is still held for unregistering. The plug-in's back pointer is cleared
// before plugin_unref(), which may end the instance. Loop and frame go last.
uint32_t V3_API view_unref(void* self) {
    View* v = view_owner(self);
    const uint32_t left = --v->refs;
    if (left != 0) return left;
    if (v->attached) removed(&v->view_face);
    if (v->plugin) {
        destroy_gui(v);
        v->plugin->view = nullptr;
        plugin_unref(v->plugin);
    }
    if (v->run_loop) release(v->run_loop);
    if (v->frame) release(v->frame);
    delete v;
    return 0;
}

}  // namespace

// Must run while v.plugin and its CLAP instance are still usable, since hiding and destroying the
// editor go through them. Afterwards the null pointer makes ensure_gui() fail, and view_unref()
// skips the plug-in's part.
void view_plugin_gone(View& v) {
    if (v.attached) removed(&v.view_face);
    destroy_gui(&v);
    v.plugin = nullptr;
}

// False when the host gave no frame or refused. The host may call on_size() from inside
// resize_view(), so the view must be in a consistent state before this is called.
bool view_request_resize(View& v, uint32_t width, uint32_t height) {
    if (!v.frame) return false;
    v3_view_rect r{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    return vtbl_of<FrameVtbl>(v.frame).f.resize_view(v.frame, reinterpret_cast<v3_plugin_view**>(&v.view_face), &r) ==
           V3_OK;
}

v3_plugin_view** create_view(Vst3Plugin& self, const char* name) {
    if (!name || std::strcmp(name, "editor") != 0 || !self.gui_ext || self.view) return nullptr;
    if (!self.gui_ext->is_api_supported(self.plugin, CLAP_API, false)) return nullptr;
    auto* v = new (std::nothrow) View;
    if (!v) return nullptr;
    v->view_face = {&view_vtbl, v};
    v->scale_face = {&scale_vtbl, v};
    v->plugin = &self;
    v->api = CLAP_API;
    // The gui is tried before the instance is referenced or self.view is set, so a failure has
    // only the view itself to delete.
    if (!ensure_gui(v)) {
        delete v;
        return nullptr;
    }
    plugin_ref(&self);  // the view keeps the instance alive
    self.view = v;
    return reinterpret_cast<v3_plugin_view**>(&v->view_face);
}

}  // namespace solka::vst3
