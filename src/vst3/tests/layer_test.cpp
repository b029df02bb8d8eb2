// The layer over a CLAP plug-in of the test's own, watched from both sides.
#include <gtest/gtest.h>

#include <thread>

#include "fake_clap.h"
#include "vst3/layer.h"
#include "vst3_test_host.h"

namespace solka::vst3::test {
namespace {

struct LayerTest : ::testing::Test {
    void SetUp() override {
        reset_fake();
        module = std::make_unique<Module>(&fake_entry());
        module->enter("/plugins/Fake.vst3/Contents/x86_64-linux/Fake.so");
        factory = std::make_unique<Factory>(module->factory(""));
        std::string error;
        inst = Instance::create(*factory, 0, &handler, error);
        ASSERT_TRUE(inst) << error;
    }
    void TearDown() override {
        inst.reset();
        module->exit();
    }
    std::unique_ptr<Module> module;
    std::unique_ptr<Factory> factory;
    Handler handler;
    std::unique_ptr<Instance> inst;
};

TEST_F(LayerTest, ModuleSetUpFollowsTheEntry) {
    const FakeLog& log = fake_log();
    EXPECT_EQ(log.init_calls, 1);
    EXPECT_EQ(log.init_path, "/plugins/Fake.vst3/Contents/x86_64-linux/Fake.so");
    const std::vector<std::string> order = {"clap.plugin-factory", "clap.plugin-factory-info-as-vst3/1",
                                            "clap.plugin-factory-info-as-vst3/0"};
    EXPECT_EQ(log.factory_ids, order);

    // The record's GUID bytes are published as the same GUID on this platform:
    // in memory order where VST3 follows COM, in the order of its text elsewhere.
    v3_class_info_2 info{};
    ASSERT_EQ(factory->vtbl().f2.get_class_info_2(factory->f2, 0, &info), V3_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.class_id), 16),
              V3_COM_COMPAT ? "3210547689ABCDEF" : "0123456789ABCDEF");
    EXPECT_STREQ(info.vendor, "Example Vendor");
    EXPECT_STREQ(info.sub_categories, "Fx|Delay");  // derived from the CLAP features
    EXPECT_STREQ(info.version, "1.2.3");
    v3_factory_info fi{};
    ASSERT_EQ(factory->vtbl().f1.get_factory_info(factory->f1, &fi), V3_OK);
    EXPECT_STREQ(fi.url, "https://example.org/vst3");
    EXPECT_STREQ(fi.email, "mail@example.org");
}

TEST(LayerModule, FailedInitOffersNoClassAndUnloadDeinits) {
    reset_fake();
    fake_log().init_result = false;
    {
        Module m(&fake_entry());
        m.enter("/x.so");
        Factory f(m.factory(""));
        EXPECT_EQ(f.vtbl().f1.num_classes(f.f1), 0);
        EXPECT_EQ(fake_log().factory_ids.size(), 0u);  // nothing is asked of an entry that failed
        void* obj = nullptr;
        const v3_tuid any = {'0', '1'};
        EXPECT_NE(f.vtbl().f1.create_instance(f.f1, any, v3_component_iid, &obj), V3_OK);
        EXPECT_EQ(obj, nullptr);
        m.exit();
        EXPECT_EQ(fake_log().deinit_calls, 0);
    }
    reset_fake();
    {
        Module m(&fake_entry());
        m.enter("/x.so");
        m.enter("/x.so");
        m.exit();
        EXPECT_EQ(fake_log().deinit_calls, 0);
        m.exit();
        EXPECT_EQ(fake_log().deinit_calls, 1);
        EXPECT_EQ(fake_log().init_calls, 1);
    }
    reset_fake();
    {
        // A host that never calls the entry points: init at the factory, deinit at unload.
        auto m = std::make_unique<Module>(&fake_entry());
        Factory f(m->factory("/lazy.so"));
        EXPECT_EQ(f.vtbl().f1.num_classes(f.f1), 1);
        EXPECT_EQ(fake_log().init_path, "/lazy.so");
        m.reset();
        EXPECT_EQ(fake_log().deinit_calls, 1);
    }
}

