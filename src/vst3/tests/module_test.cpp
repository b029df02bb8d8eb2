// The built SOLKA.vst3, and a VST3 plug-in of another maker, driven through
// their exports as a host drives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <filesystem>
#include <random>
#include <thread>

#include "vst3/layer.h"
#include "vst3_test_host.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace solka::vst3::test {
namespace {

// The tests set this to 0 to leave only the dry signal for the latency measurement, and to 0.5 to
// see whether a change sent with no audio arrives. It is sent by name only to the plug-in marked
// ours.
constexpr v3_param_id MIX_ID = 108124;
// Set to 0 together with MIX_ID before the dry path is measured.
constexpr v3_param_id OS_ID = 3556;

// One plug-in to test. Each test first checks what holds for either maker's plug-in, then uses
// ours to decide whether exact values such as names, bus counts and latencies apply as well.
struct ModuleCase {
    const char* name;
    const char* path;
    bool ours;
    bool clap = false;  // a CLAP file put behind the layer in this process
};

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
const ModuleCase cases[] = {
    {"solka", SOLKA_VST3_BUNDLE, true},
#if defined(SOLKA_CHECKED_CLAP)
    // The plug-in built with its thread checks on: a call the layer makes on
    // the wrong thread stops the test.
    {"solka_checked", SOLKA_CHECKED_CLAP, true, true},
#endif
    {"zam", "/usr/lib/vst3/ZamComp.vst3", false},
};

// Gives each test a factory and the index of its audio class, whichever way the plug-in was
// reached: loaded as a VST3 bundle, or as a CLAP entry wrapped by the layer inside this process.
// After SetUp both look the same, so a test only calls make() and drives the instance it gets.
struct ModuleTest : ::testing::TestWithParam<ModuleCase> {
    void SetUp() override {
        // A skip here also keeps the test body from running, but TearDown still runs, so the
        // members may be null there.
        if (!std::filesystem::exists(native_path(GetParam().path)))
            GTEST_SKIP() << GetParam().path << " is not installed";
#if defined(_WIN32)
        if (!GetParam().ours) GTEST_SKIP() << "a Linux bundle";
#endif
#if defined(SOLKA_SANITIZED)
        // Its factory leaks on its own: nothing of ours to learn under the sanitizers.
        if (!GetParam().ours) GTEST_SKIP() << "a plug-in of another maker under the sanitizers";
#endif
        if (GetParam().clap) {
#if !defined(_WIN32)
            // RTLD_NOW resolves every symbol at once, so a missing one fails here with a message
            // from dlerror and not later in the middle of a call. RTLD_LOCAL keeps the library's
            // symbols out of the lookups of libraries loaded afterwards.
            clap_lib = dlopen(GetParam().path, RTLD_NOW | RTLD_LOCAL);
            ASSERT_TRUE(clap_lib) << dlerror();
            auto* entry = static_cast<const clap_plugin_entry_t*>(dlsym(clap_lib, "clap_entry"));
            ASSERT_TRUE(entry);
            layer = std::make_unique<Module>(entry);
            // Comes before the factory is asked for, and is paired with exit() in TearDown.
            layer->enter(GetParam().path);
            factory = std::make_unique<Factory>(layer->factory(GetParam().path));
#endif
        } else {
            std::string error;
            module = LoadedModule::load(GetParam().path, error);
            ASSERT_TRUE(module) << error;
            factory = std::make_unique<Factory>(module->factory);
        }
        ASSERT_TRUE(factory->f1);
        class_index = -1;
        const int32_t n = factory->vtbl().f1.num_classes(factory->f1);
        // A factory may list other classes, such as a separate controller, so the first one in the
        // audio category is taken. If there is none, class_index stays -1 and the assertion below
        // fails.
        for (int32_t i = 0; i < n && class_index < 0; ++i) {
            v3_class_info info{};
            factory->vtbl().f1.get_class_info(factory->f1, i, &info);
            if (!std::strcmp(info.category, "Audio Module Class")) class_index = i;
        }
        ASSERT_GE(class_index, 0);
    }
    // Each call builds a new instance, owned by the caller, but all of one test's instances report
    // to the same handler. ASSERT_ macros need a function returning void, so a failure is only
    // noted here and the caller has to check for null itself.
    std::unique_ptr<Instance> make() {
        std::string error;
        auto in = Instance::create(*factory, class_index, &handler, error);
        EXPECT_TRUE(in) << error;
        return in;
    }
    void TearDown() override {
        // The layer was built on an entry that lives inside the CLAP library, so it is left and
        // destroyed before the library is closed.
        if (layer) layer->exit();
        layer.reset();
#if !defined(_WIN32)
        if (clap_lib) dlclose(clap_lib);
#endif
    }
    // Declared before factory on purpose of order: members are destroyed in reverse, so the
    // factory goes while its module is still loaded.
    std::unique_ptr<LoadedModule> module;
    void* clap_lib = nullptr;
    std::unique_ptr<Module> layer;
    std::unique_ptr<Factory> factory;
    int32_t class_index = -1;
    Handler handler;
};

// Reads every class through the three generations of the factory interface and expects them to
// agree, since a host may use whichever it knows. The third holds its texts in UTF-16, so those go
// through text_of before they are compared.
TEST_P(ModuleTest, FactoryWalkAndClassInfo) {
    const auto& v = factory->vtbl();
    v3_factory_info fi{};
    ASSERT_EQ(v.f1.get_factory_info(factory->f1, &fi), V3_OK);
    ASSERT_TRUE(factory->f2 && factory->f3);
    const int32_t n = v.f1.num_classes(factory->f1);
    for (int32_t i = 0; i < n; ++i) {
        v3_class_info c1{};
        v3_class_info_2 c2{};
        v3_class_info_3 c3{};
        ASSERT_EQ(v.f1.get_class_info(factory->f1, i, &c1), V3_OK);
        ASSERT_EQ(v.f2.get_class_info_2(factory->f2, i, &c2), V3_OK);
        ASSERT_EQ(v.f3.get_class_info_utf16(factory->f3, i, &c3), V3_OK);
        EXPECT_EQ(std::memcmp(c1.class_id, c2.class_id, 16), 0);
        EXPECT_EQ(std::memcmp(c1.class_id, c3.class_id, 16), 0);
        EXPECT_STREQ(c1.name, c2.name);
        EXPECT_EQ(text_of(c3.name, 64), c1.name);
        EXPECT_EQ(text_of(c3.vendor, 64), c2.vendor);
        EXPECT_EQ(text_of(c3.sdk_version, 64), c2.sdk_version);
        EXPECT_STREQ(c2.sub_categories, c3.sub_categories);
    }
    void* obj = nullptr;
    const v3_tuid nobody = {};
    EXPECT_NE(v.f1.create_instance(factory->f1, nobody, v3_component_iid, &obj), V3_OK);
    if (!GetParam().ours) return;

    EXPECT_EQ(n, 1);
    v3_class_info past{};
    // Classes count from 0, so index n is the first one past the end.
    EXPECT_NE(v.f1.get_class_info(factory->f1, n, &past), V3_OK);
    EXPECT_STREQ(fi.vendor, "VOK Plugin");
    EXPECT_STREQ(fi.url, "https://vokaudiolabs.com");
    EXPECT_STREQ(fi.email, "info@vokaudiolabs.com");
    // On Windows a GUID stores its first four bytes reversed and swaps the next two pairs: VOK_
    // becomes _KOV, Pl becomes lP and ug becomes gu, while the last eight bytes stay as they are.
    v3_class_info_2 c2{};
    ASSERT_EQ(v.f2.get_class_info_2(factory->f2, 0, &c2), V3_OK);
    // The identifier's bytes read as its text, in Windows GUID order on Windows.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c2.class_id), 16),
              V3_COM_COMPAT ? "_KOVlPguin_SOLKA" : "VOK_Plugin_SOLKA");
    EXPECT_STREQ(c2.name, "SOLKA");
    EXPECT_STREQ(c2.category, "Audio Module Class");
    EXPECT_STREQ(c2.sub_categories, "Fx|Dynamics");
    EXPECT_STREQ(c2.vendor, "VOK Plugin");
    EXPECT_STREQ(c2.version, "0.23.4");
    EXPECT_STRNE(c2.sdk_version, "");
}

