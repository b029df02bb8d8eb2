// A small X11 host embeds the built plug-in's editor through CLAP's gui
// extension on a private Xvfb, runs it from its timer and descriptor
// callbacks, moves the real pointer with XTest and reads what the host gets
// back: gesture and value events from process and from flush, resize
// requests, and the window's own pixels.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/gui.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/ext/thread-check.h"
#include "clap/ext/timer-support.h"
#include "clap/plugin-factory.h"
#include "clap_host.h"
#include "editor/window/tests/xvfb_server.h"
#include "engine/params.h"
#include "engine/saved_state.h"
#include "plugin/clap_extra.h"

// Xlib last: its macros (None, Bool, Status) would rename names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>

#include "editor/window/tests/xtest_pointer.h"

namespace solka {
namespace {

using test::px;
using test::py;

// One thread plays both roles here: the flag is raised around calls that belong to the audio
// thread and lowered straight after, and the host's thread check answers from it.
thread_local bool on_audio = false;

// The host: main thread is the test's thread; process and flush while active
// run marked as the audio thread.
struct GuiHost {
    // get_extension hands out the addresses of these member tables, so the host must stay in place
    // for as long as the plug-in lives.
    clap_host_t host{};
    clap_host_gui_t gui{};
    clap_host_timer_support_t timers{};
    clap_host_posix_fd_support_t fds{};
    clap_host_params_t params{};
    clap_host_thread_check_t thread_check{};
    // When false, the descriptor extension is reported as absent and the editor has to run from
    // its timer alone.
    bool offer_fd = true;

    std::vector<clap_id> timer_ids;
    std::vector<int> fd_list;
    int flush_requests = 0;
    int resize_requests = 0;
    uint32_t resize_w = 0, resize_h = 0;

    static GuiHost& of(const clap_host_t* h) { return *static_cast<GuiHost*>(h->host_data); }

    GuiHost() {
        host.clap_version = CLAP_VERSION;
        host.host_data = this;
        host.name = "solka editor test host";
        host.vendor = "test";
        host.url = "";
        host.version = "1";
        // Lambdas without captures convert to the C function pointers CLAP expects; they reach
        // this object through host_data.
        host.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
            GuiHost& self = of(h);
            if (!std::strcmp(id, CLAP_EXT_GUI)) return &self.gui;
            if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &self.timers;
            if (!std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT)) return self.offer_fd ? &self.fds : nullptr;
            if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &self.params;
            if (!std::strcmp(id, CLAP_EXT_THREAD_CHECK)) return &self.thread_check;
            return nullptr;
        };
        host.request_restart = [](const clap_host_t*) {};
        host.request_process = [](const clap_host_t*) {};
        host.request_callback = [](const clap_host_t*) {};
        gui.resize_hints_changed = [](const clap_host_t*) {};
        // Records the size and agrees, but leaves the parent window as it is. Tests read the
        // request from the fields.
        gui.request_resize = [](const clap_host_t* h, uint32_t w, uint32_t hh) {
            GuiHost& self = of(h);
            ++self.resize_requests;
            self.resize_w = w;
            self.resize_h = hh;
            return true;
        };
        gui.request_show = [](const clap_host_t*) { return false; };
        gui.request_hide = [](const clap_host_t*) { return false; };
        gui.closed = [](const clap_host_t*, bool) {};
        timers.register_timer = [](const clap_host_t* h, uint32_t, clap_id* id) {
            // Static, so numbering carries on across hosts and openings. An id left over from a
            // closed editor therefore never matches a newer timer.
            static clap_id next = 100;
            *id = next++;
            of(h).timer_ids.push_back(*id);
            return true;
        };
        // Erases one matching entry and returns false for an unknown id, so the list shows exactly
        // the timers still registered.
        timers.unregister_timer = [](const clap_host_t* h, clap_id id) {
            auto& v = of(h).timer_ids;
            for (auto it = v.begin(); it != v.end(); ++it)
                if (*it == id) {
                    v.erase(it);
                    return true;
                }
            return false;
        };
        fds.register_fd = [](const clap_host_t* h, int fd, clap_posix_fd_flags_t) {
            of(h).fd_list.push_back(fd);
            return true;
        };
        fds.modify_fd = [](const clap_host_t*, int, clap_posix_fd_flags_t) { return true; };
        // Works like the timer list: what remains in it after the editor closes was not given
        // back.
        fds.unregister_fd = [](const clap_host_t* h, int fd) {
            auto& v = of(h).fd_list;
            for (auto it = v.begin(); it != v.end(); ++it)
                if (*it == fd) {
                    v.erase(it);
                    return true;
                }
            return false;
        };
        params.rescan = [](const clap_host_t*, clap_param_rescan_flags) {};
        params.clear = [](const clap_host_t*, clap_id, clap_param_clear_flags) {};
        // Only counted. The host never flushes by itself, so a test that wants the pending events
        // must call flush.
        params.request_flush = [](const clap_host_t* h) { ++of(h).flush_requests; };
        thread_check.is_main_thread = [](const clap_host_t*) { return !on_audio; };
        thread_check.is_audio_thread = [](const clap_host_t*) { return on_audio; };
    }
};

