// SOLKA's own promises to its host, checked through the built solka.clap.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <random>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "clap_host.h"
#include "core/testing/alloc_counter.h"
#include "engine/latency.h"
#include "engine/params.h"
#include "plugin/clap_extra.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace solka::test {
namespace {

// The thread whose allocations a check counts (set for the call under test).
constexpr int counted_tag = 1;

// Loads the built plug-in and drives it through the CLAP interface as a host would, comparing
// descriptor, ports, parameters, latency, audio and saved state with the values expected here.
// Each fixture test starts with one inactive instance. After activation, process() starts, runs
// and stops one block on an audio thread and adds to shared counters of allocations and pushed
// events, which many tests check at the end. Tests that need a reference create a twin and swap it
// into inst, because process() works on inst. The tests at the end do without the fixture and use
// a checked build or outside programs.
class SolkaClap : public testing::Test {
protected:
    // A fatal failure in here makes GoogleTest skip the test body, so the tests can use module and
    // inst without checking them again.
    void SetUp() override {
        std::string error;
        module = ClapModule::load(SOLKA_CLAP_PATH, error);
        ASSERT_TRUE(module) << error;
        inst = ClapInstance::create(*module, host, 0, error);
        ASSERT_TRUE(inst) << error;
    }

    // Takes a position in param_infos(), such as param::mix, and looks up the CLAP id that the
    // instance wants.
    double value(size_t index) const { return inst->value(param_infos()[index].param_id); }

    // One block on an audio thread; outputs land in `buffers`.
    clap_process_status process(PortBuffers& buffers, uint32_t frames, const EventList* events = nullptr,
                                uint32_t input_ports = UINT32_MAX) {
        // The empty list and the sink must outlive the process call, since proc holds pointers
        // into them.
        EventList none;
        EventSink sink;
        clap_process_t proc{};
        proc.frames_count = frames;
        proc.audio_inputs = buffers.inputs.data();
        proc.audio_outputs = buffers.outputs.data();
        // Caps the number of ports the plug-in is told about. With two input ports the default
        // gives min(UINT32_MAX, 2) = 2, while passing 1 hides the side chain although its buffers
        // still exist.
        proc.audio_inputs_count = std::min<uint32_t>(input_ports, static_cast<uint32_t>(buffers.inputs.size()));
        proc.audio_outputs_count = static_cast<uint32_t>(buffers.outputs.size());
        proc.in_events = events ? &events->in : &none.in;
        proc.out_events = &sink.out;
        // Stays an error if start_processing refuses, so a block that never ran cannot pass as
        // processed.
        clap_process_status status = CLAP_PROCESS_ERROR;
        // The lambda writes to locals by reference and they are read right after the call, so this
        // relies on the call returning only once the lambda has finished.
        TestHost::run_on_audio_thread([&] {
            if (inst->plugin->start_processing(inst->plugin)) {
                // Cleared after start_processing and read before stop_processing, so what those
                // two calls allocate is not counted against the block.
                reset_tagged_allocation_count(counted_tag);
                {
                    ThreadTagScope counting(counted_tag);
                    status = inst->plugin->process(inst->plugin, &proc);
                }
                // Added up rather than replaced, so one check at the end of a test covers all its
                // blocks, including those run on a swapped-in twin.
                process_allocs += tagged_allocation_count(counted_tag);
                inst->plugin->stop_processing(inst->plugin);
            }
        });
        pushed_events += sink.pushed;
        return status;
    }

    // Channel 0 gets 220 Hz and channel 1 gets 330 Hz, so the two channels carry different
    // signals. The side-chain port is filled with the same pair as the main port, and the phase
    // starts at zero on each call.
    static void fill_input(PortBuffers& b, uint32_t frames, double rate, float amplitude = 0.5f) {
        for (auto& port : b.in_data)
            for (size_t c = 0; c < port.size(); ++c)
                for (uint32_t j = 0; j < frames; ++j)
                    port[c][j] = amplitude * static_cast<float>(std::sin(2 * M_PI * (220.0 + 110 * c) * j / rate));
    }

    // Looks at the first `frames` samples of each output channel; one NaN or infinity is enough to
    // fail.
    static bool all_finite(const PortBuffers& b, uint32_t frames) {
        for (const auto& port : b.out_data)
            for (const auto& ch : port)
                for (uint32_t j = 0; j < frames; ++j)
                    if (!std::isfinite(ch[j])) return false;
        return true;
    }

