// The VST3 layer's cost at 48 kHz, "2x" oversampling (the default), blocks of
// 64 and 512 samples. Two SOLKA instances of the same build process the same
// signal, one called as a CLAP plug-in, one through the layer's IAudioProcessor;
// their blocks are timed one by one in alternation (a busy machine slows both alike)
// and the counters give each real-time factor (audio time / processing time)
// and the layer's share of it. A second pair runs a plug-in that only copies
// its input, which leaves the layer's own time per block (nanoseconds), and
// that time as a share of SOLKA's block ("layer_pct_from_copy"): on a busy
// machine the SOLKA pair differs by more than the layer costs, so this is the
// figure to read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "clap/ext/audio-ports.h"
#include "clap/plugin-factory.h"
#include "plugin/clap_plugin.h"
#include "vst3/layer.h"
#include "vst3/module_entry.h"

namespace {

using namespace solka::vst3;
using clock_type = std::chrono::steady_clock;

// One race covers 40 rounds of a quarter second, about 10 s of audio for each path. The exact
// length depends on the block size, because race() keeps whole blocks only.
constexpr double FS = 48000.0;
constexpr int ROUNDS = 40;
constexpr double ROUND_SECONDS = 0.25;

// A sine at half scale plus noise at 0.05, under a slow 0.7 Hz envelope that moves between 0 and
// 1, so a level-dependent process sees both quiet and loud stretches. The seed is fixed: repeated
// calls give identical noise, and the left and right channels differ only in the sine's frequency.
std::vector<float> make_signal(size_t n, float freq) {
    std::vector<float> v(n);
    uint32_t seed = 12345;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Reading the 32-bit state as signed and scaling by 2^-31 maps it to about -1 to 1. The
        // unsigned multiplication before it wraps by definition, so the overflow is intended.
        const float noise = static_cast<float>(static_cast<int32_t>(seed)) * (1.0f / 2147483648.0f);
        const float t = static_cast<float>(i) / static_cast<float>(FS);
        v[i] = (0.5f + 0.5f * std::sin(6.2831853f * 0.7f * t)) * (0.5f * std::sin(6.2831853f * freq * t) + 0.05f * noise);
    }
    return v;
}

// The smallest host a plug-in can be created with: it offers no extensions, and requests for a
// restart, processing or a main-thread callback are ignored. It has static lifetime, so it
// outlives every plug-in created with it.
const clap_host_t bench_host{CLAP_VERSION_INIT, nullptr, "bench", "", "", "1",
                             [](const clap_host_t*, const char*) -> const void* { return nullptr; },
                             [](const clap_host_t*) {}, [](const clap_host_t*) {}, [](const clap_host_t*) {}};

