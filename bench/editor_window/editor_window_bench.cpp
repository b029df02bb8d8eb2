// A full frame at 100 % with everything drawn (the strip and lamp lit, a knob's
// value bubble, the right-click menu open and an item hovered): the editor's
// frame, NanoVG's GL calls, Mesa's software rasterizer and the buffer swap.
// Wall time counts: llvmpipe rasterizes on threads of its own.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "editor/window/tests/xvfb_server.h"
#include "editor/window/tools/editor_shot.h"

namespace {

using namespace solka;

void BM_EditorWindowFrameMenuOpen(benchmark::State& state) {
    test::XvfbServer xvfb;
    if (!xvfb.start()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    window::ShotRequest request;
    request.meter_db = 20.0f;
    auto session = window::ShotSession::open(request, std::filesystem::temp_directory_path() / "solka-bench-presets");
    if (!session) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    window::ShotSession& s = **session;
    s.frame(nullptr, nullptr);
    s.click(150.0f, 24.0f, ui::MouseButton::secondary);  // the menu opens there
    const window::CanvasMap map(EDITOR_WIDTH, EDITOR_HEIGHT);
    ui::Input hover;
    hover.pointer = map.to_window(152.0f, 31.0f);
    hover.pointer_inside = true;
    for (auto _ : state) {
        if (!s.window->draw_frame(&hover, nullptr)) {
            state.SkipWithError("a frame was not drawn");
            return;
        }
    }
}
BENCHMARK(BM_EditorWindowFrameMenuOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