TEST_F(LayerTest, ParameterChangesArriveAtTheirOffsetsAcrossSubBlocks) {
    ASSERT_EQ(inst->activate(48000, 64), V3_OK);
    Instance::Audio a;
    inst->make_audio(a, 200);
    ParamChanges ch;
    ch.add(FAKE_GAIN, 0, 0.5);
    ch.add(FAKE_GAIN, 63, 0.75);
    ch.add(FAKE_GAIN, 64, 1.0);
    ch.add(FAKE_MODE, 150, 1.0);
    ch.add(FAKE_MODE, 5000, 0.0);  // past the block: lands on its last sample
    fake_log().seen.clear();
    ASSERT_EQ(inst->process(a, 200, &ch), V3_OK);
    // More frames than the announced maximum: cut into pieces of the maximum.
    EXPECT_EQ(fake_log().block_sizes, (std::vector<uint32_t>{64, 64, 64, 8}));
    const auto& seen = fake_log().seen;
    ASSERT_EQ(seen.size(), 5u);
    const FakeLog::Seen want[] = {
        {0, FAKE_GAIN, 0.0}, {63, FAKE_GAIN, 5.0}, {64, FAKE_GAIN, 10.0}, {150, FAKE_MODE, 3.0}, {199, FAKE_MODE, 0.0}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(seen[i].sample, want[i].sample) << i;
        EXPECT_EQ(seen[i].id, want[i].id) << i;
        EXPECT_DOUBLE_EQ(seen[i].value, want[i].value) << i;
    }
    // The controller shows the last value each queue brought.
    EXPECT_DOUBLE_EQ(inst->ctrl().ctrl.get_parameter_normalised(inst->controller, FAKE_MODE), 0.0);
}

TEST_F(LayerTest, NormalisedMappingAndText) {
    const auto& c = inst->ctrl().ctrl;
    const auto params = inst->params();
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].step_count, 0);
    EXPECT_EQ(params[1].step_count, 3);
    EXPECT_TRUE(params[1].flags & V3_PARAM_IS_LIST);
    EXPECT_TRUE(params[0].flags & V3_PARAM_CAN_AUTOMATE);
    EXPECT_DOUBLE_EQ(params[0].default_normalised_value, 0.5);
    EXPECT_DOUBLE_EQ(params[1].default_normalised_value, 1.0 / 3.0);
    EXPECT_EQ(text_of(params[0].title), "Gain");
    struct Case {
        uint32_t id;
        double normalised, plain;
    };
    const Case cases[] = {{FAKE_GAIN, 0.0, -10.0}, {FAKE_GAIN, 0.25, -5.0}, {FAKE_GAIN, 1.0, 10.0},
                          {FAKE_MODE, 0.0, 0.0},   {FAKE_MODE, 0.3, 1.0},   {FAKE_MODE, 0.5, 2.0},
                          {FAKE_MODE, 1.0, 3.0},   {FAKE_GAIN, 7.0, 10.0},  {FAKE_GAIN, -1.0, -10.0}};
    for (const Case& k : cases)
        EXPECT_DOUBLE_EQ(c.normalised_parameter_to_plain(inst->controller, k.id, k.normalised), k.plain) << k.normalised;
    for (int step = 0; step <= 3; ++step) {
        const double n = c.plain_parameter_to_normalised(inst->controller, FAKE_MODE, step);
        EXPECT_DOUBLE_EQ(c.normalised_parameter_to_plain(inst->controller, FAKE_MODE, n), step);
    }
    v3_str_128 s{};
    ASSERT_EQ(c.get_parameter_string_for_value(inst->controller, FAKE_GAIN, 0.75, s), V3_OK);
    EXPECT_EQ(text_of(s), "5.00");
    double n = -1;
    ASSERT_EQ(c.get_parameter_value_for_string(inst->controller, FAKE_GAIN, s, &n), V3_OK);
    EXPECT_DOUBLE_EQ(n, 0.75);
    utf8_to_utf16("nonsense", s, 128);
    EXPECT_NE(c.get_parameter_value_for_string(inst->controller, FAKE_GAIN, s, &n), V3_OK);
    EXPECT_NE(c.get_parameter_string_for_value(inst->controller, 12345, 0.5, s), V3_OK);
}