// Walks every audio bus of either plug-in, then holds ours to its exact layout: a main and a
// side-chain input, and one output.
TEST_P(ModuleTest, BusesAndActivation) {
    auto in = make();
    ASSERT_TRUE(in);
    const auto& c = in->comp().comp;
    const int32_t n_in = c.get_bus_count(in->component, V3_AUDIO, V3_INPUT);
    const int32_t n_out = c.get_bus_count(in->component, V3_AUDIO, V3_OUTPUT);
    // Only an output is required. A plug-in with no audio inputs passes, as its input loop runs
    // zero times.
    ASSERT_GE(n_out, 1);
    for (int dir : {V3_INPUT, V3_OUTPUT}) {
        const int32_t n = dir == V3_INPUT ? n_in : n_out;
        for (int32_t b = 0; b < n; ++b) {
            v3_bus_info info{};
            ASSERT_EQ(c.get_bus_info(in->component, V3_AUDIO, dir, b, &info), V3_OK);
            EXPECT_EQ(info.direction, dir);
            EXPECT_GT(info.channel_count, 0);
            EXPECT_EQ(c.activate_bus(in->component, V3_AUDIO, dir, b, 1), V3_OK);
            v3_speaker_arrangement arr = 0;
            EXPECT_EQ(in->proc().proc.get_bus_arrangement(in->processor, dir, b, &arr), V3_OK);
        }
    }
    if (!GetParam().ours) return;
    ASSERT_EQ(n_in, 2);
    ASSERT_EQ(n_out, 1);
    v3_bus_info sc{};
    ASSERT_EQ(c.get_bus_info(in->component, V3_AUDIO, V3_INPUT, 1, &sc), V3_OK);
    EXPECT_EQ(text_of(sc.bus_name), "Sidechain");
    EXPECT_EQ(sc.bus_type, V3_AUX);
    EXPECT_EQ(sc.channel_count, 2);
    // The side chain must start switched off, so a host that never activates it need not feed it.
    EXPECT_EQ(sc.flags & V3_DEFAULT_ACTIVE, 0u);
    v3_bus_info main_in{};
    c.get_bus_info(in->component, V3_AUDIO, V3_INPUT, 0, &main_in);
    EXPECT_EQ(main_in.bus_type, V3_MAIN);
    v3_bus_info past{};
    // Valid indexes are 0 and 1 for inputs and 0 for the output, so each of these three calls asks
    // for the first bus past the end.
    EXPECT_NE(c.get_bus_info(in->component, V3_AUDIO, V3_INPUT, 2, &past), V3_OK);
    EXPECT_NE(c.activate_bus(in->component, V3_AUDIO, V3_INPUT, 2, 1), V3_OK);
    EXPECT_NE(c.activate_bus(in->component, V3_AUDIO, V3_OUTPUT, 1, 1), V3_OK);
    // Stereo only: the host's other layouts are refused, stereo is taken.
    v3_speaker_arrangement stereo[2] = {V3_SPEAKER_L | V3_SPEAKER_R, V3_SPEAKER_L | V3_SPEAKER_R};
    v3_speaker_arrangement mono[2] = {V3_SPEAKER_M, V3_SPEAKER_M};
    v3_speaker_arrangement five[2] = {0x3F, 0x3F};
    // The counts match the real buses, two in and one out, so a refusal below can only be about
    // the speakers. The same array serves both directions; for the output only its first element
    // counts.
    EXPECT_EQ(in->proc().proc.set_bus_arrangements(in->processor, stereo, 2, stereo, 1), V3_OK);
    EXPECT_NE(in->proc().proc.set_bus_arrangements(in->processor, mono, 2, mono, 1), V3_OK);
    EXPECT_NE(in->proc().proc.set_bus_arrangements(in->processor, five, 2, five, 1), V3_OK);
}

