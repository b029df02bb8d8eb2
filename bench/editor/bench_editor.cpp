// CPU time of one whole editor frame at 100 % through the recording painter:
// layout, hit tests, gestures and the draw lists, without the GPU. `full`
// draws every element at once (a selector list, the right-click menu with an
// item hovered, the About panel, the strip and lamp lit); `idle` is the
// faceplate with the pointer resting on a knob (its value bubble shown).

#include <benchmark/benchmark.h>

#include <filesystem>

#include "editor/editor.h"
#include "editor/ui/recording_painter.h"
#include "engine/saved_state.h"

namespace {

using namespace solka;

struct BenchHost final : EditorHost {
    PluginParams params;
    SavedState current_state() const override { return saved_state_from_params(params); }
    double normalized_value(size_t i) const override { return plain_to_normalized(i, params.get(i)); }
    void begin_set(size_t) override {}
    void set_normalized(size_t i, double v) override { params.set(i, normalized_to_plain(i, v)); }
    void end_set(size_t) override {}
    float meter_db() const override { return 9.0f; }
    EditorState editor_state() const override { return params.editor_state(); }
    void request_size(uint32_t, uint32_t) override {}
    void open_url(std::string_view) override {}
};

struct Bench {
    BenchHost host;
    ui::Context ctx;
    ui::RecordingPainter painter;
    ui::Input in;
    Editor editor{std::filesystem::temp_directory_path() / "solka-bench-editor-no-presets"};

    Bench() {
        in.pointer_inside = true;
        frame();  // uploads
    }
    void frame() {
        editor.frame(ctx, in, painter, host);
        in.next_frame();
    }
};

void measure(benchmark::State& state, Bench& b) {
    b.frame();
    for (auto _ : state) {
        b.frame();
        benchmark::DoNotOptimize(b.painter.commands().data());
    }
    state.counters["commands"] = static_cast<double>(b.painter.commands().size());
    state.counters["hovered"] = b.ctx.cursor == ui::Cursor::pointing_hand;
}

void full(benchmark::State& state) {
    Bench b;
    b.editor.about_open = true;
    b.ctx.memory(ui::key_of("cell")).open = true;
    ui::Memory& menu = b.ctx.memory(ui::key_of("menu"));
    menu.open = true;
    menu.position = {5.0f, 20.0f};  // left of the About panel
    // The pointer on the menu's first item ("OFF").
    b.in.pointer = {5.0f * 5.6715f + 14.0f, 30.0f + 20.0f * 5.6715f + 30.0f};
    measure(state, b);
}
BENCHMARK(full);

void idle(benchmark::State& state) {
    Bench b;
    b.in.pointer = {131.0f * 5.6715f, 30.0f + 44.0f * 5.6715f};  // on RATIO
    measure(state, b);
}
BENCHMARK(idle);

}  // namespace

BENCHMARK_MAIN();
