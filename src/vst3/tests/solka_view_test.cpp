// SOLKA's own editor through the VST3 front: the built bundle loaded as a host
// loads it, its view embedded in an X window of ours on a private Xvfb, run
// from the timers and descriptors the layer put on our run loop, the real
// pointer moved with XTest, and what reaches our IComponentHandler read back.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "editor/window/tests/xvfb_server.h"
#include "engine/params.h"
#include "vst3_test_host.h"

// Xlib last: its macros (None, Bool, Status) would rename names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "editor/window/tests/xtest_pointer.h"

namespace solka::vst3::test {
namespace {

using solka::test::px;
using solka::test::py;

constexpr v3_param_id THR_ID = param_id_from_text("thr");

struct Size {
    int32_t w, h;
};
Size size_of(const v3_view_rect& r) {
    return {r.right - r.left, r.bottom - r.top};
}

class SolkaView : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Presets the editor lists or writes live in a folder of these tests.
        home_ = std::filesystem::path(testing::TempDir()) / ("solka-vst3-view-" + std::to_string(getpid()));
        std::filesystem::remove_all(home_);
        setenv("XDG_DATA_HOME", home_.c_str(), 1);
        xvfb_ = new solka::test::XvfbServer;
        if (!xvfb_->start()) {
            delete xvfb_;
            xvfb_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
        std::filesystem::remove_all(home_);
    }

    void SetUp() override {
        ASSERT_NE(xvfb_, nullptr) << "Xvfb did not start";
        ASSERT_TRUE(host_window_.open(1304, 398)) << "no X display with XTest";
        display_ = host_window_.display;
        parent_ = host_window_.window;

        std::string error;
        module_ = LoadedModule::load(SOLKA_VST3_BUNDLE, error);
        ASSERT_TRUE(module_) << error;
        factory_ = std::make_unique<Factory>(module_->factory);
        ASSERT_TRUE(factory_->f1);
        int32_t index = -1;
        for (int32_t i = 0; i < factory_->vtbl().f1.num_classes(factory_->f1) && index < 0; ++i) {
            v3_class_info info{};
            factory_->vtbl().f1.get_class_info(factory_->f1, i, &info);
            if (!std::strcmp(info.category, "Audio Module Class")) index = i;
        }
        ASSERT_GE(index, 0);
        inst_ = Instance::create(*factory_, index, &handler_, error);
        ASSERT_TRUE(inst_) << error;
        view_ = inst_->ctrl().ctrl.create_view(inst_->controller, "editor");
        ASSERT_TRUE(view_);
    }

    void TearDown() override {
        if (view_) {
            view().set_frame(view_, nullptr);
            release(view_);
        }
        if (processing_) inst_->deactivate();
        inst_.reset();
        factory_.reset();
        module_.reset();
        host_window_.close();
    }

    const v3_plugin_view& view() const { return vtbl_of<ViewVtbl>(view_).view; }

    bool attach() {
        return view().set_frame(view_, frame_.ptr()) == V3_OK &&
               view().attached(view_, reinterpret_cast<void*>(parent_), V3_VIEW_PLATFORM_TYPE_X11) == V3_OK;
    }

    // Turns of the host's loop: what the layer registered, then our own X queue.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            XSync(display_, False);
            frame_.pump();
            if (processing_) inst_->process(audio_, 256, nullptr);
            while (XPending(display_)) {
                XEvent e;
                XNextEvent(display_, &e);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    }
    // The host's loop, for the pointer helpers to run between their steps.
    auto turn() {
        return [this](int n) { ticks(n); };
    }
    void pointer_to(int x, int y) { solka::test::pointer_to(display_, x, y, turn()); }
    void button(unsigned b, bool down) { solka::test::press(display_, b, down, turn()); }

    // The embedded editor window (our window's only child), or 0.
    Window editor_window() {
        XSync(display_, False);
        Window root = 0, up = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(display_, parent_, &root, &up, &children, &n) || n == 0) return 0;
        const Window w = children[0];
        XFree(children);
        return w;
    }
    Size window_size(Window w) {
        XWindowAttributes a{};
        if (!w || !XGetWindowAttributes(display_, w, &a)) return {0, 0};
        return {a.width, a.height};
    }
    // The share of a 40-pixel grid over the editor that is not black.
    double drawn_share() {
        const Window w = editor_window();
        const Size s = window_size(w);
        if (s.w <= 0 || s.h <= 0) return 0.0;
        XImage* img = XGetImage(display_, w, 0, 0, static_cast<unsigned>(s.w), static_cast<unsigned>(s.h),
                                AllPlanes, ZPixmap);
        if (!img) return 0.0;
        int lit = 0, all = 0;
        for (int y = 5; y < s.h; y += 40)
            for (int x = 5; x < s.w; x += 40, ++all)
                if ((XGetPixel(img, x, y) & 0xffffff) != 0) ++lit;
        XDestroyImage(img);
        return static_cast<double>(lit) / all;
    }