// Sends each value on two round trips: normalised to plain and back, and normalised to text, back
// to a value and to text again.
TEST_P(ModuleTest, EveryParameterRoundTrips) {
    auto in = make();
    ASSERT_TRUE(in);
    const auto& c = in->ctrl().ctrl;
    const auto params = in->params();
    ASSERT_FALSE(params.empty());
    if (GetParam().ours) {
        EXPECT_EQ(params.size(), 18u);
    }
    for (const v3_param_info& p : params) {
        SCOPED_TRACE(text_of(p.title));
        EXPECT_FALSE(text_of(p.title).empty());
        EXPECT_GE(p.default_normalised_value, 0.0);
        EXPECT_LE(p.default_normalised_value, 1.0);
        EXPECT_GE(p.step_count, 0);
        if (GetParam().ours) {
            EXPECT_TRUE(p.flags & V3_PARAM_CAN_AUTOMATE);
        }
        for (double n : {0.0, 0.1, 0.25, 0.5, 0.77, 1.0}) {
            const double plain = c.normalised_parameter_to_plain(in->controller, p.param_id, n);
            const double back = c.plain_parameter_to_normalised(in->controller, p.param_id, plain);
            // Ours maps in double precision; others may keep single.
            const double tolerance = GetParam().ours ? 1e-9 : 1e-6;
            // Only a continuous parameter can give back the exact input. With one step, the usual
            // mapping puts 0.77 on the same step as 1.0, so for stepped parameters the plain
            // values are compared instead.
            if (p.step_count == 0) {
                EXPECT_NEAR(back, n, tolerance);
            } else {  // stepped: the same step again
                EXPECT_DOUBLE_EQ(c.normalised_parameter_to_plain(in->controller, p.param_id, back), plain);
            }
            v3_str_128 s{};
            ASSERT_EQ(c.get_parameter_string_for_value(in->controller, p.param_id, n, s), V3_OK);
            // Lies outside 0..1, so it cannot be mistaken for a value that was read from the text.
            double parsed = -1;
            // Another maker's plug-in may decline to read its own text, and that value is then
            // passed over. For ours it counts as a failure.
            if (c.get_parameter_value_for_string(in->controller, p.param_id, s, &parsed) != V3_OK) {
                EXPECT_FALSE(GetParam().ours) << "text not read back: " << text_of(s);
                continue;
            }
            // The text may be rounded, so parsed need not equal n. What must hold is that the
            // value read back prints as the same text.
            v3_str_128 again{};
            ASSERT_EQ(c.get_parameter_string_for_value(in->controller, p.param_id, parsed, again), V3_OK);
            if (GetParam().ours) {
                EXPECT_EQ(text_of(again), text_of(s));
            } else {  // a text printed in single precision may drift in its last digit
                double reparsed = -1;
                ASSERT_EQ(c.get_parameter_value_for_string(in->controller, p.param_id, again, &reparsed), V3_OK);
                EXPECT_NEAR(reparsed, parsed, 1e-5);
            }
        }
    }
}