// What the plug-in sends: parameter events in order.
struct Recorded {
    uint16_t type;
    clap_id param;
    double value;
};
struct Sink {
    std::vector<Recorded> events;
    // The list's context is this object's own address, so a Sink must not be copied or moved while
    // in use. Event types other than values and gestures are accepted but not recorded.
    clap_output_events_t out{this, [](const clap_output_events_t* o, const clap_event_header_t* e) {
                                 auto& self = *static_cast<Sink*>(o->ctx);
                                 // The type decides which struct follows the header, so it is
                                 // checked before the cast.
                                 if (e->type == CLAP_EVENT_PARAM_VALUE) {
                                     const auto* v = reinterpret_cast<const clap_event_param_value_t*>(e);
                                     self.events.push_back({e->type, v->param_id, v->value});
                                 } else if (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ||
                                            e->type == CLAP_EVENT_PARAM_GESTURE_END) {
                                     const auto* g = reinterpret_cast<const clap_event_param_gesture_t*>(e);
                                     // Gesture events carry no value; 0.0 fills the field.
                                     self.events.push_back({e->type, g->param_id, 0.0});
                                 }
                                 return true;
                             }};
};

const uint32_t THR_ID = param_id_from_text("thr");
const uint32_t POWER_ID = param_id_from_text("power");