    void choose_80_percent() {
        solka::test::choose_80_percent(display_, turn(), [this] { return !frame_.resizes.empty(); });
    }

    static solka::test::XvfbServer* xvfb_;
    static std::filesystem::path home_;
    solka::test::HostWindow host_window_;
    Display* display_ = nullptr;
    Window parent_ = 0;
    std::unique_ptr<LoadedModule> module_;
    std::unique_ptr<Factory> factory_;
    Handler handler_;
    Frame frame_;
    std::unique_ptr<Instance> inst_;
    v3_plugin_view** view_ = nullptr;
    bool processing_ = false;  // each turn of the loop processes a block too
    Instance::Audio audio_;
};
solka::test::XvfbServer* SolkaView::xvfb_ = nullptr;
std::filesystem::path SolkaView::home_;

TEST_F(SolkaView, OffersOnlyItsTwoSizes) {
    EXPECT_EQ(view().is_platform_type_supported(view_, V3_VIEW_PLATFORM_TYPE_X11), V3_TRUE);
    v3_view_rect r{};
    ASSERT_EQ(view().get_size(view_, &r), V3_OK);
    EXPECT_EQ(size_of(r).w, 1304);
    EXPECT_EQ(size_of(r).h, 398);
    EXPECT_NE(view().can_resize(view_), V3_TRUE);  // no free dragging: two fixed sizes
    ASSERT_TRUE(attach());
    ticks(4);

    // What the host offers, and the size the view takes instead.
    struct Case {
        Size offer, taken;
    };
    for (const Case& c :
         {Case{{5000, 5000}, {1304, 398}}, Case{{1304, 398}, {1304, 398}}, Case{{1303, 398}, {1043, 324}},
          Case{{1043, 324}, {1043, 324}}, Case{{100, 50}, {1043, 324}}}) {
        v3_view_rect offer{10, 20, 10 + c.offer.w, 20 + c.offer.h};
        ASSERT_EQ(view().check_size_constraint(view_, &offer), V3_OK);
        EXPECT_EQ(offer.left, 10);
        EXPECT_EQ(offer.top, 20);
        EXPECT_EQ(size_of(offer).w, c.taken.w) << c.offer.w << "x" << c.offer.h;
        EXPECT_EQ(size_of(offer).h, c.taken.h) << c.offer.w << "x" << c.offer.h;
    }

    // onSize takes either size and the window follows; any other is refused
    // and the editor keeps the size it had.
    for (const Size s : {Size{1043, 324}, Size{1304, 398}, Size{1043, 324}}) {
        v3_view_rect to{0, 0, s.w, s.h};
        ASSERT_EQ(view().on_size(view_, &to), V3_OK) << s.w;
        ticks(3);
        ASSERT_EQ(view().get_size(view_, &r), V3_OK);
        EXPECT_EQ(size_of(r).w, s.w);
        EXPECT_EQ(size_of(r).h, s.h);
        const Size win = window_size(editor_window());
        EXPECT_EQ(win.w, s.w);
        EXPECT_EQ(win.h, s.h);
    }
    for (const Size s : {Size{1200, 350}, Size{1304, 324}, Size{0, 0}}) {
        v3_view_rect to{0, 0, s.w, s.h};
        EXPECT_NE(view().on_size(view_, &to), V3_OK) << s.w << "x" << s.h;
        ASSERT_EQ(view().get_size(view_, &r), V3_OK);
        EXPECT_EQ(size_of(r).w, 1043);
    }
    ASSERT_EQ(view().removed(view_), V3_OK);
}