TEST_F(LayerTest, EditorGesturesReachTheHandler) {
    // From process (the audio thread), delivered on the main thread.
    ASSERT_EQ(inst->activate(48000, 256), V3_OK);
    Instance::Audio a;
    inst->make_audio(a, 32);
    fake_log().send_gesture = 1;
    std::thread audio([&] { inst->process(a, 32, nullptr); });
    audio.join();
    EXPECT_TRUE(handler.edits.empty());  // nothing is called from the audio thread
    inst->ctrl().ctrl.get_parameter_normalised(inst->controller, FAKE_GAIN);  // a main-thread call runs the queue
    ASSERT_EQ(handler.edits.size(), 3u);
    EXPECT_EQ(handler.edits[0].kind, 'b');
    EXPECT_EQ(handler.edits[1].kind, 'p');
    EXPECT_DOUBLE_EQ(handler.edits[1].value, 0.625);  // 2.5 on [-10, 10]
    EXPECT_EQ(handler.edits[2].kind, 'e');
    EXPECT_EQ(handler.edits[2].id, FAKE_GAIN);
    EXPECT_DOUBLE_EQ(inst->ctrl().ctrl.get_parameter_normalised(inst->controller, FAKE_GAIN), 0.625);

    // From a flush while not processing: a host setting a value from its own
    // editor reaches the plug-in at once.
    inst->deactivate();
    handler.edits.clear();
    fake_log().seen.clear();
    ASSERT_EQ(inst->ctrl().ctrl.set_parameter_normalised(inst->controller, FAKE_GAIN, 1.0), V3_OK);
    ASSERT_EQ(fake_log().seen.size(), 1u);
    EXPECT_DOUBLE_EQ(fake_log().seen[0].value, 10.0);
    EXPECT_TRUE(handler.edits.empty());  // the host's own change is not echoed back

    // Active but not yet processing: the value waits for the next block's start.
    ASSERT_EQ(inst->activate(48000, 256), V3_OK);
    fake_log().seen.clear();
    ASSERT_EQ(inst->ctrl().ctrl.set_parameter_normalised(inst->controller, FAKE_GAIN, 0.25), V3_OK);
    EXPECT_TRUE(fake_log().seen.empty());
    ParamChanges ch;
    ch.add(FAKE_GAIN, 10, 1.0);
    ASSERT_EQ(inst->process(a, 32, &ch), V3_OK);
    ASSERT_EQ(fake_log().seen.size(), 2u);
    EXPECT_DOUBLE_EQ(fake_log().seen[0].value, -5.0);
    EXPECT_DOUBLE_EQ(fake_log().seen[1].value, 10.0);  // the host's own change after it
    // While processing, a value shown on the controller is not sent on: the
    // host's process call brings it, and a stale one never overtakes it.
    fake_log().seen.clear();
    inst->ctrl().ctrl.set_parameter_normalised(inst->controller, FAKE_GAIN, 0.0);
    ASSERT_EQ(inst->process(a, 32, nullptr), V3_OK);
    EXPECT_TRUE(fake_log().seen.empty());
    // Set after the last block, before deactivation: it still arrives.
    inst->proc().proc.set_processing(inst->processor, 0);
    inst->ctrl().ctrl.set_parameter_normalised(inst->controller, FAKE_GAIN, 0.5);
    inst->comp().comp.set_active(inst->component, 0);
    ASSERT_EQ(fake_log().seen.size(), 1u);
    EXPECT_DOUBLE_EQ(fake_log().seen[0].value, 0.0);
}

TEST_F(LayerTest, LatencyChangeRestartsTheComponent) {
    EXPECT_EQ(inst->proc().proc.get_latency_samples(inst->processor), FAKE_LATENCY);
    ASSERT_EQ(inst->activate(44100, 256), V3_OK);
    EXPECT_TRUE(handler.restarts.empty());
    inst->deactivate();
    ASSERT_EQ(inst->activate(96000, 256), V3_OK);
    EXPECT_EQ(inst->proc().proc.get_latency_samples(inst->processor), 2 * FAKE_LATENCY);
    ASSERT_EQ(handler.restarts.size(), 1u);
    EXPECT_EQ(handler.restarts[0], V3_RESTART_LATENCY_CHANGED);
}