    // Members are destroyed in reverse order, so the instance goes first, then the module holding
    // its code, then the host it was created with. Keep this order when adding members.
    TestHost host;
    std::unique_ptr<ClapModule> module;
    std::unique_ptr<ClapInstance> inst;
    int pushed_events = 0;
    size_t process_allocs = 0;  // operator new calls inside process, summed over the test
};

TEST_F(SolkaClap, DescriptorCarriesTheProductIdentity) {
    const clap_plugin_descriptor_t* d = module->factory->get_plugin_descriptor(module->factory, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(module->factory->get_plugin_count(module->factory), 1u);
    EXPECT_STREQ(d->name, "SOLKA");
    EXPECT_STREQ(d->vendor, "VOK Plugin");
    EXPECT_STREQ(d->version, "0.23.4");
    EXPECT_STREQ(d->description, "Carbon mic preamp + tube opto compressor");
    const std::string id = d->id;
    // "com." and ".solka" take 4 + 6 = 10 of the 22 characters, which leaves 12 for the domain cut
    // out below.
    EXPECT_EQ(id.size(), 22u) << id;
    EXPECT_TRUE(id.starts_with("com.") && id.ends_with(".solka")) << id;
    // The vendor URL names the same domain as the identifier.
    const std::string domain = id.substr(4, id.size() - 10);
    EXPECT_EQ(std::string(d->url), "https://" + domain + ".com");
    std::vector<std::string> features;
    // CLAP ends the feature list with a null pointer, not with a count.
    for (const char* const* f = d->features; *f; ++f) features.push_back(*f);
    EXPECT_EQ(features, (std::vector<std::string>{"audio-effect", "compressor", "stereo"}));
    // Compares pointers: the instance must refer to the factory's own descriptor, not to an equal
    // copy.
    EXPECT_EQ(inst->plugin->desc, d);
}

TEST_F(SolkaClap, OffersMainStereoPairAndAStereoSidechainInput) {
    const auto ins = inst->port_infos(true);
    const auto outs = inst->port_infos(false);
    ASSERT_EQ(ins.size(), 2u);
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(ins[0].channel_count, 2u);
    EXPECT_TRUE(ins[0].flags & CLAP_AUDIO_PORT_IS_MAIN);
    EXPECT_STREQ(ins[0].port_type, CLAP_PORT_STEREO);
    // Pairing the main input with the main output by id tells the host it may use one buffer for
    // both, which the in-place test further down relies on.
    EXPECT_EQ(ins[0].in_place_pair, outs[0].id);
    EXPECT_EQ(outs[0].channel_count, 2u);
    EXPECT_TRUE(outs[0].flags & CLAP_AUDIO_PORT_IS_MAIN);
    EXPECT_STREQ(ins[1].name, "Sidechain");
    EXPECT_EQ(ins[1].channel_count, 2u);
    EXPECT_FALSE(ins[1].flags & CLAP_AUDIO_PORT_IS_MAIN);
    // The side chain has no output to share a buffer with.
    EXPECT_EQ(ins[1].in_place_pair, CLAP_INVALID_ID);
    EXPECT_NE(ins[0].id, ins[1].id);
    clap_audio_port_info_t none{};
    // One past the last output and one past the last input must be refused, not answered with a
    // made-up port.
    EXPECT_FALSE(inst->ports->get(inst->plugin, 1, false, &none));
    EXPECT_FALSE(inst->ports->get(inst->plugin, 2, true, &none));
    EXPECT_EQ(inst->plugin->get_extension(inst->plugin, "clap.note-ports"), nullptr);
}

TEST_F(SolkaClap, PublishesTheEighteenParametersInHostOrder) {
    const auto infos = inst->param_infos();
    ASSERT_EQ(infos.size(), PARAM_COUNT);
    for (size_t i = 0; i < PARAM_COUNT; ++i) {
        const ParamInfo& want = param_infos()[i];
        const clap_param_info_t& got = infos[i];
        SCOPED_TRACE(want.id);
        // Hosts address parameters by this number, which is derived from the text id, so renaming
        // a text id changes the number too.
        EXPECT_EQ(got.id, param_id_from_text(want.id));
        EXPECT_STREQ(got.name, want.name);
        EXPECT_STREQ(got.module, "");
        EXPECT_EQ(got.min_value, want.min);
        EXPECT_EQ(got.max_value, want.max);
        EXPECT_EQ(got.default_value, want.def);
        EXPECT_TRUE(got.flags & CLAP_PARAM_IS_AUTOMATABLE);
        // Any kind other than float_linear moves in whole steps, and the host has to be told so.
        EXPECT_EQ(bool(got.flags & CLAP_PARAM_IS_STEPPED), want.kind != ParamKind::float_linear);
        EXPECT_FALSE(got.flags & (CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_HIDDEN | CLAP_PARAM_IS_READONLY));
    }
    // The loop above takes its expected ids from the shared table and function, so a change there
    // could move both sides together. These two literals pin the first and the last id
    // independently.
    EXPECT_EQ(infos[0].id, 100358090u);   // input
    EXPECT_EQ(infos[17].id, 106858757u);  // power
}

TEST_F(SolkaClap, TextsCarryUnitsAndParseHostInput) {
    struct Case {
        size_t index;
        double value;
        const char* text;
    };
    // Each row is checked in both directions: the value must print as the text, and the text must
    // parse back to the value. For list parameters the value is a position, so "2x" is 1.
    const Case cases[] = {
        {param::input, 4.0, "4.0 dB"},        {param::mix, 0.5, "50 %"},    {param::ref, 16.0, "16 dBu"},
        {param::caps, 8, "MK-16"},            {param::os, 1, "2x"},         {param::feed, 0, "5.1 V / 560 \u03a9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const clap_id id = param_infos()[c.index].param_id;
        char text[64];
        ASSERT_TRUE(inst->params->value_to_text(inst->plugin, id, c.value, text, sizeof text));
        EXPECT_STREQ(text, c.text);
        // None of the rows expects -1, so a parser that reports success without writing a result
        // is caught.
        double back = -1;
        ASSERT_TRUE(inst->params->text_to_value(inst->plugin, id, c.text, &back));
        EXPECT_DOUBLE_EQ(back, c.value);
    }
    double v = 0;
    const clap_id os = param_infos()[param::os].param_id;
    // Surrounding blanks and letter case do not matter. "4x" comes right after "2x" in the list,
    // hence 2.
    EXPECT_TRUE(inst->params->text_to_value(inst->plugin, os, " 4X ", &v));
    EXPECT_EQ(v, 2.0);
    // An unknown choice or a null text is refused instead of falling back to some value.
    EXPECT_FALSE(inst->params->text_to_value(inst->plugin, os, "3x", &v));
    EXPECT_FALSE(inst->params->text_to_value(inst->plugin, os, nullptr, &v));
    // A name cut short by the host's buffer ends on a whole UTF-8 character.
    char small[16];
    const clap_id feed = param_infos()[param::feed].param_id;
    // The text before the sign takes 12 bytes, so 14 bytes leave room for one half of the Ω and
    // the terminator. That half must be dropped, not written.
    ASSERT_TRUE(inst->params->value_to_text(inst->plugin, feed, 0, small, 14));  // "5.1 V / 560 " + 2-byte Ω
    EXPECT_STREQ(small, "5.1 V / 560 ");
    // With size 0 there is no room even for the terminator, so the call has to report failure.
    EXPECT_FALSE(inst->params->value_to_text(inst->plugin, feed, 0, small, 0));
}

TEST_F(SolkaClap, ReportsLatencyByHostRateAndAnswersBeforeActivation) {
    ASSERT_NE(inst->latency, nullptr);
    EXPECT_EQ(inst->latency->get(inst->plugin), 50u);  // before activation: the 48 kHz figure
    // The literals are checked against both the plug-in's answer and the engine's
    // reported_latency, so a change in the engine cannot slip through by moving both together.
    const std::pair<double, uint32_t> cases[] = {{44100, 50}, {48000, 50}, {96000, 89}, {176400, 200}, {192000, 201}};
    for (auto [rate, latency] : cases) {
        ASSERT_TRUE(inst->activate(rate, 1, 512));
        EXPECT_EQ(inst->latency->get(inst->plugin), latency) << rate;
        EXPECT_EQ(latency, reported_latency(static_cast<float>(rate)));
        // CLAP allows activation only from the inactive state, so each rate needs its own
        // deactivation.
        inst->deactivate();
    }
    EXPECT_EQ(inst->latency->get(inst->plugin), 201u);  // the last activation's
    // Rates the chain is not built for are refused instead of crashing.
    EXPECT_FALSE(inst->activate(0, 1, 512));
    // NaN compares false with any bound, so a range check that merely looks for values too low or
    // too high would let it through.
    EXPECT_FALSE(inst->activate(std::nan(""), 1, 512));
    EXPECT_FALSE(inst->activate(20e6, 1, 512));
}

TEST_F(SolkaClap, RenderModeIsTakenAtTheNextActivation) {
    const auto* render = static_cast<const clap_plugin_render_t*>(inst->plugin->get_extension(inst->plugin, CLAP_EXT_RENDER));
    ASSERT_NE(render, nullptr);
    EXPECT_FALSE(render->has_hard_realtime_requirement(inst->plugin));
    // 7 is neither of the two render modes and must be rejected.
    EXPECT_FALSE(render->set(inst->plugin, 7));
    EXPECT_TRUE(render->set(inst->plugin, CLAP_RENDER_OFFLINE));  // while inactive
    ASSERT_TRUE(inst->activate(48000, 1, 256));
    PortBuffers b;
    b.allocate(*inst, 256);
    fill_input(b, 256, 48000);
    // An offline chain adopts a capsule change inline: no background hand-over to wait for.
    EventList events;
    events.add_param(0, param_infos()[param::caps].param_id, 8);
    EXPECT_EQ(process(b, 256, &events), CLAP_PROCESS_CONTINUE);
    EXPECT_TRUE(all_finite(b, 256));
    EXPECT_EQ(host.restart_requests, 0);
    EXPECT_TRUE(render->set(inst->plugin, CLAP_RENDER_OFFLINE));  // no change, no restart
    EXPECT_EQ(host.restart_requests, 0);
    // The running chain keeps the mode it was activated with, so the plug-in can only ask the host
    // to deactivate and activate it again.
    EXPECT_TRUE(render->set(inst->plugin, CLAP_RENDER_REALTIME));  // while active: ask for a restart
    EXPECT_EQ(host.restart_requests, 1);
    // Plays the host's part in the requested restart; the block afterwards shows that the chain
    // runs in the new mode.
    inst->deactivate();
    ASSERT_TRUE(inst->activate(48000, 1, 256));
    EXPECT_EQ(process(b, 256), CLAP_PROCESS_CONTINUE);
}

TEST_F(SolkaClap, ProcessesWithoutASidechainAndInPlace) {
    constexpr uint32_t N = 480;
    std::string error;
    auto twin = ClapInstance::create(*module, host, 0, error);
    ASSERT_TRUE(twin) << error;
    // The external side chain is selected, but hosts may connect none.
    EventList ext_on;
    EventSink sink;
    ext_on.add_param(0, param_infos()[param::ext].param_id, 1.0);
    // Raw pointers, so the loop leaves ownership with the two unique_ptrs. Both instances are
    // still inactive here, which is why flush may run on this thread.
    for (auto* i : {inst.get(), twin.get()}) {
        i->params->flush(i->plugin, &ext_on.in, &sink.out);
        ASSERT_TRUE(i->activate(48000, 1, N));
    }

    PortBuffers full;
    full.allocate(*inst, N);
    fill_input(full, N, 48000);
    // No side-chain port at all, as qtractor connects it.
    PortBuffers main_only = full;
    // After a copy or a resize, bind() has to point the buffer pointers at this object's own
    // samples again.
    main_only.bind();
    EXPECT_EQ(process(main_only, N, nullptr, 1), CLAP_PROCESS_CONTINUE);
    EXPECT_TRUE(all_finite(main_only, N));
    // A side-chain port with no channels.
    PortBuffers empty_sc = full;
    empty_sc.in_data[1].clear();
    empty_sc.bind();
    EXPECT_EQ(process(empty_sc, N), CLAP_PROCESS_CONTINUE);
    EXPECT_TRUE(all_finite(empty_sc, N));

    // In place (the output buffers are the input buffers) gives what separate buffers give.
    std::swap(inst, twin);
    PortBuffers in_place = full;
    in_place.bind();
    // The output pointers now lead to the input samples, so the result replaces the input and is
    // read from in_data below.
    in_place.outputs[0].data32 = in_place.in_ptrs[0].data();
    EXPECT_EQ(process(in_place, N, nullptr, 1), CLAP_PROCESS_CONTINUE);
    std::swap(inst, twin);
    for (int c = 0; c < 2; ++c)
        for (uint32_t j = 0; j < N; ++j) ASSERT_EQ(in_place.in_data[0][c][j], main_only.out_data[0][c][j]) << c << ":" << j;

    // Fewer channels, no buffers, empty blocks: answered without a crash.
    PortBuffers mono = full;
    mono.out_data[0].resize(1);
    mono.in_data[0].resize(1);
    mono.bind();
    // These odd layouts need not continue processing in any particular way; the block must merely
    // not end in an error.
    EXPECT_NE(process(mono, N), CLAP_PROCESS_ERROR);
    EXPECT_NE(process(full, 0), CLAP_PROCESS_ERROR);
    PortBuffers nothing;
    nothing.bind();
    EXPECT_NE(process(nothing, N), CLAP_PROCESS_ERROR);
    // Covers all the blocks above, the twin's and the odd layouts included.
    EXPECT_EQ(process_allocs, 0u);
    twin->deactivate();
}

// A host passing more frames than it announced gets them processed in pieces:
// the same output as a host that kept to its announced maximum.
TEST_F(SolkaClap, BlocksLongerThanAnnouncedAreSplitWithoutAllocation) {
    // 1000 frames in pieces of 64 make 15 full pieces (960 frames) and a last one of 40, so the
    // uneven remainder is covered too.
    constexpr uint32_t N = 1000, MAX = 64;
    std::string error;
    auto twin = ClapInstance::create(*module, host, 0, error);
    ASSERT_TRUE(twin) << error;
    ASSERT_TRUE(inst->activate(48000, 1, MAX));
    ASSERT_TRUE(twin->activate(48000, 1, MAX));
    PortBuffers whole, pieces;
    whole.allocate(*inst, N);
    fill_input(whole, N, 48000);
    pieces = whole;
    pieces.bind();
    // State carries over from round to round, so a split that left the chain slightly different
    // would show up in a later round.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(process(whole, N), CLAP_PROCESS_CONTINUE);
        std::swap(inst, twin);
        for (uint32_t at = 0; at < N; at += MAX) {
            // Starts from the unshifted pointers each time; otherwise the offsets would add up to
            // 64, 192, 384 and so on.
            pieces.bind();
            // Input and output move together, so each piece writes its result to the place it was
            // read from and the outputs can be compared as a whole.
            for (auto* ptrs : {&pieces.in_ptrs, &pieces.out_ptrs})
                for (auto& port : *ptrs)
                    for (auto& p : port) p += at;
            EXPECT_EQ(process(pieces, std::min(MAX, N - at)), CLAP_PROCESS_CONTINUE);
        }
        std::swap(inst, twin);
        // Exact equality, with no tolerance: splitting must not alter a single sample.
        ASSERT_EQ(whole.out_data, pieces.out_data) << "round " << k;
    }
    EXPECT_TRUE(all_finite(whole, N));
    EXPECT_EQ(process_allocs, 0u);
}

TEST_F(SolkaClap, ProcessRestoresTheHostsFloatingPointModeAndFlushesSubnormals) {
#if defined(__x86_64__)
    constexpr uint32_t N = 256;
    ASSERT_TRUE(inst->activate(48000, 1, N));
    PortBuffers b;
    b.allocate(*inst, N);
    // Power on and power off are both tried, since the rules on subnormals and on the host's mode
    // hold in either state.
    for (double power : {1.0, 0.0}) {
        EventList events;
        events.add_param(0, param_infos()[param::power].param_id, power);
        // The smallest normal float is about 1.18e-38, so 1e-40 is stored as a subnormal.
        for (auto& port : b.in_data)
            for (auto& ch : port) std::fill(ch.begin(), ch.end(), 1e-40f);  // subnormal
        unsigned int after = 0;
        TestHost::run_on_audio_thread([&] {
            // The control register belongs to the thread, so setting it, processing and reading it
            // back all have to happen inside this one lambda. That is why process() of the fixture
            // is not used here.
            _mm_setcsr(0x1f80);  // the power-on default: no FTZ, no DAZ
            EventSink sink;
            clap_process_t proc{};
            proc.frames_count = N;
            proc.audio_inputs = b.inputs.data();
            proc.audio_outputs = b.outputs.data();
            proc.audio_inputs_count = 2;
            proc.audio_outputs_count = 1;
            proc.in_events = &events.in;
            proc.out_events = &sink.out;
            inst->plugin->start_processing(inst->plugin);
            // Each block overwrites the output, so the check below sees the tenth one. The power
            // event is handed in again with each block.
            for (int k = 0; k < 10; ++k) inst->plugin->process(inst->plugin, &proc);
            inst->plugin->stop_processing(inst->plugin);
            after = _mm_getcsr();
        });
        // The whole register must match. It also holds sticky exception flags that ordinary
        // arithmetic raises, so putting back just the FTZ and DAZ bits would not be enough.
        EXPECT_EQ(after, 0x1f80u);
        for (const auto& ch : b.out_data[0])
            for (float x : ch) ASSERT_NE(std::fpclassify(x), FP_SUBNORMAL) << "power " << power;
    }
#else
    GTEST_SKIP() << "x86 only";
#endif
}

TEST_F(SolkaClap, FlushAppliesEventsOutsideProcessAndSendsNothingBack) {
    EventList events;
    EventSink sink;
    // Values off the step grid are rounded: 7.04 becomes 7.0.
    events.add_param(0, param_infos()[param::thr].param_id, 7.04);   // rounded to the step
    events.add_param(0, param_infos()[param::mix].param_id, 3.0);    // clamped
    // An unknown id is skipped and does not stop the other events from being applied.
    events.add_param(0, 12345, 1.0);                                  // not ours
    inst->params->flush(inst->plugin, &events.in, &sink.out);
    EXPECT_DOUBLE_EQ(value(param::thr), 7.0);
    EXPECT_DOUBLE_EQ(value(param::mix), 1.0);
    // Values that came from the host are not echoed, which could otherwise be recorded as new
    // automation.
    EXPECT_EQ(sink.pushed, 0);
    // A missing event list counts as an empty one.
    inst->params->flush(inst->plugin, nullptr, &sink.out);

    // While active, flush runs on the audio thread.
    ASSERT_TRUE(inst->activate(48000, 1, 64));
    // Without this the earlier thr and mix events would be applied a second time.
    events.clear();
    events.add_param(0, param_infos()[param::fb].param_id, 0.0);
    TestHost::run_on_audio_thread([&] { inst->params->flush(inst->plugin, &events.in, &sink.out); });
    EXPECT_EQ(value(param::fb), 0.0);
    EXPECT_EQ(sink.pushed, 0);
}

TEST_F(SolkaClap, ParameterEventsApplyAtTheStartOfTheBlock) {
    // Two instances fed alike; one gets a mix change stamped late in its second block.
    constexpr uint32_t N = 256;
    std::string error;
    auto twin = ClapInstance::create(*module, host, 0, error);
    ASSERT_TRUE(twin) << error;
    ASSERT_TRUE(inst->activate(48000, 1, N));
    ASSERT_TRUE(twin->activate(48000, 1, N));
    PortBuffers a, b;
    a.allocate(*inst, N);
    b.allocate(*inst, N);
    fill_input(a, N, 48000);
    fill_input(b, N, 48000);
    EventList events;
    // Sample 200 of 256, so a plug-in that split the block at the event would leave the first 200
    // samples unchanged.
    events.add_param(200, param_infos()[param::mix].param_id, 0.0);
    for (int block = 0; block < 2; ++block) {
        ASSERT_EQ(process(a, N, block == 1 ? &events : nullptr), CLAP_PROCESS_CONTINUE);
        std::swap(inst, twin);
        ASSERT_EQ(process(b, N), CLAP_PROCESS_CONTINUE);
        std::swap(inst, twin);
    }
    EXPECT_EQ(value(param::mix), 0.0);
    // Not split at the event: the mix ramp starts at the block's first sample.
    int differing_before_event = 0;
    // The buffers hold the second block by now. Each comparison adds 0 or 1, and both channels are
    // counted up to the event's position.
    for (int c = 0; c < 2; ++c)
        for (uint32_t j = 0; j < 200; ++j) differing_before_event += a.out_data[0][c][j] != b.out_data[0][c][j];
    EXPECT_GT(differing_before_event, 0);
    EXPECT_EQ(pushed_events, 0);
    EXPECT_EQ(process_allocs, 0u);
}

TEST_F(SolkaClap, StateLoadedWhileActiveTakesEffectAtTheNextBlock) {
    std::string error;
    auto source = ClapInstance::create(*module, host, 0, error);
    ASSERT_TRUE(source) << error;
    EventList events;
    EventSink sink;
    events.add_param(0, param_infos()[param::caps].param_id, 2);
    events.add_param(0, param_infos()[param::os].param_id, 2);
    events.add_param(0, param_infos()[param::thr].param_id, 8.5);
    // The source instance is never activated, so its settings go in through flush on this thread.
    source->params->flush(source->plugin, &events.in, &sink.out);
    std::vector<uint8_t> blob;
    ASSERT_TRUE(save_state(*source, blob));

    constexpr uint32_t N = 256;
    ASSERT_TRUE(inst->activate(48000, 1, N));
    PortBuffers b;
    b.allocate(*inst, N);
    fill_input(b, N, 48000);
    EXPECT_EQ(process(b, N), CLAP_PROCESS_CONTINUE);
    // The stream hands over 5 bytes a call, so the loader has to put the state together from many
    // short reads.
    ASSERT_TRUE(load_state(*inst, blob, 5));
    // The values are there at once; the audio thread takes them as one set.
    EXPECT_EQ(value(param::caps), 2.0);
    EXPECT_EQ(value(param::os), 2.0);
    EXPECT_EQ(value(param::thr), 8.5);
    // The loaded state changes caps and os on a running chain, and several blocks must pass
    // without broken samples or allocations.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(process(b, N), CLAP_PROCESS_CONTINUE);
        EXPECT_TRUE(all_finite(b, N));
    }
    // Still the figure for 48 kHz: going to 4x does not move the reported latency.
    EXPECT_EQ(inst->latency->get(inst->plugin), 50u);
    EXPECT_EQ(process_allocs, 0u);
    std::vector<uint8_t> again;
    ASSERT_TRUE(save_state(*inst, again));
    // Byte for byte the same, so saving must give a fixed order and number format, whichever
    // instance the values live in.
    EXPECT_EQ(again, blob);
}

// What a host sets (an event, a text) it reads back bit for bit after a save
// and a load, into another instance or into the same one while it runs.
TEST_F(SolkaClap, WhatAHostSetsReadsBackBitForBitAfterAStateRoundTrip) {
    // A fixed seed repeats the same values on each run, so a failure can be reproduced.
    std::mt19937 rng(23);
    std::string error;
    auto twin = ClapInstance::create(*module, host, 0, error);
    ASSERT_TRUE(twin) << error;
    ASSERT_TRUE(inst->activate(48000, 1, 64));
    PortBuffers b;
    b.allocate(*inst, 64);
    fill_input(b, 64, 48000);
    for (int round = 0; round < 20; ++round) {
        EventList events;
        for (size_t i = 0; i < PARAM_COUNT; ++i) {
            const ParamInfo& info = param_infos()[i];
            // A little past both ends too: the clamp must also give a saved float.
            const double span = info.max - info.min;
            // For a range of 0 to 1 this draws from -0.1 to 1.1.
            double v = std::uniform_real_distribution<double>(info.min - 0.1 * span, info.max + 0.1 * span)(rng);
            // This value has no exact float form, so the check at the end of the round can tell a
            // stored float from a stored double.
            if (round == 0 && i == param::trim) v = 0.034347249843953785;
            // In this round the float parameters take the way through text: the parsed value
            // replaces v and is what gets sent.
            if (round == 1 && info.kind == ParamKind::float_linear) {
                char text[64];
                ASSERT_TRUE(inst->params->value_to_text(inst->plugin, info.param_id, v, text, sizeof text));
                ASSERT_TRUE(inst->params->text_to_value(inst->plugin, info.param_id, text, &v)) << text;
            }
            events.add_param(0, info.param_id, v);
        }
        ASSERT_EQ(process(b, 64, &events), CLAP_PROCESS_CONTINUE);
        std::array<double, PARAM_COUNT> before;
        // Read after the block, so rounding and clamping are already done. The round trip is
        // measured against what the host reads, not against what it sent.
        for (size_t i = 0; i < PARAM_COUNT; ++i) before[i] = value(i);
        std::vector<uint8_t> blob;
        ASSERT_TRUE(save_state(*inst, blob));
        ASSERT_TRUE(load_state(*twin, blob));
        ASSERT_TRUE(load_state(*inst, blob));  // while active
        // Gives the audio thread a block in which to take over the loaded set before the values
        // are compared.
        ASSERT_EQ(process(b, 64), CLAP_PROCESS_CONTINUE);
        for (size_t i = 0; i < PARAM_COUNT; ++i) {
            SCOPED_TRACE(param_infos()[i].id);
            const clap_id id = param_infos()[i].param_id;
            // Comparing bits is stricter than ==, which would accept -0.0 for 0.0.
            EXPECT_EQ(std::bit_cast<uint64_t>(twin->value(id)), std::bit_cast<uint64_t>(before[i])) << before[i];
            EXPECT_EQ(std::bit_cast<uint64_t>(value(i)), std::bit_cast<uint64_t>(before[i])) << before[i];
        }
        if (round == 0) {
            // The host reads back the nearest float widened to double, not the number it sent.
            EXPECT_EQ(before[param::trim], double(0.034347249843953785f));
        }
    }
    EXPECT_EQ(process_allocs, 0u);
}

// The heap in use, where the C library tells it (glibc); 0 elsewhere.
size_t heap_in_use() {
#if defined(__GLIBC__)
    // Large blocks are mapped separately and counted in hblkhd, so leaving that out would hide
    // just the big buffers this is meant to find.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#else
    // Both readings are then 0, and the limit on memory below holds without measuring anything.
    return 0;
#endif
}

// Memory does not follow the announced maximum: a host announcing 2^24 or
// 2^31 - 1 frames activates with little memory, and a block longer than the
// buffers is processed in pieces, the same as the host passing those pieces.
TEST_F(SolkaClap, HugeAnnouncedBlockSizesNeedLittleMemoryAndLongBlocksAreSplit) {
    constexpr uint32_t N = 20000;  // more than the engine processes at once
    std::string error;
    auto twin = ClapInstance::create(*module, host, 0, error);
    ASSERT_TRUE(twin) << error;
    // The last value is the largest a uint32_t can hold, so sizes computed from it in 32 bits
    // would wrap around.
    for (uint32_t announced : {16777216u, 2147483647u, UINT32_MAX}) {
        SCOPED_TRACE(testing::Message() << "announced " << announced);
        const size_t heap_before = heap_in_use();
        ASSERT_TRUE(inst->activate(48000, 1, announced));
        const size_t heap_after = heap_in_use();
        // Subtracting the smaller of the two gives 0 instead of a huge unsigned number if the heap
        // shrank. The limit is 16 MiB, while a single float channel of 2^24 frames would already
        // take 64 MiB.
        EXPECT_LT(heap_after - std::min(heap_after, heap_before), size_t{16} << 20) << "bytes for the activation";
        ASSERT_TRUE(twin->activate(48000, 1, announced));
        PortBuffers whole;
        whole.allocate(*inst, N);
        fill_input(whole, N, 48000);
        // Copied before the first block runs, so both start from the same input and an untouched
        // output.
        PortBuffers pieces = whole;
        ASSERT_EQ(process(whole, N), CLAP_PROCESS_CONTINUE);
        std::swap(inst, twin);
        // Gives pieces of 8192, 8192 and 3616 frames.
        for (uint32_t at = 0; at < N; at += 8192) {
            pieces.bind();
            for (auto* ptrs : {&pieces.in_ptrs, &pieces.out_ptrs})
                for (auto& port : *ptrs)
                    for (auto& p : port) p += at;
            ASSERT_EQ(process(pieces, std::min(8192u, N - at)), CLAP_PROCESS_CONTINUE);
        }
        std::swap(inst, twin);
        EXPECT_TRUE(all_finite(whole, N));
        EXPECT_EQ(whole.out_data, pieces.out_data);
        inst->deactivate();
        twin->deactivate();
    }
    EXPECT_EQ(process_allocs, 0u);
}

TEST_F(SolkaClap, StateStreamsThatStallOrOverclaimFail) {
    std::vector<uint8_t> good;
    ASSERT_TRUE(save_state(*inst, good));
    // The state starts with an 8-byte length word and the text follows. The edits to bytes 6 and 8
    // below need both to be there.
    ASSERT_GT(good.size(), 8u);
    // One byte a call in both directions still works.
    std::vector<uint8_t> slow;
    ASSERT_TRUE(save_state(*inst, slow, 1));
    EXPECT_EQ(slow, good);
    EXPECT_TRUE(load_state(*inst, good, 1));
    // A write stalling right after the length word, or at the last byte.
    for (int64_t at : {int64_t{8}, static_cast<int64_t>(good.size()) - 1}) {
        MemoryOStream out;
        out.fail_after = at;
        EXPECT_FALSE(inst->state->save(inst->plugin, &out.stream)) << at;
    }
    // A length word promising more than the stream holds, and one far beyond any state.
    std::vector<uint8_t> longer = good;
    // The word is little-endian, so byte 0 is its lowest: the stream now ends one byte before the
    // promised length.
    longer[0] = static_cast<uint8_t>(longer[0] + 1);
    EXPECT_FALSE(load_state(*inst, longer));
    std::vector<uint8_t> huge = good;
    // Byte 6 counts in units of 2^48, so 0x10 there claims at least 2^52 bytes.
    huge[6] = 0x10;
    EXPECT_FALSE(load_state(*inst, huge));
    // The host's log says why, the values stay.
    std::vector<uint8_t> damaged = good;
    damaged[8] = '#';  // the text's opening brace
    const double thr = value(param::thr);
    // The failed loads above may have logged too; clearing the list makes the count of exactly one
    // message meaningful.
    host.log_messages.clear();
    EXPECT_FALSE(load_state(*inst, damaged));
    EXPECT_EQ(value(param::thr), thr);
    ASSERT_EQ(host.log_messages.size(), 1u);
    EXPECT_TRUE(host.log_messages[0].starts_with("SOLKA: state not loaded, every setting kept: damaged state:"))
        << host.log_messages[0];
    // A null stream is an ordinary failure in both directions, not a crash.
    EXPECT_FALSE(inst->state->save(inst->plugin, nullptr));
    EXPECT_FALSE(inst->state->load(inst->plugin, nullptr));
}

#if !defined(_WIN32)   // death tests, nm and qtractor are Linux tools
// The checked build stops at once when a host breaks the thread rules.
TEST(SolkaThreadChecks, CallsOnTheWrongThreadAbort) {
    // This style starts the test program afresh for each death check instead of merely forking,
    // which matters because the checks start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestHost host;
    std::string error;
    auto module = ClapModule::load(SOLKA_CHECKED_CLAP_PATH, error);
    ASSERT_TRUE(module) << error;
    auto inst = ClapInstance::create(*module, host, 0, error);
    ASSERT_TRUE(inst) << error;
    // The forbidden call runs in the child process alone, so inst in this process is still
    // inactive and can be activated properly below.
    EXPECT_DEATH(TestHost::run_on_audio_thread([&] { inst->activate(48000, 1, 256); }),
                 "activate called off the main thread");
    std::vector<uint8_t> blob;
    EXPECT_DEATH(TestHost::run_on_audio_thread([&] { save_state(*inst, blob); }), "state.save called off the main thread");
    // Being active changes which thread may call what: process needs it, and flush moves from the
    // main thread to the audio thread.
    ASSERT_TRUE(inst->activate(48000, 1, 256));
    PortBuffers b;
    b.allocate(*inst, 256);
    EventList none;
    EventSink sink;
    clap_process_t proc{};
    proc.frames_count = 256;
    proc.audio_inputs = b.inputs.data();
    proc.audio_outputs = b.outputs.data();
    proc.audio_inputs_count = 2;
    proc.audio_outputs_count = 1;
    proc.in_events = &none.in;
    proc.out_events = &sink.out;
    // Called straight from the main thread, without run_on_audio_thread, which is the mistake to
    // be caught.
    EXPECT_DEATH(inst->plugin->process(inst->plugin, &proc), "process called off the audio thread");
    // While active, flush belongs to the audio thread.
    EXPECT_DEATH(inst->params->flush(inst->plugin, &none.in, &sink.out), "params.flush called off the audio thread");
}

TEST(SolkaModule, ExportsOnlyTheClapEntry) {
    // Lists the dynamic symbols the module itself defines, which are the ones another plug-in in
    // the same host could clash with.
    const std::string cmd = std::string("nm -D --defined-only '") + SOLKA_CLAP_PATH + "' 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    // popen succeeds even when the shell cannot find nm; that case shows up later in the exit
    // code.
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // nm prints address, type and name, so the name is what follows the last space.
        const auto space = s.rfind(' ');
        symbols.push_back(space == std::string::npos ? s : s.substr(space + 1));
    }
    const int rc = pclose(pipe);
    // Skipped only if nm failed and printed nothing; any symbols it did print are still checked.
    if (rc != 0 && symbols.empty()) GTEST_SKIP() << "nm not available";
    EXPECT_EQ(symbols, std::vector<std::string>{"clap_entry"});
}