TEST_F(SolkaView, AHostsContentScaleScalesBothSizesAndAChangeResizesTheView) {
    // 150 %: 1304 x 398 and 1043 x 324 become 1956 x 597 and 1565 x 486.
    void* scale = nullptr;
    ASSERT_EQ(query(view_, v3_plugin_view_content_scale_iid, &scale), V3_OK);
    auto* cs = static_cast<v3_plugin_view_content_scale**>(scale);
    ASSERT_EQ(vtbl_of<ContentScaleVtbl>(cs).scale.set_content_scale_factor(cs, 1.5f), V3_OK);
    release(cs);
    v3_view_rect r{};
    ASSERT_EQ(view().get_size(view_, &r), V3_OK);
    EXPECT_EQ(size_of(r).w, 1956);
    EXPECT_EQ(size_of(r).h, 597);
    ASSERT_TRUE(attach());
    ticks(4);
    EXPECT_EQ(window_size(editor_window()).w, 1956);
    v3_view_rect offer{0, 0, 1800, 560};
    ASSERT_EQ(view().check_size_constraint(view_, &offer), V3_OK);
    EXPECT_EQ(size_of(offer).w, 1565);
    EXPECT_EQ(size_of(offer).h, 486);
    ASSERT_EQ(view().on_size(view_, &offer), V3_OK);
    ticks(3);
    EXPECT_EQ(window_size(editor_window()).w, 1565);
    EXPECT_EQ(window_size(editor_window()).h, 486);
    v3_view_rect unscaled{0, 0, 1304, 398};
    EXPECT_NE(view().on_size(view_, &unscaled), V3_OK);

    // The window moves to a screen at 100 %: the open editor asks the host
    // for its size there.
    frame_.answer_resizes = true;
    ASSERT_TRUE(frame_.resizes.empty());
    scale = nullptr;
    ASSERT_EQ(query(view_, v3_plugin_view_content_scale_iid, &scale), V3_OK);
    cs = static_cast<v3_plugin_view_content_scale**>(scale);
    ASSERT_EQ(vtbl_of<ContentScaleVtbl>(cs).scale.set_content_scale_factor(cs, 1.0f), V3_OK);
    release(cs);
    ASSERT_EQ(frame_.resizes.size(), 1u);
    EXPECT_EQ(size_of(frame_.resizes[0]).w, 1043);
    EXPECT_EQ(size_of(frame_.resizes[0]).h, 324);
    ticks(3);
    EXPECT_EQ(window_size(editor_window()).w, 1043);
    ASSERT_EQ(view().removed(view_), V3_OK);
}