class EditorGui : public ::testing::Test {
protected:
    // One X server serves the whole suite. If it does not start, the pointer goes back to null,
    // and SetUp turns that into a failure of each test instead of a crash.
    static void SetUpTestSuite() {
        // User presets of these tests live in a folder of their own.
        presets_home_ = std::filesystem::path(testing::TempDir()) / ("solka-editor-gui-" + std::to_string(getpid()));
        // Clears what an earlier run with the same process id may have left behind.
        std::filesystem::remove_all(presets_home_);
        // Set before SetUp loads the plug-in, so its preset folder resolves inside the temporary
        // one.
        setenv("XDG_DATA_HOME", presets_home_.c_str(), 1);
        unsetenv("APPDATA");
        xvfb_ = new test::XvfbServer;
        if (!xvfb_->start()) {
            delete xvfb_;
            xvfb_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(presets_home_);
        delete xvfb_;
        xvfb_ = nullptr;
    }

    // Each test gets its own display connection, loaded library and plug-in instance. The steps
    // depend on one another, so the first failure stops the setup; gtest then skips the test body
    // but still runs TearDown.
    void SetUp() override {
        ASSERT_NE(xvfb_, nullptr) << "Xvfb did not start";
        // Larger than the editor's full size of 1304 by 398, so all of the embedded window can be
        // seen and clicked.
        ASSERT_TRUE(host_window_.open(1400, 500)) << "no X display with XTest";
        display_ = host_window_.display;
        parent_ = host_window_.window;

        module_ = dlopen(SOLKA_CLAP_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        entry_ = static_cast<const clap_plugin_entry_t*>(dlsym(module_, "clap_entry"));
        ASSERT_NE(entry_, nullptr);
        ASSERT_TRUE(entry_->init(SOLKA_CLAP_PATH));
        factory_ = static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
        ASSERT_NE(factory_, nullptr);
        ASSERT_TRUE(create_plugin());
    }

    // Stores the instance before initialising it, so TearDown destroys it even when init fails.
    // All five extensions are required, which lets the tests call them without null checks.
    bool create_plugin() {
        plugin_ = factory_->create_plugin(factory_, &host_.host, factory_->get_plugin_descriptor(factory_, 0)->id);
        if (!plugin_ || !plugin_->init(plugin_)) return false;
        gui_ = static_cast<const clap_plugin_gui_t*>(plugin_->get_extension(plugin_, CLAP_EXT_GUI));
        timer_ = static_cast<const clap_plugin_timer_support_t*>(plugin_->get_extension(plugin_, CLAP_EXT_TIMER_SUPPORT));
        fd_ = static_cast<const clap_plugin_posix_fd_support_t*>(plugin_->get_extension(plugin_, CLAP_EXT_POSIX_FD_SUPPORT));
        params_ = static_cast<const clap_plugin_params_t*>(plugin_->get_extension(plugin_, CLAP_EXT_PARAMS));
        state_ = static_cast<const clap_plugin_state_t*>(plugin_->get_extension(plugin_, CLAP_EXT_STATE));
        return gui_ && timer_ && fd_ && params_ && state_;
    }

    // Runs after a failed SetUp too, hence the null checks. The order matters: the instance goes
    // before deinit, deinit before the library is unloaded, and the host window last, because
    // closing it would take an embedded editor window with it.
    void TearDown() override {
        if (plugin_) {
            if (active_) plugin_->deactivate(plugin_);
            plugin_->destroy(plugin_);
        }
        if (entry_) entry_->deinit();
        if (module_) dlclose(module_);
        host_window_.close();
    }

    // Follows CLAP's order for an embedded window: create, attach to the parent, show. It stops at
    // the first refusal, and a created editor then stays for the caller or the plug-in's
    // destruction to clean up.
    bool open_editor() {
        if (!gui_->create(plugin_, CLAP_WINDOW_API_X11, false)) return false;
        clap_window_t w{CLAP_WINDOW_API_X11, {}};
        w.x11 = parent_;
        return gui_->set_parent(plugin_, &w) && gui_->show(plugin_);
    }

    // One turn of the host's loop: the descriptor when readable, then the timer.
    void tick() {
        // Sends the queued requests, such as fake pointer events, and waits until the server has
        // handled them, so that their effects can reach the editor in this turn.
        XSync(display_, False);
        // Editor and test share one thread, so a paste can finish only if the test answers
        // clipboard requests between the editor's turns.
        serve_clipboard();
        // Loops over a copy, because the callback may register or unregister descriptors and so
        // change the host's list. The timers below are copied for the same reason.
        for (int fd : std::vector<int>(host_.fd_list)) {
            pollfd p{fd, POLLIN, 0};
            // A timeout of 0 only asks whether data is waiting; the loop never blocks on a quiet
            // descriptor.
            if (poll(&p, 1, 0) > 0) fd_->on_fd(plugin_, fd, CLAP_POSIX_FD_READ);
        }
        for (clap_id id : std::vector<clap_id>(host_.timer_ids)) timer_->on_timer(plugin_, id);
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            tick();
            // Lets real time pass for the editor's timer work and for the X server: ticks(6) lasts
            // at least 24 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    }

    void pointer_to(int x, int y) {
        // The helper is given ticks as a callback, because the editor makes no progress unless
        // this thread runs it.
        test::pointer_to(display_, x, y, [this](int n) { ticks(n); });
    }
    void button(unsigned b, bool down) {
        test::press(display_, b, down, [this](int n) { ticks(n); });
    }

    // Presses the modifier, taps the key, then releases the modifier, as a hand would. The events
    // go to whichever window has the keyboard focus, so click the field first.
    void key_combo(KeySym modifier, KeySym key) {
        // XTest takes keycodes, which depend on the server's keyboard map, so the symbols are
        // translated here.
        const KeyCode m = XKeysymToKeycode(display_, modifier), k = XKeysymToKeycode(display_, key);
        XTestFakeKeyEvent(display_, m, True, CurrentTime);
        XTestFakeKeyEvent(display_, k, True, CurrentTime);
        XTestFakeKeyEvent(display_, k, False, CurrentTime);
        XTestFakeKeyEvent(display_, m, False, CurrentTime);
        XFlush(display_);
        ticks(6);
    }
    void click(int x, int y) {
        pointer_to(x, y);
        button(1, true);
        button(1, false);
    }

    // The test's own clipboard: owned by a window of the test's connection,
    // answered as any X application answers (TARGETS, then UTF8_STRING).
    void own_clipboard(const std::string& text) {
        clip_text_ = text;
        // Made once and never mapped: selections need a window as owner and requestor, but nothing
        // has to be visible.
        if (!clip_window_) clip_window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        // Takes the clipboard from any previous owner, the editor included. The text is stored
        // first, so a request can be answered as soon as ownership changes.
        XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), clip_window_, CurrentTime);
        XSync(display_, False);
    }
    // Drains the test connection's event queue without blocking. Requests for the test's text are
    // answered, a notification marks read_clipboard's request as finished, and other events are
    // dropped.
    void serve_clipboard() {
        const Atom targets = XInternAtom(display_, "TARGETS", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        while (XPending(display_)) {
            XEvent ev;
            XNextEvent(display_, &ev);
            if (ev.type == SelectionNotify) {
                selection_notified_ = true;
                continue;
            }
            if (ev.type != SelectionRequest) continue;
            const XSelectionRequestEvent& rq = ev.xselectionrequest;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.display = rq.display;
            reply.requestor = rq.requestor;
            reply.selection = rq.selection;
            reply.target = rq.target;
            reply.time = rq.time;
            // None tells the requestor that the conversion was refused. It stays that way for any
            // target other than the two handled below.
            reply.property = None;
            if (rq.target == targets) {
                // For format 32, Xlib reads an array of long, which Atom matches in size even
                // where long has 64 bits. The count passed is in items, not bytes.
                const Atom list[] = {targets, utf8};
                XChangeProperty(display_, rq.requestor, rq.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list), 2);
                reply.property = rq.property;
            } else if (rq.target == utf8) {
                XChangeProperty(display_, rq.requestor, rq.property, utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(clip_text_.data()),
                                static_cast<int>(clip_text_.size()));
                reply.property = rq.property;
            }
            // Sent after the property is written, since the requestor reads it on receiving this
            // event. With an empty event mask, it goes to the client that created the requestor
            // window.
            XSendEvent(display_, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        }
    }
    // Reads the clipboard as another application would.
    std::string read_clipboard() {
        if (!clip_window_) clip_window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        const Atom prop = XInternAtom(display_, "SOLKA_TEST_PASTE", False);
        // Cleared before the request, so that the answer to an earlier one is not taken for this
        // one.
        selection_notified_ = false;
        XConvertSelection(display_, clipboard, utf8, prop, clip_window_, CurrentTime);
        // The owner may be the editor, which can answer only while ticks run. The wait ends after
        // 200 turns, at least 0.8 s, so a missing answer cannot hang the test.
        for (int i = 0; i < 200 && !selection_notified_; ++i) ticks(1);
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so up to 262144 bytes are read, and True deletes the
        // property once it is read in full. After a refused conversion there is no property, data
        // stays null and the result is empty.
        if (XGetWindowProperty(display_, clip_window_, prop, 0, 1 << 16, True, AnyPropertyType, &type, &format, &n,
                               &after, &data) != Success || !data)
            return {};
        std::string text(reinterpret_cast<const char*>(data), n);
        XFree(data);
        return text;
    }

    // The embedded window's pixel, read from the X server.
    unsigned long pixel(int x, int y) {
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        // The editor's window is a child of the host's window. With no child the result is 0, the
        // same as for a black pixel, so look for a bright one to prove that the window exists.
        XQueryTree(display_, parent_, &root, &parent, &children, &n);
        if (n == 0) return 0;
        const Window child = children[0];
        XFree(children);
        // Coordinates are relative to the child window, and only a single pixel is fetched.
        XImage* img = XGetImage(display_, child, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!img) return 0;
        const unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        return p;
    }
    static int luma(unsigned long p) {
        // Integer brightness from 0 to 255 with weights 3, 6 and 1 for red, green and blue: pure
        // green 0x00ff00 gives 255 * 6 / 10 = 153, and white gives 255.
        return static_cast<int>((((p >> 16) & 0xff) * 3 + ((p >> 8) & 0xff) * 6 + (p & 0xff)) / 10);
    }

    bool activate() {
        // Remembered so that TearDown deactivates only what was really activated. The maximum of
        // 256 frames matches the block that process sends.
        active_ = plugin_->activate(plugin_, 48000.0, 1, 256);
        return active_;
    }
    // One block of silence; what the plug-in sends goes to sink.
    void process(Sink& sink, const test::EventList* in = nullptr) {
        // The buffers start at zero and live for this one call. No audio input is attached, only
        // one stereo output.
        std::vector<float> l(256), r(256);
        float* ch[2] = {l.data(), r.data()};
        clap_audio_buffer_t out{};
        out.data32 = ch;
        out.channel_count = 2;
        clap_process_t proc{};
        proc.steady_time = -1;
        proc.frames_count = 256;
        proc.audio_outputs = &out;
        proc.audio_outputs_count = 1;
        // Declared outside the conditional so that the empty list outlives the process call.
        test::EventList none;
        proc.in_events = in ? &in->in : &none.in;
        proc.out_events = &sink.out;
        // Raised only around the call itself, so thread checks made inside process see the audio
        // thread and later calls see the main thread again.
        on_audio = true;
        plugin_->process(plugin_, &proc);
        on_audio = false;
    }

    // Static because it is created once for the suite, while gtest builds a new fixture object for
    // each test.
    static test::XvfbServer* xvfb_;
    static std::filesystem::path presets_home_;
    Window clip_window_ = 0;
    std::string clip_text_;
    bool selection_notified_ = false;
    GuiHost host_;
    test::HostWindow host_window_;
    Display* display_ = nullptr;
    Window parent_ = 0;
    void* module_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    const clap_plugin_factory_t* factory_ = nullptr;
    const clap_plugin_t* plugin_ = nullptr;
    const clap_plugin_gui_t* gui_ = nullptr;
    const clap_plugin_timer_support_t* timer_ = nullptr;
    const clap_plugin_posix_fd_support_t* fd_ = nullptr;
    const clap_plugin_params_t* params_ = nullptr;
    const clap_plugin_state_t* state_ = nullptr;
    bool active_ = false;
};
test::XvfbServer* EditorGui::xvfb_ = nullptr;
std::filesystem::path EditorGui::presets_home_;

// Walks the gui extension through refused and accepted calls in one sequence, so each check relies
// on the state the earlier ones left. A refusal must return false and leave the editor usable for
// the next step.
TEST_F(EditorGui, BadCallOrdersGetCleanAnswers) {
    EXPECT_FALSE(gui_->show(plugin_));  // nothing created
    EXPECT_FALSE(gui_->is_api_supported(plugin_, CLAP_WINDOW_API_X11, true));
    EXPECT_FALSE(gui_->create(plugin_, CLAP_WINDOW_API_X11, true));  // floating windows are not offered
    EXPECT_FALSE(gui_->create(plugin_, CLAP_WINDOW_API_WAYLAND, false));
    ASSERT_TRUE(gui_->create(plugin_, CLAP_WINDOW_API_X11, false));
    EXPECT_FALSE(gui_->create(plugin_, CLAP_WINDOW_API_X11, false));  // a second create
    EXPECT_FALSE(gui_->show(plugin_));                                // shown before set_parent
    EXPECT_FALSE(gui_->can_resize(plugin_));
    EXPECT_FALSE(gui_->set_size(plugin_, 1000, 700));  // not offered
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(gui_->get_size(plugin_, &w, &h));
    EXPECT_EQ(w, 1304u);
    EXPECT_EQ(h, 398u);
    // Accepted before any parent is set. The width is 80 % of 1304 (1043.2, cut to 1043), but the
    // height of 324 is not 80 % of 398.
    EXPECT_TRUE(gui_->set_size(plugin_, 1043, 324));
    ASSERT_TRUE(gui_->get_size(plugin_, &w, &h));
    EXPECT_EQ(w, 1043u);
    uint32_t aw = 5000, ah = 5000;
    // Rewrites the caller's values to a size the editor offers: 5000 by 5000 comes down to the
    // full size, although the editor is set to 1043 wide at this point.
    ASSERT_TRUE(gui_->adjust_size(plugin_, &aw, &ah));
    EXPECT_EQ(aw, 1304u);
    EXPECT_EQ(ah, 398u);

    // A window handle of another platform must be refused without using up the one embedding
    // allowed below.
    clap_window_t bad{CLAP_WINDOW_API_WIN32, {}};
    EXPECT_FALSE(gui_->set_parent(plugin_, &bad));
    clap_window_t w11{CLAP_WINDOW_API_X11, {}};
    w11.x11 = parent_;
    ASSERT_TRUE(gui_->set_parent(plugin_, &w11));
    EXPECT_FALSE(gui_->set_parent(plugin_, &w11));  // already embedded
    ASSERT_TRUE(gui_->show(plugin_));
    // Showing the editor registers one timer and one descriptor; the checks after destroy prove
    // that both are handed back.
    EXPECT_EQ(host_.timer_ids.size(), 1u);
    EXPECT_EQ(host_.fd_list.size(), 1u);
    ticks(4);
    gui_->destroy(plugin_);  // while shown
    EXPECT_TRUE(host_.timer_ids.empty());
    EXPECT_TRUE(host_.fd_list.empty());
    EXPECT_FALSE(gui_->show(plugin_));
    // There is nothing left to check here: the call only has to return without crashing.
    gui_->destroy(plugin_);  // twice
}

TEST_F(EditorGui, AKnobDragReachesTheHostFromProcess) {
    // With processing running, the editor's changes should leave through process, which the zero
    // flush count further down confirms.
    ASSERT_TRUE(activate());
    // CLAP makes start_processing an audio-thread call, so the flag is raised for it.
    on_audio = true;
    ASSERT_TRUE(plugin_->start_processing(plugin_));
    on_audio = false;
    ASSERT_TRUE(open_editor());
    ticks(4);

    // THRESHOLD starts at 5.0 (normalised 0.5); 40 points up adds 0.2.
    pointer_to(px(110.0f), py(44.0f));
    button(1, true);
    // Y grows downwards in X, so subtracting moves the pointer up. It goes in four steps of 10, as
    // a real drag would, and the change to 0.7 on a range of 10 ends at 7.0.
    for (int dy = 10; dy <= 40; dy += 10) pointer_to(px(110.0f), py(44.0f) - dy);
    button(1, false);

    Sink sink;
    process(sink);
    // At least a begin, one value and an end. The number of values in between depends on how the
    // moves are taken up, so it is not fixed.
    ASSERT_GE(sink.events.size(), 3u);
    EXPECT_EQ(sink.events.front().type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    EXPECT_EQ(sink.events.back().type, CLAP_EVENT_PARAM_GESTURE_END);
    for (const Recorded& e : sink.events) EXPECT_EQ(e.param, THR_ID);
    // The last event ends the gesture, so the one before it holds the final value: with six events
    // that is index 4.
    const Recorded& last_value = sink.events[sink.events.size() - 2];
    EXPECT_EQ(last_value.type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_NEAR(last_value.value, 7.0, 1e-9);
    double now = 0;
    ASSERT_TRUE(params_->get_value(plugin_, THR_ID, &now));
    EXPECT_NEAR(now, 7.0, 1e-9);  // the plug-in took it too
    EXPECT_EQ(host_.flush_requests, 0);  // processing: no flush needed

    // A second block must be empty, since each change is sent to the host once.
    Sink again;
    process(again);
    EXPECT_TRUE(again.events.empty());

    // The window closes in the middle of a drag: the gesture still ends.
    pointer_to(px(110.0f), py(44.0f));
    button(1, true);
    for (int dy = 10; dy <= 30; dy += 10) pointer_to(px(110.0f), py(44.0f) - dy);
    ticks(1);
    // Destroyed while the button is still down, so the editor never sees the release and must
    // close the gesture by itself. A host left with an open gesture would treat the knob as still
    // held.
    gui_->destroy(plugin_);
    button(1, false);
    Sink cut;
    process(cut);
    ASSERT_GE(cut.events.size(), 2u);
    EXPECT_EQ(cut.events.front().type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    EXPECT_EQ(cut.events.back().type, CLAP_EVENT_PARAM_GESTURE_END);
    on_audio = true;
    // Processing has to stop before TearDown deactivates the plug-in.
    plugin_->stop_processing(plugin_);
    on_audio = false;
}

TEST_F(EditorGui, HostChangesShowAndClicksArriveThroughFlush) {
    // The plug-in is never activated in this test, so its events can leave only through flush,
    // which CLAP then allows on the main thread.
    ASSERT_TRUE(open_editor());
    ticks(4);
    // A point 4.5 units below the spot clicked later: dark while the lever points up, bright once
    // it points down. The limits 110 and 150 leave a gap, so a slight change of shade cannot pass
    // for a move.
    const int lever_below_x = px(213.0f), lever_below_y = py(48.5f);
    EXPECT_LT(luma(pixel(lever_below_x, lever_below_y)), 110);  // on: the lever points up

    // The host turns power off: the next frame shows the lever down.
    test::EventList in;
    in.add_param(0, POWER_ID, 0.0);
    // flush needs an output list even when the test has no interest in the result.
    Sink ignored;
    params_->flush(plugin_, &in.in, &ignored.out);
    ticks(1);
    XSync(display_, False);
    EXPECT_GT(luma(pixel(lever_below_x, lever_below_y)), 150);

    // A click on the lever is one gesture; not processing, the plug-in asks for a flush.
    pointer_to(px(213.0f), py(44.0f));
    button(1, true);
    button(1, false);
    EXPECT_GE(host_.flush_requests, 1);
    Sink sink;
    test::EventList none;
    params_->flush(plugin_, &none.in, &sink.out);
    // Exactly three events, unlike a drag: a click sets the value once. Power was switched off
    // above, so the click brings it back to 1.0.
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.events[0].type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    EXPECT_EQ(sink.events[1].type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(sink.events[1].value, 1.0);
    EXPECT_EQ(sink.events[2].type, CLAP_EVENT_PARAM_GESTURE_END);
    for (const Recorded& e : sink.events) EXPECT_EQ(e.param, POWER_ID);
}

TEST_F(EditorGui, TheScaleMenuResizesThroughTheHostAndTheSizeIsSaved) {
    ASSERT_TRUE(open_editor());
    ticks(4);
    // The second callback tells the helper when the host has received a resize request.
    test::choose_80_percent(display_, [this](int n) { ticks(n); }, [this] { return host_.resize_requests != 0; });
    // A single request is expected; a second would mean that the editor answers its own resize
    // with another.
    ASSERT_EQ(host_.resize_requests, 1);
    EXPECT_EQ(host_.resize_w, 1043u);
    EXPECT_EQ(host_.resize_h, 324u);
    uint32_t w = 0, h = 0;
    // The editor must report the new size itself, since this host only noted the request and never
    // called set_size.
    ASSERT_TRUE(gui_->get_size(plugin_, &w, &h));
    EXPECT_EQ(w, 1043u);
    EXPECT_EQ(h, 324u);
}

TEST_F(EditorGui, OpensAndClosesTwentyTimesKeepingTheEditorState) {
    // Set before the first opening, because the editor can learn of the extension only by asking
    // the host.
    host_.offer_fd = false;  // a host without descriptor support runs from the timer alone
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(open_editor()) << "opening " << i;
        ticks(2);
        // Odd rounds hide the window before destroying it, even rounds destroy it while shown, so
        // both ways of closing are run ten times.
        if (i % 2) {
            EXPECT_TRUE(gui_->hide(plugin_));
        }
        gui_->destroy(plugin_);
        EXPECT_TRUE(host_.timer_ids.empty());
    }
    // The last window's size stays with the project.
    ASSERT_TRUE(gui_->create(plugin_, CLAP_WINDOW_API_X11, false));
    EXPECT_TRUE(gui_->set_size(plugin_, 1043, 324));
    gui_->destroy(plugin_);
    // A new editor must start with the size set on the destroyed one, so the size has to be kept
    // by the plug-in rather than by the window.
    ASSERT_TRUE(gui_->create(plugin_, CLAP_WINDOW_API_X11, false));
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(gui_->get_size(plugin_, &w, &h));
    EXPECT_EQ(w, 1043u);
    gui_->destroy(plugin_);
}

// The save-as row's name field takes the clipboard's text (ctrl+v) and gives
// it back (ctrl+c), and "OK" writes the preset under that name and hands the
// keyboard back to the host's window.
TEST_F(EditorGui, TextFieldsPasteAndCopyThroughTheX11Clipboard) {
    ASSERT_TRUE(open_editor());
    ticks(4);
    own_clipboard("Warm kick");
    click(483, 14);  // "Save as…"
    click(150, 15);  // the name field, which proposes "Init"
    // Selects the proposed name so that the paste replaces it instead of being added to it.
    key_combo(XK_Control_L, XK_a);
    key_combo(XK_Control_L, XK_v);
    own_clipboard("something else");  // so only the editor's copy can bring the name back
    key_combo(XK_Control_L, XK_a);
    key_combo(XK_Control_L, XK_c);
    // If the copy worked, the editor has taken ownership away from the test's window. Without this
    // check, the read below could be answered by the test itself.
    EXPECT_NE(XGetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False)), clip_window_);
    EXPECT_EQ(read_clipboard(), "Warm kick");
    click(471, 15);  // "OK"
    // The file name comes from the pasted text, so this also shows that the field's content
    // reached the preset writer.
    EXPECT_TRUE(std::filesystem::exists(presets_home_ / "VOK" / "SOLKA" / "presets" / "User" / "Warm kick.json"));
    // No field left to type into: the keyboard is the host's again.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    EXPECT_EQ(focus, parent_);
}

// A project saved with a size the editor does not offer opens at 100 %, and
// the size saved next is that one.
TEST_F(EditorGui, ASavedSizeNotOfferedOpensAtFullSize) {
    PluginParams saved;
    saved.set_editor_state({900, 300});
    // This is the engine's function for a PluginParams, not the helper of the same name in the
    // test host, which saves through a plug-in instance.
    const std::vector<uint8_t> blob = save_state(saved);
    struct Reader {
        const std::vector<uint8_t>* data;
        size_t pos = 0;
    } reader{&blob};
    clap_istream_t in{&reader, [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
                          auto& r = *static_cast<Reader*>(s->ctx);
                          // Gives at most what is left, and 0 at the end: with 10 bytes left and
                          // 16 asked for, 10 are copied, and the next call returns 0.
                          const size_t n = std::min<size_t>(size, r.data->size() - r.pos);
                          std::memcpy(buffer, r.data->data() + r.pos, n);
                          r.pos += n;
                          return static_cast<int64_t>(n);
                      }};
    // Loaded before the editor is opened, so that the saved size is the one it would start from.
    ASSERT_TRUE(state_->load(plugin_, &in));
    ASSERT_TRUE(open_editor());
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(gui_->get_size(plugin_, &w, &h));
    EXPECT_EQ(w, 1304u);
    EXPECT_EQ(h, 398u);

    std::vector<uint8_t> out;
    // Takes everything offered in a single call, so partial writes play no part in this test.
    clap_ostream_t os{&out, [](const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
                          auto& v = *static_cast<std::vector<uint8_t>*>(s->ctx);
                          const auto* b = static_cast<const uint8_t*>(buffer);
                          v.insert(v.end(), b, b + size);
                          return static_cast<int64_t>(size);
                      }};
    ASSERT_TRUE(state_->save(plugin_, &os));
    PluginParams reloaded;
    ASSERT_TRUE(load_state(out, reloaded));
    // The blob is decoded by the engine itself, which shows that the size in use replaced the 900
    // by 300 of the loaded project.
    EXPECT_EQ(reloaded.editor_state(), (EditorState{1304, 398}));
    gui_->destroy(plugin_);
}

}  // namespace
}  // namespace solka