// One plug-in called the CLAP way: main stereo in place, the side chain silent.
struct DirectPath {
    const clap_plugin_t* plugin = nullptr;
    std::vector<float> sc[2];
    // The calls follow CLAP's life cycle: init before activate, activate before start_processing.
    // Block is announced as the maximum frame count and also sizes the silent side-chain buffers,
    // so run() must never be given a larger n.
    DirectPath(const clap_plugin_factory_t& f, const char* id, uint32_t block) {
        plugin = f.create_plugin(&f, &bench_host, id);
        plugin->init(plugin);
        plugin->activate(plugin, FS, 1, block);
        plugin->start_processing(plugin);
        for (auto& s : sc) s.assign(block, 0.0f);
    }
    // Undoes the constructor in reverse order. The struct owns the plug-in, and copying it would
    // destroy the same plug-in twice.
    ~DirectPath() {
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        plugin->destroy(plugin);
    }
    void run(float* const* io, uint32_t n) {
        // Both event lists hold no state, so one static pair serves every instance and block. The
        // input list reports zero events; the output list accepts whatever is pushed and drops it.
        static const clap_input_events_t none{nullptr, [](const clap_input_events_t*) -> uint32_t { return 0; },
                                              [](const clap_input_events_t*, uint32_t) -> const clap_event_header_t* {
                                                  return nullptr;
                                              }};
        static const clap_output_events_t sink{nullptr,
                                               [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
        float* scp[2] = {sc[0].data(), sc[1].data()};
        clap_audio_buffer_t in[2]{}, out{};
        // Input 0 and the output share the same channel pointers, so the plug-in overwrites the
        // caller's signal. The side chain gets buffers of its own.
        in[0].data32 = const_cast<float**>(io);
        in[0].channel_count = 2;
        in[1].data32 = scp;
        in[1].channel_count = 2;
        out.data32 = const_cast<float**>(io);
        out.channel_count = 2;
        clap_process_t p{};
        // In CLAP, -1 says that no steady sample time is available. The transport stays null from
        // the zero initialization, which means a free-running host.
        p.steady_time = -1;
        p.frames_count = n;
        p.audio_inputs = in;
        p.audio_outputs = &out;
        p.audio_inputs_count = 2;
        p.audio_outputs_count = 1;
        p.in_events = &none;
        p.out_events = &sink;
        plugin->process(plugin, &p);
    }
};

// The same through the layer: IAudioProcessor::process with the host's buffers
// (main bus in place, side chain inactive and given no buffers).
struct Vst3Path {
    v3_component** comp = nullptr;
    v3_audio_processor** proc = nullptr;
    // Creates the module's first class as a component, then queries the same object for its
    // processor interface. That yields a second reference, which is why the destructor releases
    // both pointers. The setup has to be given before set_active, and processing starts last.
    Vst3Path(Module& m, uint32_t block) {
        v3_funknown** f = m.factory("");
        void* obj = nullptr;
        const auto& fv = vtbl_of<FactoryVtbl>(f);
        fv.f1.create_instance(f, m.classes()[0].class_id, v3_component_iid, &obj);
        comp = static_cast<v3_component**>(obj);
        vtbl_of<ComponentVtbl>(comp).base.initialize(comp, nullptr);
        query(comp, v3_audio_processor_iid, &obj);
        proc = static_cast<v3_audio_processor**>(obj);
        v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, static_cast<int32_t>(block), FS};
        vtbl_of<ProcessorVtbl>(proc).proc.setup_processing(proc, &setup);
        vtbl_of<ComponentVtbl>(comp).comp.set_active(comp, 1);
        vtbl_of<ProcessorVtbl>(proc).proc.set_processing(proc, 1);
    }
    // Stops processing before deactivating, and gives up the processor reference before terminate.
    // The component reference goes last, because terminate is still called through it.
    ~Vst3Path() {
        vtbl_of<ProcessorVtbl>(proc).proc.set_processing(proc, 0);
        vtbl_of<ComponentVtbl>(comp).comp.set_active(comp, 0);
        release(proc);
        vtbl_of<ComponentVtbl>(comp).base.terminate(comp);
        release(comp);
    }
    void run(float* const* io, uint32_t n) {
        v3_audio_bus_buffers in[2]{}, out{};
        in[0].num_channels = 2;
        in[0].channel_buffers_32 = const_cast<float**>(io);
        in[1].num_channels = 2;
        // The bus is still listed with two channels but has no channel pointers, unlike
        // DirectPath, which passes silent buffers. The fields not set below stay null, so no
        // parameter changes or events are passed.
        in[1].channel_buffers_32 = nullptr;
        out.num_channels = 2;
        out.channel_buffers_32 = const_cast<float**>(io);
        v3_process_data d{};
        d.process_mode = V3_REALTIME;
        d.symbolic_sample_size = V3_SAMPLE_32;
        d.nframes = static_cast<int32_t>(n);
        d.num_input_buses = 2;
        d.num_output_buses = 1;
        d.inputs = in;
        d.outputs = &out;
        vtbl_of<ProcessorVtbl>(proc).proc.process(proc, &d);
    }
};

// A plug-in that only copies: what is left of a block's time is the layer's.
namespace copy_plugin {
const char* features[] = {"audio-effect", nullptr};
const clap_plugin_descriptor_t desc{CLAP_VERSION_INIT, "bench.copy", "Copy", "", "", "", "", "1", "", features};
// Two inputs (main and side chain) and one output, matching the bus counts that both run() methods
// pass.
uint32_t ports_count(const clap_plugin_t*, bool in) { return in ? 2 : 1; }
bool ports_get(const clap_plugin_t*, uint32_t i, bool in, clap_audio_port_info_t* info) {
    if (i >= (in ? 2u : 1u)) return false;
    *info = {};
    info->id = i;
    info->channel_count = 2;
    info->flags = i == 0 ? CLAP_AUDIO_PORT_IS_MAIN : 0;
    // Pairing input 0 with output 0 tells the host that it may pass one buffer for both. The side
    // chain has no partner.
    info->in_place_pair = i == 0 ? 0 : CLAP_INVALID_ID;
    return true;
}
const clap_plugin_audio_ports_t ports{ports_count, ports_get};
clap_plugin_t make() {
    clap_plugin_t p{};
    p.desc = &desc;
    p.init = [](const clap_plugin_t*) { return true; };
    // Matches the new in the factory's create function. The plug-in struct is the whole
    // allocation, as there is no separate instance data.
    p.destroy = [](const clap_plugin_t* self) { delete self; };
    p.activate = [](const clap_plugin_t*, double, uint32_t, uint32_t) { return true; };
    p.deactivate = [](const clap_plugin_t*) {};
    p.start_processing = [](const clap_plugin_t*) { return true; };
    p.stop_processing = [](const clap_plugin_t*) {};
    p.reset = [](const clap_plugin_t*) {};
    p.process = [](const clap_plugin_t*, const clap_process_t* pr) -> clap_process_status {
        // When input and output are the same buffer there is nothing to do, which is the case on
        // the direct path. Otherwise a channel is copied as 4-byte floats: 64 frames are 256
        // bytes.
        for (uint32_t c = 0; c < 2; ++c)
            if (pr->audio_outputs[0].data32[c] != pr->audio_inputs[0].data32[c])
                std::memcpy(pr->audio_outputs[0].data32[c], pr->audio_inputs[0].data32[c], pr->frames_count * 4);
        return CLAP_PROCESS_CONTINUE;
    };
    // Audio ports are the only extension offered, so anything else a caller asks for comes back
    // null.
    p.get_extension = [](const clap_plugin_t*, const char* id) -> const void* {
        return !std::strcmp(id, CLAP_EXT_AUDIO_PORTS) ? &ports : nullptr;
    };
    p.on_main_thread = [](const clap_plugin_t*) {};
    return p;
}
const clap_plugin_factory_t factory{
    [](const clap_plugin_factory_t*) -> uint32_t { return 1; },
    [](const clap_plugin_factory_t*, uint32_t i) -> const clap_plugin_descriptor_t* { return i == 0 ? &desc : nullptr; },
    [](const clap_plugin_factory_t*, const clap_host_t*, const char*) -> const clap_plugin_t* {
        // Host and id are ignored: every call makes a fresh copy plug-in, which the caller owns
        // until it calls destroy.
        return new clap_plugin_t(make());
    }};
const clap_plugin_entry_t entry{CLAP_VERSION_INIT, [](const char*) { return true; }, [] {},
                                [](const char* id) -> const void* {
                                    return !std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) ? &factory : nullptr;
                                }};
}  // namespace copy_plugin