// Values as a host sets them: to the processor in a process call, to the
// controller through setParamNormalized.
void set_random_values(Instance& in, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    ParamChanges ch;
    for (const v3_param_info& p : in.params())
        if (!(p.flags & V3_PARAM_READ_ONLY)) ch.add(p.param_id, 0, u(rng));
    ASSERT_EQ(in.activate(48000, 64), V3_OK);
    Instance::Audio a;
    in.make_audio(a, 64);
    ASSERT_EQ(in.process(a, 64, &ch), V3_OK);
    // Leaves the instance inactive again, as the caller received it.
    in.deactivate();
    for (const auto& q : ch.queues) in.ctrl().ctrl.set_parameter_normalised(in.controller, q->id, q->points[0].second);
}

// Both instances must save identical bytes, which also catches a value that shifts slightly on
// each load. The fixed seed gives the same values on each run with a given standard library.
TEST_P(ModuleTest, StateSavedLoadedIntoAFreshInstanceAndSavedAgainIsTheSame) {
    std::mt19937 rng(7);
    auto a = make();
    ASSERT_TRUE(a);
    set_random_values(*a, rng);
    bool ok = false;
    const std::vector<uint8_t> first = a->save(&ok);
    ASSERT_TRUE(ok);
    ASSERT_FALSE(first.empty());
    auto b = make();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->load(first));
    EXPECT_EQ(b->save(), first);
    for (const v3_param_info& p : a->params()) {
        if (!(p.flags & V3_PARAM_CAN_AUTOMATE)) continue;  // meters and other read-outs are not state
        EXPECT_NEAR(b->ctrl().ctrl.get_parameter_normalised(b->controller, p.param_id),
                    a->ctrl().ctrl.get_parameter_normalised(a->controller, p.param_id), 1e-6)
            << text_of(p.title);
    }
    if (!GetParam().ours) return;

    // A failing stream reports failure and changes nothing.
    MemoryStream full;
    full.fail_after = 4;
    EXPECT_NE(b->comp().comp.get_state(b->component, full.ptr()), V3_OK);
    auto c = make();
    ASSERT_TRUE(c);
    // Taken before the two bad loads, as the reference for the last check: neither may leave a
    // partly applied state behind.
    const std::vector<uint8_t> defaults = c->save();
    MemoryStream broken;
    broken.data = first;
    // The stream breaks halfway, when part of the state has already been handed over.
    broken.fail_after = static_cast<int64_t>(first.size() / 2);
    EXPECT_NE(c->comp().comp.set_state(c->component, broken.ptr()), V3_OK);
    std::vector<uint8_t> damaged = first;
    // Here no read reports an error; the data simply ends three bytes early, so the loader has to
    // notice the missing end itself.
    damaged.resize(first.size() - 3);
    EXPECT_FALSE(c->load(damaged));
    EXPECT_EQ(c->save(), defaults);
}