TEST_F(LayerTest, HostsCallingOutOfOrderGetAnAnswerNotACrash) {
    const auto& comp = inst->comp().comp;
    const auto& proc = inst->proc().proc;
    Instance::Audio a;
    inst->make_audio(a, 16);
    a.out[0][0].assign(16, 9.0f);
    // Process before activation: refused, the output silenced.
    EXPECT_EQ(inst->process(a, 16, nullptr), RESULT_NOT_INITIALIZED);
    EXPECT_EQ(a.out[0][0][3], 0.0f);
    EXPECT_NE(proc.set_processing(inst->processor, 1), V3_OK);

    // Buses: a bus that does not exist, a non-stereo layout, 64-bit samples.
    EXPECT_EQ(comp.activate_bus(inst->component, V3_AUDIO, V3_INPUT, 2, 1), RESULT_INVALID_ARG);
    EXPECT_EQ(comp.activate_bus(inst->component, V3_AUDIO, V3_INPUT, -1, 1), RESULT_INVALID_ARG);
    EXPECT_EQ(comp.activate_bus(inst->component, V3_EVENT, V3_INPUT, 0, 1), RESULT_INVALID_ARG);
    v3_speaker_arrangement mono[2] = {V3_SPEAKER_M, V3_SPEAKER_M}, stereo[2] = {3, 3};
    EXPECT_NE(proc.set_bus_arrangements(inst->processor, mono, 2, mono, 1), V3_OK);
    EXPECT_NE(proc.set_bus_arrangements(inst->processor, stereo, 1, stereo, 1), V3_OK);
    EXPECT_EQ(proc.set_bus_arrangements(inst->processor, stereo, 2, stereo, 1), V3_OK);
    EXPECT_NE(proc.can_process_sample_size(inst->processor, V3_SAMPLE_64), V3_OK);
    v3_process_setup setup64{V3_REALTIME, V3_SAMPLE_64, 512, 48000};
    EXPECT_NE(proc.setup_processing(inst->processor, &setup64), V3_OK);

    // Active: a side chain switched off, or given no buffers, is silence.
    ASSERT_EQ(inst->activate(48000, 64), V3_OK);
    for (auto& ch : a.in[0]) ch.assign(16, 0.5f);
    for (auto& ch : a.in[1]) ch.assign(16, 0.25f);
    ASSERT_EQ(inst->process(a, 16, nullptr), V3_OK);
    EXPECT_EQ(a.out[0][1][5], 0.5f);  // the side chain is off by default
    ASSERT_EQ(comp.activate_bus(inst->component, V3_AUDIO, V3_INPUT, 1, 1), V3_OK);
    ASSERT_EQ(inst->process(a, 16, nullptr), V3_OK);
    EXPECT_EQ(a.out[0][1][5], 0.75f);
    a.in_bufs[1].channel_buffers_32 = nullptr;
    ASSERT_EQ(inst->process(a, 16, nullptr), V3_OK);
    EXPECT_EQ(a.out[0][1][5], 0.5f);
    a.in_bufs.resize(1);  // a host that passes the main bus only
    ASSERT_EQ(inst->process(a, 16, nullptr), V3_OK);
    EXPECT_EQ(a.out[0][0][15], 0.5f);

    // In place: the host gives the same buffer in and out.
    a.in_ptrs[0] = a.out_ptrs[0];
    a.in_bufs[0].channel_buffers_32 = a.out_ptrs[0].data();
    for (auto& ch : a.out[0]) ch.assign(16, 0.125f);
    ASSERT_EQ(inst->process(a, 16, nullptr), V3_OK);
    EXPECT_EQ(a.out[0][0][7], 0.125f);

    // A flush: no frames, no buffers, parameters only.
    ParamChanges ch;
    ch.add(FAKE_MODE, 0, 1.0);
    v3_process_data d{};
    d.symbolic_sample_size = V3_SAMPLE_32;
    d.input_params = ch.ptr();
    fake_log().seen.clear();
    ASSERT_EQ(proc.process(inst->processor, &d), V3_OK);
    ASSERT_EQ(fake_log().seen.size(), 1u);
    EXPECT_DOUBLE_EQ(fake_log().seen[0].value, 3.0);

    // setupProcessing while active is refused; suspend and resume reset.
    v3_process_setup setup{V3_OFFLINE, V3_SAMPLE_32, 512, 44100};
    EXPECT_NE(proc.setup_processing(inst->processor, &setup), V3_OK);
    ASSERT_EQ(proc.set_processing(inst->processor, 1), V3_OK);
    const int resets = fake_log().resets;
    ASSERT_EQ(proc.set_processing(inst->processor, 0), V3_OK);
    EXPECT_EQ(fake_log().resets, resets + 1);
    inst->deactivate();
    EXPECT_FALSE(fake_log().offline);
    ASSERT_EQ(inst->activate(44100, 512, V3_OFFLINE), V3_OK);
    EXPECT_TRUE(fake_log().offline);  // offline processing is the CLAP render mode
}

