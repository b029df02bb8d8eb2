// The editor's view over a CLAP gui: a plug-in of another maker with an X11
// editor, embedded in a window of ours through the layer, its timers on our
// run loop. Needs a display (run under xvfb-run).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "vst3/layer.h"
#include "vst3_test_host.h"

// Last: Xlib defines words (None, Bool, Status) that other headers use.
#include <X11/Xlib.h>

namespace solka::vst3::test {
namespace {

constexpr const char* ZAM_CLAP = "/usr/lib/clap/ZamComp.clap";

struct ViewTest : ::testing::Test {
    void SetUp() override {
        if (!std::filesystem::exists(ZAM_CLAP)) GTEST_SKIP() << ZAM_CLAP << " is not installed";
        display = XOpenDisplay(nullptr);
        if (!display) GTEST_SKIP() << "no X display";
        lib = dlopen(ZAM_CLAP, RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(lib) << dlerror();
        auto* entry = static_cast<const clap_plugin_entry_t*>(dlsym(lib, "clap_entry"));
        ASSERT_TRUE(entry);
        module = std::make_unique<Module>(entry);
        module->enter(ZAM_CLAP);
        ASSERT_EQ(module->classes().size(), 1u);
        factory = std::make_unique<Factory>(module->factory(ZAM_CLAP));
        std::string error;
        inst = Instance::create(*factory, 0, &handler, error);
        ASSERT_TRUE(inst) << error;
    }
    void TearDown() override {
        inst.reset();
        if (module) module->exit();
        module.reset();
        // The plug-in's own libraries may keep threads: never unloaded here.
        if (display) XCloseDisplay(display);
    }
    // Runs the host's loop for a while: our timers and the X queue.
    void run_loop(Frame& frame, int rounds) {
        for (int i = 0; i < rounds; ++i) {
            frame.pump();
            while (XPending(display)) {
                XEvent e;
                XNextEvent(display, &e);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    Display* display = nullptr;
    void* lib = nullptr;
    std::unique_ptr<Module> module;
    std::unique_ptr<Factory> factory;
    Handler handler;
    std::unique_ptr<Instance> inst;
};

TEST_F(ViewTest, AttachedToAWindowAndRemovedAgain) {
    const auto& c = inst->ctrl().ctrl;
    EXPECT_EQ(c.create_view(inst->controller, "not-an-editor"), nullptr);
    v3_plugin_view** view = c.create_view(inst->controller, "editor");
    ASSERT_TRUE(view);
    const ViewVtbl& v = vtbl_of<ViewVtbl>(view);
    EXPECT_EQ(v.view.is_platform_type_supported(view, V3_VIEW_PLATFORM_TYPE_X11), V3_TRUE);
    EXPECT_NE(v.view.is_platform_type_supported(view, V3_VIEW_PLATFORM_TYPE_HWND), V3_TRUE);

    void* scale = nullptr;
    ASSERT_EQ(query(view, v3_plugin_view_content_scale_iid, &scale), V3_OK);
    auto* cs = static_cast<v3_plugin_view_content_scale**>(scale);
    EXPECT_EQ(vtbl_of<ContentScaleVtbl>(cs).scale.set_content_scale_factor(cs, 0.0f), RESULT_INVALID_ARG);
    vtbl_of<ContentScaleVtbl>(cs).scale.set_content_scale_factor(cs, 1.0f);
    release(cs);

    v3_view_rect size{};
    ASSERT_EQ(v.view.get_size(view, &size), V3_OK);
    const int32_t w = size.right - size.left, h = size.bottom - size.top;
    EXPECT_GT(w, 0);
    EXPECT_GT(h, 0);

    Frame frame;
    ASSERT_EQ(v.view.set_frame(view, frame.ptr()), V3_OK);
    const Window parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(w),
                                              static_cast<unsigned>(h), 0, 0, 0);
    XMapWindow(display, parent);
    XSync(display, False);
    EXPECT_NE(v.view.attached(view, reinterpret_cast<void*>(parent), "HWND"), V3_OK);
    ASSERT_EQ(v.view.attached(view, reinterpret_cast<void*>(parent), V3_VIEW_PLATFORM_TYPE_X11), V3_OK);
    EXPECT_NE(v.view.attached(view, reinterpret_cast<void*>(parent), V3_VIEW_PLATFORM_TYPE_X11), V3_OK);
    EXPECT_GE(frame.timers.size(), 2u);  // the layer's tick and the plug-in's own timer
    run_loop(frame, 30);
    EXPECT_GT(frame.timer_calls, 0);

    // The editor's window now lives inside ours.
    XSync(display, False);
    Window root = 0, parent_of = 0, *children = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(XQueryTree(display, parent, &root, &parent_of, &children, &n));
    EXPECT_GE(n, 1u);
    if (children) XFree(children);

    // Sizes: a fixed-size editor keeps its size whatever the host offers.
    v3_view_rect offer{0, 0, w + 100, h + 50};
    ASSERT_EQ(v.view.check_size_constraint(view, &offer), V3_OK);
    if (v.view.can_resize(view) != V3_TRUE) {
        EXPECT_EQ(offer.right - offer.left, w);
        EXPECT_EQ(offer.bottom - offer.top, h);
    }
    v3_view_rect same{0, 0, w, h};
    EXPECT_EQ(v.view.on_size(view, &same), V3_OK);
    v3_view_rect empty{0, 0, 0, 0};
    EXPECT_EQ(v.view.on_size(view, &empty), RESULT_INVALID_ARG);
    run_loop(frame, 5);

    ASSERT_EQ(v.view.removed(view), V3_OK);
    EXPECT_TRUE(frame.timers.empty());  // nothing of ours stays on the host's loop
    EXPECT_TRUE(frame.fds.empty());
    EXPECT_NE(v.view.removed(view), V3_OK);
    // Attached again after removal, as hosts do when the window reopens.
    ASSERT_EQ(v.view.attached(view, reinterpret_cast<void*>(parent), V3_VIEW_PLATFORM_TYPE_X11), V3_OK);
    run_loop(frame, 5);
    ASSERT_EQ(v.view.removed(view), V3_OK);
    v.view.set_frame(view, nullptr);
    release(view);
    XDestroyWindow(display, parent);
    XSync(display, False);
}

TEST_F(ViewTest, ViewOutlivesNothingItShouldNot) {
    // A host that drops the instance's interfaces before the view: the view
    // keeps the instance until it is released, then all goes.
    v3_plugin_view** view = inst->ctrl().ctrl.create_view(inst->controller, "editor");
    ASSERT_TRUE(view);
    inst.reset();
    v3_view_rect size{};
    EXPECT_EQ(vtbl_of<ViewVtbl>(view).view.get_size(view, &size), V3_OK);
    release(view);
}

}  // namespace
}  // namespace solka::vst3::test