// Times both paths over the same signal, block by block in alternation (the
// first of each pair changes every round); returns the seconds each took.
template <class A, class B>
std::pair<double, double> race(A& a, B& b, uint32_t block) {
    // Rounds the 12000 frames of a round down to whole blocks, so the last block never runs past
    // the buffers: 187 * 64 = 11968 frames, or 23 * 512 = 11776.
    const size_t n = static_cast<size_t>(ROUND_SECONDS * FS) / block * block;
    const std::vector<float> left = make_signal(n, 220.0f), right = make_signal(n, 330.0f);
    std::vector<float> la, ra, lb, rb;
    double ta = 0, tb = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        // Both paths work in place, so each round needs the untouched signal again. The copying
        // lies outside the timed part.
        la = lb = left;
        ra = rb = right;
        for (size_t off = 0; off < n; off += block) {
            float* ioa[2] = {la.data() + off, ra.data() + off};
            float* iob[2] = {lb.data() + off, rb.data() + off};
            for (int k = 0; k < 2; ++k) {
                const bool first_a = (round & 1) == 0;
                // On even rounds k = 0 runs a and k = 1 runs b; on odd rounds (k == 0) == false
                // swaps them. Neither path therefore always runs second, with the caches the other
                // has just warmed.
                const bool run_a = (k == 0) == first_a;
                const auto t0 = clock_type::now();
                if (run_a) a.run(ioa, block); else b.run(iob, block);
                // The time includes filling the call structures in run(), on both sides.
                const double dt = std::chrono::duration<double>(clock_type::now() - t0).count();
                (run_a ? ta : tb) += dt;
            }
        }
        benchmark::DoNotOptimize(la.data());
        benchmark::DoNotOptimize(lb.data());
    }
    return {ta, tb};
}