TEST_F(LayerTest, StateThroughStreamsThatFail) {
    const auto& c = inst->ctrl().ctrl;
    c.set_parameter_normalised(inst->controller, FAKE_GAIN, 0.75);
    bool ok = false;
    const std::vector<uint8_t> blob = inst->save(&ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(blob.size(), 16u);

    // Writes that fail or make no progress report failure.
    MemoryStream full;
    full.fail_after = 8;
    EXPECT_NE(inst->comp().comp.get_state(inst->component, full.ptr()), V3_OK);
    // Partial writes are retried to the end.
    MemoryStream slow;
    slow.max_chunk = 3;
    ASSERT_EQ(inst->comp().comp.get_state(inst->component, slow.ptr()), V3_OK);
    EXPECT_EQ(slow.data, blob);

    // A read that fails half-way loads nothing.
    c.set_parameter_normalised(inst->controller, FAKE_GAIN, 0.0);
    MemoryStream broken;
    broken.data = blob;
    broken.fail_after = 10;
    EXPECT_NE(inst->comp().comp.set_state(inst->component, broken.ptr()), V3_OK);
    EXPECT_DOUBLE_EQ(c.get_parameter_normalised(inst->controller, FAKE_GAIN), 0.0);
    std::vector<uint8_t> truncated(blob.begin(), blob.begin() + 9);
    EXPECT_FALSE(inst->load(truncated));
    EXPECT_DOUBLE_EQ(c.get_parameter_normalised(inst->controller, FAKE_GAIN), 0.0);
    // Short reads are fine; the values and the controller follow the state.
    MemoryStream drip;
    drip.data = blob;
    drip.max_chunk = 5;
    ASSERT_EQ(inst->comp().comp.set_state(inst->component, drip.ptr()), V3_OK);
    EXPECT_DOUBLE_EQ(c.get_parameter_normalised(inst->controller, FAKE_GAIN), 0.75);
    EXPECT_EQ(inst->save(), blob);
    // The controller's own state is empty and accepted as such.
    MemoryStream ctrl_state;
    EXPECT_EQ(c.get_state(inst->controller, ctrl_state.ptr()), V3_OK);
    EXPECT_EQ(c.set_state(inst->controller, ctrl_state.ptr()), V3_OK);
    EXPECT_TRUE(ctrl_state.data.empty());
}

TEST_F(LayerTest, NoGuiMeansNoView) {
    EXPECT_EQ(inst->ctrl().ctrl.create_view(inst->controller, "editor"), nullptr);
    EXPECT_EQ(inst->ctrl().ctrl.create_view(inst->controller, nullptr), nullptr);
    void* obj = nullptr;
    ASSERT_EQ(query(inst->component, v3_process_context_requirements_iid, &obj), V3_OK);
    auto* req = static_cast<v3_process_context_requirements**>(obj);
    EXPECT_EQ(vtbl_of<ContextReqVtbl>(req).req.get_process_context_requirements(req), 0u);
    release(req);
    EXPECT_EQ(query(inst->component, v3_connection_point_iid, &obj), V3_OK);
    release(static_cast<v3_connection_point**>(obj));
    const v3_tuid unknown_iid = {1, 2, 3};
    EXPECT_EQ(query(inst->component, unknown_iid, &obj), RESULT_NO_INTERFACE);
    EXPECT_EQ(obj, nullptr);
}

}  // namespace
}  // namespace solka::vst3::test
