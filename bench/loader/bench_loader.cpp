// solka_bench_loader init CACHE_DIR   one first init of the loader (run it on an
//                                    empty folder, then again on the warm one)
// solka_bench_loader rtf [SECONDS]    real-time factor of each level build: the
//                                    whole chain at 48 kHz, "2x", 512-sample blocks
// Wall-clock figures for people; pin to one core (taskset) on a shared machine.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>

#include "clap_host.h"
#include "loader/cpu_level.h"
#include "loader/variant_loader.h"
#include "loader/variant_table.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns a process exit status, 0 on success and 1 on failure. The cache variable is set,
// overwriting one already in the environment, before the loader is constructed, and the clock
// covers `init` alone, not the table setup.
int bench_init(const char* cache) {
    ::setenv("VOK_SIMD_CACHE", cache, 1);
    solka::loader::Loader loader;
    loader.table = solka::loader::variant_table();
    const auto t0 = Clock::now();
    const bool ok = loader.init("bench");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("init %s: %.2f ms (level %s)\n", ok ? "ok" : "FAILED", ms,
                std::string(solka::loader::level_name(loader.level)).c_str());
    return ok ? 0 : 1;
}

// Audio seconds divided by the wall time spent on them: 20 s handled in 0.5 s gives 40. An image
// that cannot be loaded, instantiated or activated gives 0, which shows as 0.0 in the table.
double realtime_factor(const std::string& path, double seconds) {
    using namespace solka::test;
    std::string error;
    auto module = ClapModule::load(path, error);
    if (!module) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        return 0;
    }
    TestHost host;
    auto inst = ClapInstance::create(*module, host, 0, error);
    if (!inst || !inst->activate(48000, 1, 512)) return 0;
    // "2x" by its text, as a host would set it.
    for (const auto& info : inst->param_infos()) {
        double v = 0;
        // Name or module may match; the plugin's own text parser then has the last word, so a
        // parameter that rejects "2x" is left alone.
        if (std::strcmp(info.name, "Oversampling") == 0 || std::strcmp(info.module, "os") == 0)
            if (inst->params->text_to_value(inst->plugin, info.id, "2x", &v)) {
                EventList ev;
                EventSink sink;
                ev.add_param(0, info.id, v);
                inst->params->flush(inst->plugin, &ev.in, &sink.out);
            }
    }
    PortBuffers b;
    b.allocate(*inst, 512);
    // The loop below works in whole blocks and so rounds up: 1 s is 48000 frames, which takes 94
    // blocks or 48128 samples.
    const size_t frames = static_cast<size_t>(seconds * 48000);
    EventList none;
    EventSink sink;
    double elapsed = 0;
    // CLAP wants start_processing, process and stop_processing called on the audio thread, so all
    // three stay inside this lambda.
    TestHost::run_on_audio_thread([&] {
        inst->plugin->start_processing(inst->plugin);
        clap_process_t proc{};
        proc.frames_count = 512;
        // In CLAP, -1 says that the host has no steady sample clock to offer.
        proc.steady_time = -1;
        proc.audio_inputs = b.inputs.data();
        proc.audio_outputs = b.outputs.data();
        proc.audio_inputs_count = static_cast<uint32_t>(b.inputs.size());
        proc.audio_outputs_count = static_cast<uint32_t>(b.outputs.size());
        proc.in_events = &none.in;
        proc.out_events = &sink.out;
        // Runs on across blocks, unlike `i`, so the sines have no phase jump at block borders.
        size_t t = 0;
        const auto t0 = Clock::now();
        for (size_t done = 0; done < frames; done += 512) {
            for (size_t i = 0; i < 512; ++i, ++t) {
                const double x = static_cast<double>(t) / 48000.0;
                // Swings between 0 and 1, so the sum below peaks at no more than 0.70. The channel
                // index shifts the pitch and phase, so channels differ.
                const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 1.3 * x);
                for (size_t c = 0; c < b.in_data[0].size(); ++c)
                    b.in_data[0][c][i] = static_cast<float>(
                        env * (0.45 * std::sin(2 * std::numbers::pi * (110.0 + c) * x) +
                               0.25 * std::sin(2 * std::numbers::pi * 440.0 * x + c)));
            }
            inst->plugin->process(inst->plugin, &proc);
        }
        elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        inst->plugin->stop_processing(inst->plugin);
    });
    return seconds / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "init") == 0) return bench_init(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "rtf") == 0) {
        const double seconds = argc >= 3 ? std::atof(argv[2]) : 20.0;
        const char* images[] = {LEVEL_IMAGES};   // v4, v3, v2, v1
        const uint8_t here = solka::loader::detect_level_here();
        std::printf("| build | real-time factor (48 kHz, 2x, %.0f s) |\n|---|---|\n", seconds);
        for (int i = 0; i < 4; ++i) {
            // The images' order gives the level as 4 - i: with `here` at 3, i = 0 (v4) is skipped
            // and v3, v2 and v1 run.
            if (4 - i > here) continue;
            std::printf("| v%d | %.1f |\n", 4 - i, realtime_factor(images[i], seconds));
        }
        return 0;
    }
    std::fprintf(stderr, "usage: %s init CACHE_DIR | rtf [SECONDS]\n", argv[0]);
    return 2;
}