void BM_Vst3Layer(benchmark::State& state) {
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    const clap_plugin_entry_t& entry = module_entry();
    // Both modules are entered before any instance is created and exited after the loop. The paths
    // are local to the loop body, so they are destroyed before exit() is reached.
    Module solka(&entry);
    solka.enter("bench");
    Module copy(&copy_plugin::entry);
    copy.enter("bench");
    const auto* solka_factory = static_cast<const clap_plugin_factory_t*>(entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
    double clap_s = 0, vst3_s = 0, copy_clap_s = 0, copy_vst3_s = 0;
    for (auto _ : state) {
        DirectPath direct(*solka_factory, solka_factory->get_plugin_descriptor(solka_factory, 0)->id, block);
        Vst3Path layered(solka, block);
        // The two pairs race one after the other, not interleaved. Only the members of a pair are
        // timed alternately, so differences are meaningful within a pair.
        const auto [a, b] = race(direct, layered, block);
        clap_s += a;
        vst3_s += b;
        DirectPath copy_direct(copy_plugin::factory, "bench.copy", block);
        Vst3Path copy_layered(copy, block);
        const auto [c, d] = race(copy_direct, copy_layered, block);
        copy_clap_s += c;
        copy_vst3_s += d;
    }
    // Repeats race()'s rounding to whole blocks, so that the audio time is what was really
    // processed: for 64-sample blocks 40 * 11968 / 48000 = 9.973 s, which is 7480 blocks.
    const double audio_s = static_cast<double>(state.iterations()) * ROUNDS *
                           (static_cast<size_t>(ROUND_SECONDS * FS) / block * block) / FS;
    const double blocks = audio_s * FS / block;
    state.counters["rtf_clap"] = audio_s / clap_s;
    state.counters["rtf_vst3"] = audio_s / vst3_s;
    state.counters["layer_pct"] = 100.0 * (vst3_s - clap_s) / clap_s;
    // For example, a copy pair differing by 0.748 ms over 7480 blocks gives 100 ns per block. With
    // clap_s at 0.1 s the next counter shows 0.748 percent. It can divide the seconds directly
    // because both races cover the same number of blocks.
    state.counters["layer_ns_per_block"] = 1e9 * (copy_vst3_s - copy_clap_s) / blocks;
    state.counters["layer_pct_from_copy"] = 100.0 * (copy_vst3_s - copy_clap_s) / clap_s;
    solka.exit();
    copy.exit();
}
// One iteration is enough because race() does its own repetition over the rounds.
BENCHMARK(BM_Vst3Layer)->Arg(64)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