// Debian's qtractor ships its plug-in scanner as a separate program: it loads
// the file as a real host does and prints what it found.
TEST(SolkaModule, QtractorScannerListsSolka) {
    if (!std::filesystem::exists(QTRACTOR_SCANNER)) GTEST_SKIP() << "qtractor is not installed";
#if defined(SOLKA_SANITIZED)
    GTEST_SKIP() << "a sanitized module loads only into a sanitized process";
#endif
    // The scanner gets a full path, so the result does not depend on how it resolves relative
    // ones.
    const std::string path = std::filesystem::absolute(SOLKA_CLAP_PATH).string();
    // The scanner reads its request from standard input. The doubled backslash reaches the shell's
    // printf as \n, which ends the request line.
    const std::string cmd = std::string("printf 'CLAP:") + path + "\\n' | " + QTRACTOR_SCANNER + " 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    pclose(pipe);
    std::string line;
    // Walks through the output line by line and also accepts a last line without a newline. Other
    // lines are passed over, and the last match wins.
    for (size_t pos = 0; pos < out.size();) {
        const size_t end = out.find('\n', pos);
        const std::string l = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (l.starts_with("CLAP|SOLKA|")) line = l;
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    ASSERT_FALSE(line.empty()) << out;
    // CLAP|name|audio in:out|midi in:out|params in:out|flags|...
    std::vector<std::string> fields;
    // Has no end condition, so the part after the last bar is stored too, even when it is empty,
    // before the loop breaks.
    for (size_t pos = 0;;) {
        const size_t bar = line.find('|', pos);
        fields.push_back(line.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
        if (bar == std::string::npos) break;
        pos = bar + 1;
    }
    // Must be fatal, because the fields are indexed directly below.
    ASSERT_GE(fields.size(), 6u) << line;
    EXPECT_EQ(fields[2], "2:2") << line;  // the main pair; qtractor counts the main ports only
    EXPECT_EQ(fields[3], "0:0") << line;
    // All 18 parameters count as inputs, and none is an output.
    EXPECT_EQ(fields[4], "18:0") << line;
}
#endif

}  // namespace
}  // namespace solka::test
