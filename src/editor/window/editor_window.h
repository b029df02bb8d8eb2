#pragma once
// The editor's window: a pugl view with an OpenGL context, embedded in a
// host's window (X11 on Linux, Win32 on Windows) or standing alone (tools,
// tests), drawing the editor's frame through NanoVG. It runs on the thread
// that created it, from idle() calls: no thread of its own, no event loop of
// its own (the plug-in calls idle() from the host's timer and, on X11, when the
// connection's descriptor is readable).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "editor/editor.h"
#include "editor/editor_host.h"
#include "editor/ui/context.h"
#include "editor/window/input_collector.h"

namespace solka::window {

class NanoVgPainter;

struct WindowSetup {
    uintptr_t parent = 0;  // the host's X11 Window or HWND; 0 opens a top-level window
    uint32_t width = EDITOR_WIDTH;    // logical pixels
    uint32_t height = EDITOR_HEIGHT;
    double scale = 1.0;    // physical pixels per logical pixel
    const char* title = "SOLKA";
    // Called after every frame drawn, outside the editor's frame: the place
    // for requests the frame made of the world around the window.
    void (*after_frame)(void* data) = nullptr;
    void* after_frame_data = nullptr;
};

// One frame's pixels read back from the window: RGBA, rows top to bottom.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    bool empty() const { return rgba.empty(); }
};

class EditorWindow {
public:
    // Creates and realizes the window (hidden until show()), its GL context and
    // painter, and tells the editor a window opened. Null with a reason in error
    // when the window system or OpenGL refuse. Allocates.
    static std::unique_ptr<EditorWindow> open(Editor& editor, EditorHost& host, const WindowSetup& setup,
                                              std::string& error);
    // Frees the painter with its context current, then the view and the world.
    ~EditorWindow();
    EditorWindow(const EditorWindow&) = delete;
    EditorWindow& operator=(const EditorWindow&) = delete;

    bool show();
    bool hide();
    bool visible() const;

    // Logical size and scale; the physical size follows. Allocate nothing.
    bool set_size(uint32_t width, uint32_t height);
    void set_scale(double scale);
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t physical_width() const;
    uint32_t physical_height() const;

    // Handles pending window-system events and, when draw is true, draws a
    // frame if one is due (the editor asks for one every frame while the window
    // is shown). Never blocks.
    void idle(bool draw = true);

    // Where nobody calls idle() (Win32: the host's message loop drives the
    // window), a window timer asks for the frames instead. Never allocate.
    bool start_frame_timer(double period_s);
    void stop_frame_timer();

    // Draws one frame now (with synthetic input in place of the user's, when
    // given) and, when pixels is given, reads it back. Waits at most about two
    // seconds for the window system to let it draw; false when it did not.
    bool draw_frame(const ui::Input* synthetic, Pixels* pixels);

    // The X connection's descriptor (for the host's fd support); -1 on Windows.
    int connection_fd() const;
    // The view's own native window (an X11 Window or an HWND).
    uintptr_t native_view() const;
    uint64_t frames_drawn() const { return frames_; }

private:
    EditorWindow(Editor& editor, EditorHost& host);
    static PuglStatus on_event(PuglView* view, const PuglEvent* event);
    PuglStatus handle(const PuglEvent& event);
    void expose();
    void apply_requests();
    void hand_keyboard(bool to_editor);

    Editor& editor_;
    EditorHost& host_;
    PuglWorld* world_ = nullptr;
    PuglView* view_ = nullptr;
    std::unique_ptr<NanoVgPainter> painter_;
    ui::Context context_;  // window memory: lives exactly as long as this opening
    InputCollector input_;
    uint32_t width_ = EDITOR_WIDTH;
    uint32_t height_ = EDITOR_HEIGHT;
    double scale_ = 1.0;
    bool want_frame_ = true;
    bool draw_allowed_ = true;
    bool has_keyboard_ = false;
    bool timer_running_ = false;
    void (*after_frame_)(void*) = nullptr;
    void* after_frame_data_ = nullptr;
    int cursor_ = -1;
    uint64_t frames_ = 0;
    const ui::Input* synthetic_ = nullptr;
    Pixels* capture_ = nullptr;
    std::string create_error_;
};

}  // namespace solka::window