// Rejects NaN, infinities and subnormals, which many processors handle far more slowly than normal
// numbers. Exact zero passes.
bool clean(float x) { return std::isfinite(x) && std::fpclassify(x) != FP_SUBNORMAL; }

// One instance goes through all the rates in turn, so anything left over from the previous rate
// would show up in the next.
TEST_P(ModuleTest, RandomBlocksAndParameterChangesAtEveryRate) {
    std::mt19937 rng(11);
    auto in = make();
    ASSERT_TRUE(in);
    const auto params = in->params();
    const int32_t max_block = 512;
    for (double rate : {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(in->activate(rate, max_block), V3_OK);
        ASSERT_EQ(in->proc().proc.set_processing(in->processor, 1), V3_OK);
        Instance::Audio a;
        in->make_audio(a, max_block);
        int64_t t = 0;
        for (int block = 0; block < 40; ++block) {
            // Blocks 3, 10, 17, 24, 31 and 38 are empty, as a host may send a call with no
            // samples. The others have any length from 1 up to the promised maximum.
            const int32_t n = block % 7 == 3 ? 0 : std::uniform_int_distribution<int32_t>(1, max_block)(rng);
            for (auto& bus : a.in)
                for (auto& ch : bus)
                    for (int32_t i = 0; i < n; ++i) {
                        // Counting from t keeps the sine continuous across blocks of different
                        // lengths. With the noise added, the input stays within about 0.7 of zero.
                        const double x = 0.5 * std::sin(2 * std::numbers::pi * 220.0 * double(t + i) / rate);
                        ch[i] = static_cast<float>(x + std::uniform_real_distribution<double>(-0.2, 0.2)(rng));
                    }
            ParamChanges ch;
            const int changes = std::uniform_int_distribution<int>(0, 3)(rng);
            for (int k = 0; k < changes; ++k) {
                const v3_param_info& p = params[std::uniform_int_distribution<size_t>(0, params.size() - 1)(rng)];
                if (p.flags & V3_PARAM_READ_ONLY) continue;
                // For an empty block n - 1 is -1, and a distribution from 0 to -1 is undefined, so
                // the upper bound is held at 0.
                const int32_t off = std::uniform_int_distribution<int32_t>(0, std::max(n - 1, 0))(rng);
                ch.add(p.param_id, off, std::uniform_real_distribution<double>(0, 1)(rng));
            }
            ASSERT_EQ(in->process(a, n, &ch), V3_OK);
            for (const auto& bus : a.out)
                for (const auto& out : bus)
                    for (int32_t i = 0; i < n; ++i) ASSERT_TRUE(clean(out[i])) << "block " << block << " sample " << i;
            t += n;
            if (block == 20) {  // suspend and resume
                ASSERT_EQ(in->proc().proc.set_processing(in->processor, 0), V3_OK);
                ASSERT_EQ(in->proc().proc.set_processing(in->processor, 1), V3_OK);
            }
        }
        // The rate and block size are set up while inactive, so this has to come before the next
        // round's activate().
        in->deactivate();
    }
    // Offline: the same calls, marked offline.
    ASSERT_EQ(in->activate(48000, 256, V3_OFFLINE), V3_OK);
    Instance::Audio a;
    in->make_audio(a, 256);
    for (auto& ch : a.in[0]) std::fill(ch.begin(), ch.end(), 0.25f);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(in->process(a, 256, nullptr, V3_OFFLINE), V3_OK);
    for (const auto& out : a.out[0])
        for (float x : out) ASSERT_TRUE(clean(x));
}

// Goes through call orders that hosts really use: repeated activation with a change of rate and
// back, processing without the start call, missing side-chain buffers, and a state load during
// processing.
TEST_P(ModuleTest, ActivationCyclesAndUnusualOrder) {
    auto in = make();
    ASSERT_TRUE(in);
    Instance::Audio a;
    in->make_audio(a, 64);
    if (GetParam().ours) {
        EXPECT_NE(in->process(a, 64, nullptr), V3_OK);  // before setActive
    }
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(in->activate(cycle == 1 ? 96000 : 48000, 64), V3_OK);
        ASSERT_EQ(in->process(a, 64, nullptr), V3_OK);  // without setProcessing: started for the host
        ASSERT_EQ(in->proc().proc.set_processing(in->processor, 1), V3_OK);
        ASSERT_EQ(in->process(a, 64, nullptr), V3_OK);
        ASSERT_EQ(in->comp().comp.set_active(in->component, 0), V3_OK);  // without setProcessing(false)
    }
    if (!GetParam().ours) return;
    // A side chain given no buffers while it is off, and a flush with none at all.
    ASSERT_EQ(in->activate(48000, 64), V3_OK);
    // First the side chain keeps its entry but has no channels; further down the entry itself is
    // removed.
    a.in_bufs[1].channel_buffers_32 = nullptr;
    a.in_bufs[1].num_channels = 0;
    ASSERT_EQ(in->process(a, 64, nullptr), V3_OK);
    a.in_bufs.resize(1);
    ASSERT_EQ(in->process(a, 64, nullptr), V3_OK);
    ParamChanges ch;
    ch.add(MIX_ID, 0, 0.5);
    // Zeroed, so it carries no samples and no buses, only the parameter change. Hosts send such
    // calls to deliver values when there is no audio.
    v3_process_data d{};
    d.symbolic_sample_size = V3_SAMPLE_32;
    d.input_params = ch.ptr();
    EXPECT_EQ(in->proc().proc.process(in->processor, &d), V3_OK);
    // Only the processor was given the value, so reading it here shows that it reached the
    // controller without the host passing it on.
    EXPECT_DOUBLE_EQ(in->ctrl().ctrl.get_parameter_normalised(in->controller, MIX_ID), 0.5);

    // setState while another thread processes.
    const std::vector<uint8_t> blob = in->save();
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // The thread has its own buffers, because those in a were cut down above. It only counts
    // failures, and the main thread checks the count after join.
    std::thread audio([&] {
        Instance::Audio b;
        in->make_audio(b, 64);
        while (!stop.load())
            if (in->process(b, 64, nullptr) != V3_OK) ++failures;
    });
    // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
    // ends the whole process.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(in->load(blob));
    stop = true;
    audio.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_P(ModuleTest, LatencyIsSampleExact) {
    if (!GetParam().ours) GTEST_SKIP() << "the dry path is ours to know";
    struct Rate {
        double rate;
        uint32_t latency;
    };
    // The latencies do not grow in step with the rate, so each one is listed.
    for (const Rate r : {Rate{48000, 50}, Rate{96000, 89}, Rate{192000, 201}}) {
        SCOPED_TRACE(r.rate);
        // The handler outlives the instances of this loop, so announcements from the previous rate
        // would otherwise be counted for this one.
        handler.restarts.clear();
        auto in = make();
        ASSERT_TRUE(in);
        ASSERT_EQ(in->activate(r.rate, 512), V3_OK);
        EXPECT_EQ(in->proc().proc.get_latency_samples(in->processor), r.latency);
        // Announced before activation as at 48 kHz: other rates tell the host it changed.
        const bool told = std::count(handler.restarts.begin(), handler.restarts.end(),
                                     int32_t{V3_RESTART_LATENCY_CHANGED}) > 0;
        EXPECT_EQ(told, r.latency != 50);
        // Fully dry: the output is the input, delayed by exactly the latency.
        Instance::Audio a;
        in->make_audio(a, 512);
        ParamChanges ch;
        ch.add(MIX_ID, 0, 0.0);
        ch.add(OS_ID, 0, 0.0);
        ASSERT_EQ(in->process(a, 512, &ch), V3_OK);
        // Another 2048 samples go by, so that the effects of the two parameter changes are over
        // before the impulse.
        for (int i = 0; i < 4; ++i) ASSERT_EQ(in->process(a, 512, nullptr), V3_OK);
        // At the largest latency the impulse comes out at 100 + 201 = 301, still inside this block
        // of 512. A latency above 411 would push it into the next block.
        for (auto& c : a.in[0]) c[100] = 0.5f;
        ASSERT_EQ(in->process(a, 512, nullptr), V3_OK);
        for (const auto& out : a.out[0]) {
            // Comparing magnitudes finds the peak whatever its sign. The signed check on its value
            // then fails if the output is inverted.
            const auto peak = std::max_element(out.begin(), out.end(),
                                               [](float x, float y) { return std::fabs(x) < std::fabs(y); });
            EXPECT_EQ(peak - out.begin(), 100 + static_cast<long>(r.latency));
            EXPECT_NEAR(*peak, 0.5f, 1e-6);
        }
    }
}

// Runs every test once for each entry of cases and names it after the entry, so a failure shows
// which plug-in it belongs to.
INSTANTIATE_TEST_SUITE_P(Modules, ModuleTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace solka::vst3::test
