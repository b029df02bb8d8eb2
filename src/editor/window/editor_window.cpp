/*
 * Turns the events of one pugl view into editor frames drawn with OpenGL. open() configures the
 * view and realizes it, and the create event sent on the way makes the painter. Input events
 * gather in input_ and raise want_frame_; idle() or the window timer turns that flag into a
 * redisplay, and the expose event draws the frame. After each frame the requests left in context_
 * (cursor, clipboard, keyboard, another frame) go to the window system. draw_frame() takes the
 * same path, lending expose() its input and its pixel target through two pointers.
 */
#include "editor/window/editor_window.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "editor/assets/editor_assets.h"
#include "editor/window/gl_api.h"
#include "editor/window/nanovg_painter.h"

// gl_api.h has already brought in the GL headers the way this program needs them, so pugl's header
// is told not to include its own.
#define PUGL_NO_INCLUDE_GL_H 1
#define PUGL_NO_INCLUDE_GLU_H 1
extern "C" {
#include "pugl/gl.h"
}

#if !defined(_WIN32)
#include <X11/Xlib.h>
#endif

namespace solka::window {
namespace {

constexpr double MIN_SCALE = 0.5;
constexpr double MAX_SCALE = 4.0;
// Bounds each of the two wait loops in draw_frame().
constexpr double FRAME_WAIT_S = 2.0;

// A cursor without a case of its own falls through to the arrow.
PuglCursor pugl_cursor(ui::Cursor c) {
    switch (c) {
    case ui::Cursor::pointing_hand: return PUGL_CURSOR_HAND;
    case ui::Cursor::text: return PUGL_CURSOR_CARET;
    case ui::Cursor::arrow: break;
    }
    return PUGL_CURSOR_ARROW;
}

// Rounds to the nearest whole pixel: 333 logical pixels at scale 1.5 make 499.5, so 500. The lower
// bound turns a zero size into 1, and the upper one keeps the result within PuglSpan.
PuglSpan physical(uint32_t logical, double scale) {
    const double v = std::round(logical * scale);
    return static_cast<PuglSpan>(std::clamp(v, 1.0, 10000.0));
}

}  // namespace

EditorWindow::EditorWindow(Editor& editor, EditorHost& host) : editor_(editor), host_(host) {}

// Every early return destroys w, so the destructor has to cope with a missing view or world. Size
// and scale are set first because the size hints below are computed from them.
std::unique_ptr<EditorWindow> EditorWindow::open(Editor& editor, EditorHost& host, const WindowSetup& setup,
                                                 std::string& error) {
    std::unique_ptr<EditorWindow> w(new EditorWindow(editor, host));
    w->width_ = setup.width;
    w->height_ = setup.height;
    // Zero or a negative scale means unset and becomes 1, not the minimum: 0 gives 1.0, 0.1 gives
    // 0.5, 8 gives 4.0.
    w->scale_ = std::clamp(setup.scale > 0.0 ? setup.scale : 1.0, MIN_SCALE, MAX_SCALE);
    w->input_.scale = w->scale_;
    w->after_frame_ = setup.after_frame;
    w->after_frame_data_ = setup.after_frame_data;

    w->world_ = puglNewWorld(PUGL_MODULE, 0);
    if (!w->world_) {
        error = "the window system could not be reached";
        return nullptr;
    }
    puglSetClassName(w->world_, "SOLKA");
    w->view_ = puglNewView(w->world_);
    if (!w->view_) {
        error = "the window could not be created";
        return nullptr;
    }
    PuglView* v = w->view_;
    // The handle and the event function must be in place before puglRealize(), which already sends
    // events. The pointer stays valid when w is returned, since only its ownership moves.
    puglSetHandle(v, w.get());
    puglSetBackend(v, puglGlBackend());
    puglSetEventFunc(v, &EditorWindow::on_event);
    puglSetViewHint(v, PUGL_USE_COMPAT_PROFILE, PUGL_TRUE);
    puglSetViewHint(v, PUGL_CONTEXT_VERSION_MAJOR, 2);
    puglSetViewHint(v, PUGL_CONTEXT_VERSION_MINOR, 0);
    puglSetViewHint(v, PUGL_DOUBLE_BUFFER, PUGL_TRUE);
    // NanoVG fills concave paths through the stencil buffer; it needs no depth buffer.
    puglSetViewHint(v, PUGL_STENCIL_BITS, 8);
    puglSetViewHint(v, PUGL_DEPTH_BITS, 0);
    // Never wait for the display's refresh: idle() runs on the host's GUI thread.
    puglSetViewHint(v, PUGL_SWAP_INTERVAL, 0);
    puglSetViewHint(v, PUGL_RESIZABLE, PUGL_FALSE);
    puglSetViewHint(v, PUGL_IGNORE_KEY_REPEAT, PUGL_FALSE);
    // Default, minimum and maximum are all the same size, so the user cannot resize the window and
    // only set_size() moves the limits.
    const PuglSpan pw = physical(w->width_, w->scale_), ph = physical(w->height_, w->scale_);
    puglSetSizeHint(v, PUGL_DEFAULT_SIZE, pw, ph);
    puglSetSizeHint(v, PUGL_MIN_SIZE, pw, ph);
    puglSetSizeHint(v, PUGL_MAX_SIZE, pw, ph);
    if (setup.parent) puglSetParentWindow(v, static_cast<PuglNativeView>(setup.parent));
    else puglSetWindowTitle(v, setup.title ? setup.title : "SOLKA");

    const PuglStatus st = puglRealize(v);
    if (st != PUGL_SUCCESS) {
        error = std::string("the OpenGL window could not be realized: ") + puglStrerror(st);
        return nullptr;
    }
    // The create event has run inside puglRealize() by now, so a missing painter here is a failure
    // as much as one whose shaders did not compile.
    if (!w->painter_ || !w->painter_->ok()) {
        error = w->create_error_.empty() ? "OpenGL could not take the drawing shaders" : w->create_error_;
        return nullptr;
    }
    if (setup.parent) puglSetPosition(v, 0, 0);
    // Told last, so the editor hears only of windows that really opened.
    editor.window_opened();
    return w;
}

EditorWindow::~EditorWindow() {
    // puglFreeView sends the destroy event with the context current: the
    // painter's GL objects go there.
    if (view_) {
        stop_frame_timer();
        puglHide(view_);
        puglFreeView(view_);
    }
    painter_.reset();
    // The world goes last because the view belongs to it.
    if (world_) puglFreeWorld(world_);
}

bool EditorWindow::show() { return view_ && puglShow(view_) == PUGL_SUCCESS; }
bool EditorWindow::hide() { return view_ && puglHide(view_) == PUGL_SUCCESS; }
bool EditorWindow::visible() const { return view_ && puglGetVisible(view_); }

uint32_t EditorWindow::physical_width() const { return physical(width_, scale_); }
uint32_t EditorWindow::physical_height() const { return physical(height_, scale_); }

bool EditorWindow::set_size(uint32_t width, uint32_t height) {
    if (!view_) return false;
    width_ = width;
    height_ = height;
    const PuglSpan pw = physical(width_, scale_), ph = physical(height_, scale_);
    // The limits move before the size: they pin the window to one size, and the old ones would
    // stand against the new request.
    puglSetSizeHint(view_, PUGL_MIN_SIZE, pw, ph);
    puglSetSizeHint(view_, PUGL_MAX_SIZE, pw, ph);
    const bool ok = puglSetSize(view_, pw, ph) == PUGL_SUCCESS;
    want_frame_ = true;
    return ok;
}

// The logical size stays and the physical one follows: 800 wide at scale 1.5 becomes 1200. The
// input collector gets the same clamped factor, or pointer positions would no longer match what is
// drawn.
void EditorWindow::set_scale(double scale) {
    scale_ = std::clamp(scale > 0.0 ? scale : 1.0, MIN_SCALE, MAX_SCALE);
    input_.scale = scale_;
    set_size(width_, height_);
}

int EditorWindow::connection_fd() const {
#if defined(_WIN32)
    return -1;
#else
    auto* display = world_ ? static_cast<Display*>(puglGetNativeWorld(world_)) : nullptr;
    return display ? ConnectionNumber(display) : -1;
#endif
}

uintptr_t EditorWindow::native_view() const { return view_ ? puglGetNativeView(view_) : 0; }

void EditorWindow::idle(bool draw) {
    if (!world_) return;
    // Runs before the events are handled, so a paste that was never answered stops blocking the
    // next one.
    input_.expire_paste(puglGetTime(world_));
    // With draw false, input is still collected but the update event posts no redisplay.
    // want_frame_ stays set, so the frame is asked for by a later call.
    draw_allowed_ = draw;
    puglUpdate(world_, 0.0);
    draw_allowed_ = true;
}

constexpr uintptr_t FRAME_TIMER_ID = 1;

bool EditorWindow::start_frame_timer(double period_s) {
    if (!view_) return false;
    timer_running_ = puglStartTimer(view_, FRAME_TIMER_ID, period_s) == PUGL_SUCCESS;
    return timer_running_;
}

void EditorWindow::stop_frame_timer() {
    if (view_ && timer_running_) puglStopTimer(view_, FRAME_TIMER_ID);
    timer_running_ = false;
}

bool EditorWindow::draw_frame(const ui::Input* synthetic, Pixels* pixels) {
    if (!view_ || !visible()) {
        // A window just shown is drawable once the window system has mapped it.
        const double until = puglGetTime(world_) + FRAME_WAIT_S;
        while (view_ && !visible() && puglGetTime(world_) < until) puglUpdate(world_, 0.01);
        if (!view_ || !visible()) return false;
    }
    // Set only once the window is visible, so frames drawn during the wait above use the user's
    // input and leave pixels alone. Both pointers are borrowed and cleared before returning.
    synthetic_ = synthetic;
    capture_ = pixels;
    // expose() counts each frame it completes, so a changed count is the proof that a frame was
    // drawn.
    const uint64_t before = frames_;
    want_frame_ = true;
    const double until = puglGetTime(world_) + FRAME_WAIT_S;
    puglPostRedisplay(view_);
    puglUpdate(world_, 0.0);
    // Only a window the server has not mapped yet needs to wait for events.
    while (frames_ == before && puglGetTime(world_) < until) {
        puglPostRedisplay(view_);
        puglUpdate(world_, 0.002);
    }
    synthetic_ = nullptr;
    capture_ = nullptr;
    return frames_ != before;
}

// pugl takes a plain function, so the object is found again through the view's handle.
PuglStatus EditorWindow::on_event(PuglView* view, const PuglEvent* event) {
    auto* self = static_cast<EditorWindow*>(puglGetHandle(view));
    return self && event ? self->handle(*event) : PUGL_SUCCESS;
}

PuglStatus EditorWindow::handle(const PuglEvent& event) {
    switch (event.type) {
    case PUGL_CREATE:
        // The context is current here: NanoVG compiles its shaders.
        painter_ = std::make_unique<NanoVgPainter>(assets::default_ui_ttf());
        if (!painter_->ok()) create_error_ = "OpenGL could not take the drawing shaders";
        return PUGL_SUCCESS;
    case PUGL_DESTROY:
        painter_.reset();
        return PUGL_SUCCESS;
    case PUGL_UPDATE:
        // The editor asks for a frame every time it draws one: the window is
        // redrawn continuously while it is shown, at the rate idle() is called.
        if (want_frame_ && draw_allowed_) puglPostRedisplay(view_);
        return PUGL_SUCCESS;
    case PUGL_TIMER:
        if (event.timer.id == FRAME_TIMER_ID && want_frame_) puglPostRedisplay(view_);
        return PUGL_SUCCESS;
    case PUGL_EXPOSE:
        expose();
        return PUGL_SUCCESS;
    // The middle step of a paste: puglPaste() leads to this offer, and accepting plain text leads
    // to the data event.
    case PUGL_DATA_OFFER: {
        const uint32_t n = puglGetNumClipboardTypes(view_);
        for (uint32_t i = 0; i < n; ++i) {
            const char* type = puglGetClipboardType(view_, i);
            if (type && !std::strcmp(type, "text/plain")) {
                puglAcceptOffer(view_, &event.offer, i);
                return PUGL_SUCCESS;
            }
        }
        // No plain text on offer: an empty answer ends the pending paste, so the next paste key is
        // not ignored.
        input_.clipboard_arrived({});
        return PUGL_SUCCESS;
    }
    case PUGL_DATA: {
        size_t len = 0;
        const void* data = puglGetClipboard(view_, event.data.typeIndex, &len);
        // The collector copies the text before this event returns, so pugl's buffer need not
        // outlive it.
        input_.clipboard_arrived(data ? std::string_view(static_cast<const char*>(data), len) : std::string_view{});
        want_frame_ = true;
        return PUGL_SUCCESS;
    }
    default:
        // add() returns true only when a paste key asks for the clipboard.
        if (input_.add(event)) puglPaste(view_);
        want_frame_ = true;
        return PUGL_SUCCESS;
    }
}

void EditorWindow::expose() {
    // Returning here leaves frames_ unchanged, so draw_frame() reports failure.
    if (!painter_ || !painter_->ok()) return;
    const PuglRect frame = puglGetFrame(view_);
    ui::Input& in = synthetic_ ? const_cast<ui::Input&>(*synthetic_) : input_.snapshot();
    // Layout works in logical pixels while the viewport is physical; pixel_ratio links the two.
    // The window's values replace whatever a synthetic input held.
    in.width = static_cast<float>(width_);
    in.height = static_cast<float>(height_);
    in.pixel_ratio = static_cast<float>(scale_);

    glViewport(0, 0, frame.width, frame.height);
    glClearColor(0.08f, 0.08f, 0.09f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    editor_.frame(context_, in, *painter_, host_);
    ++frames_;

    if (capture_) {
        Pixels& p = *capture_;
        p.width = frame.width;
        p.height = frame.height;
        p.rgba.assign(static_cast<size_t>(p.width) * p.height * 4, 0);
        // Read from the back buffer because pugl swaps only after this event has been handled.
        glReadBuffer(GL_BACK);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, p.width, p.height, GL_RGBA, GL_UNSIGNED_BYTE, p.rgba.data());
        // GL's rows run bottom to top.
        const size_t row = static_cast<size_t>(p.width) * 4;
        std::vector<uint8_t> tmp(row);
        // Swaps rows from the outside in; with 5 rows, 0 and 4 then 1 and 3 change places and row
        // 2 stays.
        for (int y = 0; y < p.height / 2; ++y) {
            uint8_t* a = p.rgba.data() + y * row;
            uint8_t* b = p.rgba.data() + (p.height - 1 - y) * row;
            std::memcpy(tmp.data(), a, row);
            std::memcpy(a, b, row);
            std::memcpy(b, tmp.data(), row);
        }
    }
    // A synthetic frame leaves the user's collected input waiting for the next real frame.
    if (!synthetic_) input_.next_frame();
    apply_requests();
    if (after_frame_) after_frame_(after_frame_data_);
}

void EditorWindow::apply_requests() {
    const int cursor = static_cast<int>(context_.cursor);
    // cursor_ starts at -1, which matches no cursor, so the first frame sets one; later frames
    // call pugl only on a change.
    if (cursor != cursor_) {
        cursor_ = cursor;
        puglSetCursor(view_, pugl_cursor(context_.cursor));
    }
    if (context_.clipboard_out) {
        const std::string& text = *context_.clipboard_out;
        puglSetClipboard(view_, "text/plain", text.data(), text.size());
        // Cleared once handed over, so one copy is not offered again on every later frame.
        context_.clipboard_out.reset();
    }
    // Overwrites rather than adds: the frame just drawn has met the earlier requests, and only the
    // editor's own wish carries on.
    want_frame_ = context_.repaint;
    hand_keyboard(context_.wants_keyboard);
}

// The keyboard belongs to the host (its transport and shortcut keys) except
// while a text field of the editor is being typed into.
void EditorWindow::hand_keyboard(bool to_editor) {
    // Acts only on a change, so focus is not grabbed or given back on every frame.
    if (to_editor == has_keyboard_) return;
    has_keyboard_ = to_editor;
    if (to_editor) {
        puglGrabFocus(view_);
        return;
    }
    const PuglNativeView parent = puglGetParentWindow(view_);
    if (!parent) return;  // a window of its own keeps its focus
#if defined(_WIN32)
    SetFocus(reinterpret_cast<HWND>(parent));
#else
    if (auto* display = static_cast<Display*>(puglGetNativeWorld(world_)))
        XSetInputFocus(display, static_cast<Window>(parent), RevertToParent, CurrentTime);
#endif
}

}  // namespace solka::window