TEST_F(SolkaView, DrawsTakesAKnobDragAndOpensAgain) {
    ASSERT_TRUE(attach());
    EXPECT_FALSE(frame_.timers.empty());  // the layer's tick and the editor's frame timer
    EXPECT_EQ(frame_.fds.size(), 1u);     // the editor's X connection
    ticks(20);
    ASSERT_EQ(window_size(editor_window()).w, 1304);
    EXPECT_GT(drawn_share(), 0.9);

    // THRESHOLD starts at 5.0 of 0..10 (normalised 0.5); 40 points up adds 0.2.
    handler_.edits.clear();
    pointer_to(px(110.0f), py(44.0f));
    button(1, true);
    for (int dy = 10; dy <= 40; dy += 10) pointer_to(px(110.0f), py(44.0f) - dy);
    button(1, false);
    ticks(4);
    ASSERT_GE(handler_.edits.size(), 3u);
    EXPECT_EQ(handler_.edits.front().kind, 'b');
    EXPECT_EQ(handler_.edits.back().kind, 'e');
    for (const Handler::Edit& e : handler_.edits) EXPECT_EQ(e.id, THR_ID) << e.kind;
    for (size_t i = 1; i + 1 < handler_.edits.size(); ++i) EXPECT_EQ(handler_.edits[i].kind, 'p');
    EXPECT_NEAR(handler_.edits[handler_.edits.size() - 2].value, 0.7, 1e-9);
    EXPECT_NEAR(inst_->ctrl().ctrl.get_parameter_normalised(inst_->controller, THR_ID), 0.7, 1e-9);

    // Removed in the middle of a drag, as hosts do when the window closes:
    // the host still hears the gesture end.
    handler_.edits.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(450));  // no double click (a reset)
    pointer_to(px(110.0f), py(44.0f));
    button(1, true);
    pointer_to(px(110.0f), py(44.0f) - 10);
    ASSERT_FALSE(handler_.edits.empty());
    EXPECT_EQ(handler_.edits.front().kind, 'b');
    ASSERT_EQ(view().removed(view_), V3_OK);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);  // let go on no window
    XFlush(display_);
    EXPECT_EQ(handler_.edits.back().kind, 'e');
    EXPECT_EQ(handler_.edits.back().id, THR_ID);
    EXPECT_NEAR(inst_->ctrl().ctrl.get_parameter_normalised(inst_->controller, THR_ID), 0.75, 1e-9);
    EXPECT_TRUE(frame_.timers.empty());  // nothing of ours stays on the host's loop
    EXPECT_TRUE(frame_.fds.empty());
    EXPECT_EQ(editor_window(), 0u);
    // And attached again when it reopens.
    ASSERT_EQ(view().attached(view_, reinterpret_cast<void*>(parent_), V3_VIEW_PLATFORM_TYPE_X11), V3_OK);
    ticks(20);
    EXPECT_GT(drawn_share(), 0.9);

    // While the host processes, the gesture leaves through the audio side and
    // still reaches the handler from the loop, once: 20 points down takes 0.1.
    ASSERT_EQ(inst_->activate(48000.0, 256), V3_OK);
    ASSERT_EQ(inst_->proc().proc.set_processing(inst_->processor, 1), V3_OK);
    inst_->make_audio(audio_, 256);
    processing_ = true;
    ticks(4);
    handler_.edits.clear();
    pointer_to(px(110.0f), py(44.0f));
    button(1, true);
    for (int dy = 10; dy <= 20; dy += 10) pointer_to(px(110.0f), py(44.0f) + dy);
    button(1, false);
    ticks(4);
    ASSERT_GE(handler_.edits.size(), 3u);
    EXPECT_EQ(handler_.edits.front().kind, 'b');
    EXPECT_EQ(handler_.edits.back().kind, 'e');
    EXPECT_EQ(std::count_if(handler_.edits.begin(), handler_.edits.end(),
                            [](const Handler::Edit& e) { return e.kind == 'b'; }),
              1);
    for (const Handler::Edit& e : handler_.edits) EXPECT_EQ(e.id, THR_ID) << e.kind;
    EXPECT_NEAR(handler_.edits[handler_.edits.size() - 2].value, 0.65, 1e-9);
    ASSERT_EQ(view().removed(view_), V3_OK);
}

TEST_F(SolkaView, TheMenusSizeGoesThroughTheHostsFrame) {
    frame_.answer_resizes = true;
    ASSERT_TRUE(attach());
    ticks(4);
    choose_80_percent();
    ASSERT_EQ(frame_.resizes.size(), 1u);
    EXPECT_EQ(size_of(frame_.resizes[0]).w, 1043);
    EXPECT_EQ(size_of(frame_.resizes[0]).h, 324);
    ticks(4);
    v3_view_rect r{};
    ASSERT_EQ(view().get_size(view_, &r), V3_OK);
    EXPECT_EQ(size_of(r).w, 1043);
    EXPECT_EQ(size_of(r).h, 324);
    const Size win = window_size(editor_window());
    EXPECT_EQ(win.w, 1043);
    EXPECT_EQ(win.h, 324);
    EXPECT_GT(drawn_share(), 0.9);

    // Reopened, the editor comes back at the size it was left at.
    ASSERT_EQ(view().removed(view_), V3_OK);
    ASSERT_EQ(view().get_size(view_, &r), V3_OK);
    EXPECT_EQ(size_of(r).w, 1043);
    ASSERT_EQ(view().attached(view_, reinterpret_cast<void*>(parent_), V3_VIEW_PLATFORM_TYPE_X11), V3_OK);
    ticks(4);
    EXPECT_EQ(window_size(editor_window()).w, 1043);
    ASSERT_EQ(view().removed(view_), V3_OK);
}

TEST_F(SolkaView, AHostThatRefusesTheResizeKeepsTheEditorAsItWas) {
    frame_.refuse_resizes = true;
    ASSERT_TRUE(attach());
    ticks(4);
    choose_80_percent();
    ASSERT_EQ(frame_.resizes.size(), 1u);
    ticks(4);
    v3_view_rect r{};
    ASSERT_EQ(view().get_size(view_, &r), V3_OK);
    EXPECT_EQ(size_of(r).w, 1304);
    EXPECT_EQ(size_of(r).h, 398);
    EXPECT_EQ(window_size(editor_window()).w, 1304);
    ASSERT_EQ(view().removed(view_), V3_OK);
}

}  // namespace
}  // namespace solka::vst3::test
