// Drives a built CLAP file the way hosts do and checks what every CLAP plug-in
// owes its host. The same checks run on SOLKA and on the third-party plug-ins
// installed in /usr/lib/clap, so the harness is known to judge real plug-ins
// fairly; where SOLKA promises more (an empty state is refused), `strict` says so.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "clap_host.h"
#include "core/testing/alloc_counter.h"

namespace solka::test {
namespace {

// The thread whose allocations a check counts (set for the call under test).
constexpr int counted_tag = 1;

struct PluginFile {
    std::string path;  // empty: nothing installed, the case skips
    bool strict;       // SOLKA's own promises beyond the CLAP rules
};

void PrintTo(const PluginFile& f, std::ostream* os) { *os << (f.path.empty() ? "(none)" : f.path); }

std::string case_name(const testing::TestParamInfo<PluginFile>& info) {
    if (info.param.path.empty()) return "none_installed";
    std::string stem = std::filesystem::path(info.param.path).stem().string();
    std::replace_if(stem.begin(), stem.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return stem;
}

// Faults of the installed third-party plug-ins that this harness finds, each
// checked down to exactly what fails, so every other check still runs on them.
struct KnownFault {
    const char* stem;
    const char* param;  // a parameter whose value after creation is not its declared default
    double max_rate;    // highest rate it processes without crashing (0: no limit; < 0: crashes at any)
    bool reloads;       // rebuilds filters inside process on a parameter change:
                        // allocates there and is slow, so it gets one change per run
};
constexpr KnownFault KNOWN_FAULTS[] = {
    {"ZamDynamicEQ", "Peak", 0, false},    // declares default 0, starts at 1
    // Crashes inside process at 384 kHz, and at other rates after an earlier
    // instance ran (AddressSanitizer shows it at the same address): no audio checks.
    {"ZamDelay", nullptr, -1, false},
    {"ZamGrains", "Loop time", 192000, false},  // default 160 but starts at 1000; crashes at 384 kHz
    {"ZamHeadX2", nullptr, 0, true},         // reloads its convolution filters inside process
    {"ZamVerb", nullptr, 0, true},           // reloads its impulse response inside process
};

const KnownFault* known_fault(const std::string& path) {
    const std::string stem = std::filesystem::path(path).stem().string();
    for (const auto& f : KNOWN_FAULTS)
        if (stem == f.stem) return &f;
    return nullptr;
}

constexpr double RATES[] = {22050, 44100, 48000, 88200, 96000, 176400, 192000, 384000};
constexpr uint32_t MAX_FRAMES = 1024;
#if defined(SOLKA_SANITIZED) || !defined(NDEBUG)
constexpr double SECONDS_PER_RATE = 0.05;  // unoptimised and sanitized builds run many times slower
#else
constexpr double SECONDS_PER_RATE = 0.2;
#endif

class ClapConformance : public testing::TestWithParam<PluginFile> {
protected:
    void SetUp() override {
        if (GetParam().path.empty()) GTEST_SKIP() << "no CLAP plug-ins installed";
        std::string error;
        module = ClapModule::load(GetParam().path, error);
        ASSERT_TRUE(module) << GetParam().path << ": " << error;
        ASSERT_GE(module->factory->get_plugin_count(module->factory), 1u);
    }

    std::unique_ptr<ClapInstance> make() {
        std::string error;
        auto inst = ClapInstance::create(*module, host, 0, error);
        EXPECT_TRUE(inst) << error;
        return inst;
    }

    bool strict() const { return GetParam().strict; }

    bool crashes_in_process() const {
        const KnownFault* fault = known_fault(GetParam().path);
        return fault && fault->max_rate < 0;
    }

    // Plug-ins without a state extension keep nothing: only SOLKA must have one.
    bool has_state(const ClapInstance& inst) {
        EXPECT_TRUE(inst.state || !strict()) << "no state extension";
        return inst.state != nullptr;
    }

    // Plain values a host might send: anywhere in the range, whole numbers for stepped ones.
    static double random_value(const clap_param_info_t& p, std::mt19937& rng) {
        std::uniform_real_distribution<double> u(p.min_value, p.max_value);
        double v = u(rng);
        if (p.flags & CLAP_PARAM_IS_STEPPED) v = std::clamp(std::round(v), p.min_value, p.max_value);
        return v;
    }

    static std::vector<clap_param_info_t> writable(const std::vector<clap_param_info_t>& all) {
        std::vector<clap_param_info_t> out;
        for (const auto& p : all)
            if (!(p.flags & CLAP_PARAM_IS_READONLY)) out.push_back(p);
        return out;
    }

    // Sets random values through flush, as a host does while the plug-in is inactive.
    static void randomise_params(ClapInstance& inst, std::mt19937& rng) {
        EventList events;
        EventSink sink;
        for (const auto& p : writable(inst.param_infos())) events.add_param(0, p.id, random_value(p, rng));
        if (inst.params) inst.params->flush(inst.plugin, &events.in, &sink.out);
    }

    // Processes `seconds` of audio in random block sizes with random parameter
    // changes, on an audio thread, counting allocations inside process only.
    ProcessReport run_audio(ClapInstance& inst, double rate, double seconds, uint32_t max_frames, uint32_t seed,
                            bool changes_every_block = true) {
        PortBuffers buffers;
        buffers.allocate(inst, max_frames);
        const auto params = writable(inst.param_infos());
        ProcessReport report;
        TestHost::run_on_audio_thread([&] {
            std::mt19937 rng(seed);
            std::uniform_int_distribution<uint32_t> block_size(1, max_frames);
            std::normal_distribution<float> noise(0.0f, 0.1f);
            EventList events;
            EventSink sink;
            clap_process_t proc = process_record(buffers, events, sink);
            proc.steady_time = 0;
            // A playing transport at 120 BPM in 4/4, as a sequencer host passes it.
            clap_event_transport_t transport{};
            transport.header = {sizeof transport, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
            transport.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                              CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_HAS_TIME_SIGNATURE |
                              CLAP_TRANSPORT_IS_PLAYING;
            transport.tempo = 120;
            transport.tsig_num = 4;
            transport.tsig_denom = 4;
            proc.transport = &transport;
            if (!inst.plugin->start_processing(inst.plugin)) {
                ++report.errors;
                return;
            }
            const uint64_t total = static_cast<uint64_t>(rate * seconds);
            double phase = 0;
            while (report.frames < total) {
                const uint32_t n = block_size(rng);
                for (auto& port : buffers.in_data)
                    for (size_t c = 0; c < port.size(); ++c)
                        for (uint32_t j = 0; j < n; ++j)
                            port[c][j] = 0.5f * static_cast<float>(std::sin(phase + j * 2 * M_PI * 220 / rate)) +
                                         noise(rng);
                phase += n * 2 * M_PI * 220 / rate;
                for (auto& port : buffers.out_data)
                    for (auto& ch : port) std::fill(ch.begin(), ch.end(), 0.0f);
                events.clear();
                if (!params.empty() && (changes_every_block || report.blocks == 0)) {
                    const int changes = std::uniform_int_distribution<int>(1, 3)(rng);
                    std::vector<uint32_t> times;
                    for (int k = 0; k < changes; ++k) times.push_back(std::uniform_int_distribution<uint32_t>(0, n - 1)(rng));
                    std::sort(times.begin(), times.end());
                    for (uint32_t t : times) {
                        const auto& p = params[std::uniform_int_distribution<size_t>(0, params.size() - 1)(rng)];
                        events.add_param(t, p.id, random_value(p, rng));
                    }
                }
                proc.frames_count = n;
                reset_tagged_allocation_count(counted_tag);
                clap_process_status status;
                {
                    ThreadTagScope counting(counted_tag);
                    status = inst.plugin->process(inst.plugin, &proc);
                }
                report.allocations += tagged_allocation_count(counted_tag);
                if (status == CLAP_PROCESS_ERROR) ++report.errors;
                for (auto& port : buffers.out_data)
                    for (auto& ch : port)
                        for (uint32_t j = 0; j < n; ++j) {
                            if (!std::isfinite(ch[j])) ++report.non_finite;
                            else if (std::fpclassify(ch[j]) == FP_SUBNORMAL) ++report.subnormal;
                        }
                proc.steady_time += n;
                const double seconds_now = static_cast<double>(proc.steady_time) / rate;
                transport.song_pos_seconds = static_cast<clap_sectime>(std::llround(seconds_now * CLAP_SECTIME_FACTOR));
                transport.song_pos_beats = static_cast<clap_beattime>(std::llround(seconds_now * 2 * CLAP_BEATTIME_FACTOR));
                report.frames += n;
                ++report.blocks;
            }
            inst.plugin->stop_processing(inst.plugin);
        });
        return report;
    }

    TestHost host;
    std::unique_ptr<ClapModule> module;
};

TEST_P(ClapConformance, FactoryAndDescriptorAreComplete) {
    const clap_plugin_descriptor_t* d = module->factory->get_plugin_descriptor(module->factory, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(clap_version_is_compatible(d->clap_version));
    ASSERT_NE(d->id, nullptr);
    ASSERT_NE(d->name, nullptr);
    EXPECT_GT(std::strlen(d->id), 0u);
    EXPECT_GT(std::strlen(d->name), 0u);
    ASSERT_NE(d->features, nullptr);
    EXPECT_NE(d->features[0], nullptr) << "at least one feature";

    const uint32_t count = module->factory->get_plugin_count(module->factory);
    EXPECT_EQ(module->factory->get_plugin_descriptor(module->factory, count), nullptr);
    EXPECT_EQ(module->entry->get_factory("no.such.factory"), nullptr);
    // A plug-in for an identifier the factory does not list: SOLKA refuses it.
    if (const clap_plugin_t* stray = module->factory->create_plugin(module->factory, &host.host, "no.such.plugin")) {
        EXPECT_FALSE(strict()) << "created a plug-in for an unknown identifier";
        stray->destroy(stray);
    }
}

TEST_P(ClapConformance, AudioPortsAreConsistent) {
    auto inst = make();
    ASSERT_TRUE(inst);
    ASSERT_NE(inst->ports, nullptr);
    EXPECT_EQ(inst->plugin->get_extension(inst->plugin, "no.such.extension"), nullptr);
    const auto ins = inst->port_infos(true);
    const auto outs = inst->port_infos(false);
    EXPECT_EQ(ins.size(), inst->ports->count(inst->plugin, true));
    EXPECT_EQ(outs.size(), inst->ports->count(inst->plugin, false));
    EXPECT_FALSE(outs.empty());
    for (const auto* list : {&ins, &outs}) {
        std::set<clap_id> ids;
        int mains = 0;
        for (const auto& p : *list) {
            SCOPED_TRACE(p.name);
            EXPECT_TRUE(ids.insert(p.id).second) << "duplicate port id";
            EXPECT_GT(std::strlen(p.name), 0u);
            EXPECT_GT(p.channel_count, 0u);
            mains += (p.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0;
            const std::string type = p.port_type ? p.port_type : "";
            if (type == CLAP_PORT_STEREO || type == CLAP_PORT_MONO) {
                EXPECT_EQ(p.channel_count, type == CLAP_PORT_STEREO ? 2u : 1u);
            }
        }
        EXPECT_LE(mains, 1);
    }
    // An in-place pair names a port of the other direction with the same channel count.
    for (const auto& p : ins) {
        if (p.in_place_pair == CLAP_INVALID_ID) continue;
        const auto it = std::find_if(outs.begin(), outs.end(), [&](const auto& o) { return o.id == p.in_place_pair; });
        ASSERT_NE(it, outs.end()) << p.name;
        EXPECT_EQ(it->channel_count, p.channel_count);
    }
}

TEST_P(ClapConformance, ParamInfoIsConsistentAndDefaultsHoldAfterCreation) {
    auto inst = make();
    ASSERT_TRUE(inst);
    ASSERT_NE(inst->params, nullptr);
    const uint32_t count = inst->params->count(inst->plugin);
    std::set<clap_id> ids;
    for (uint32_t i = 0; i < count; ++i) {
        clap_param_info_t p{};
        ASSERT_TRUE(inst->params->get_info(inst->plugin, i, &p)) << "index " << i;
        SCOPED_TRACE(p.name);
        EXPECT_NE(p.id, CLAP_INVALID_ID);
        EXPECT_TRUE(ids.insert(p.id).second) << "duplicate id " << p.id;
        EXPECT_GT(std::strlen(p.name), 0u);
        EXPECT_LT(std::strlen(p.name), sizeof p.name);
        EXPECT_TRUE(std::isfinite(p.min_value) && std::isfinite(p.max_value) && std::isfinite(p.default_value));
        EXPECT_LE(p.min_value, p.max_value);
        EXPECT_GE(p.default_value, p.min_value);
        EXPECT_LE(p.default_value, p.max_value);
        if (p.flags & CLAP_PARAM_IS_STEPPED) {
            EXPECT_EQ(p.min_value, std::trunc(p.min_value));
            EXPECT_EQ(p.max_value, std::trunc(p.max_value));
            EXPECT_EQ(p.default_value, std::trunc(p.default_value));
        }
        if (p.flags & CLAP_PARAM_IS_BYPASS) {
            EXPECT_TRUE(p.flags & CLAP_PARAM_IS_STEPPED);
        }
        const KnownFault* fault = known_fault(GetParam().path);
        if (!(fault && fault->param && !std::strcmp(fault->param, p.name)) && !(p.flags & CLAP_PARAM_IS_READONLY)) {
            EXPECT_DOUBLE_EQ(inst->value(p.id), p.default_value) << "value after creation";
        }
    }
    // Out-of-range questions: CLAP leaves the answer open, SOLKA says no.
    if (!strict()) return;
    clap_param_info_t beyond{};
    EXPECT_FALSE(inst->params->get_info(inst->plugin, count, &beyond));
    clap_id unknown = 0;
    while (ids.count(unknown)) ++unknown;
    double v = 0;
    char text[64];
    EXPECT_FALSE(inst->params->get_value(inst->plugin, unknown, &v));
    EXPECT_FALSE(inst->params->value_to_text(inst->plugin, unknown, 0.0, text, sizeof text));
    EXPECT_FALSE(inst->params->text_to_value(inst->plugin, unknown, "0", &v));
}

TEST_P(ClapConformance, ValueTextRoundTripsAndRespectsTheBufferSize) {
    auto inst = make();
    ASSERT_TRUE(inst);
    std::mt19937 rng(7);
    for (const auto& p : inst->param_infos()) {
        SCOPED_TRACE(p.name);
        std::vector<double> values{p.min_value, p.default_value, p.max_value};
        for (int k = 0; k < 4; ++k) values.push_back(random_value(p, rng));
        for (double v : values) {
            char text[CLAP_NAME_SIZE];
            if (!inst->params->value_to_text(inst->plugin, p.id, v, text, sizeof text)) {
                EXPECT_FALSE(strict()) << "no text for " << v;
                continue;
            }
            ASSERT_NE(std::memchr(text, 0, sizeof text), nullptr);
            double back = 0;
            if (!inst->params->text_to_value(inst->plugin, p.id, text, &back)) {
                EXPECT_FALSE(strict()) << "text \"" << text << "\" not read back";
                continue;
            }
            char again[CLAP_NAME_SIZE];
            ASSERT_TRUE(inst->params->value_to_text(inst->plugin, p.id, back, again, sizeof again));
            EXPECT_STREQ(text, again) << "value " << v << " read back as " << back;
        }
        // A short buffer is filled up to its size and no further.
        char small[16];
        std::memset(small, '#', sizeof small);
        if (inst->params->value_to_text(inst->plugin, p.id, p.default_value, small, 4)) {
            EXPECT_NE(std::memchr(small, 0, 4), nullptr);
        }
        for (size_t i = 4; i < sizeof small; ++i) EXPECT_EQ(small[i], '#') << "wrote past the buffer";
    }
}

TEST_P(ClapConformance, StateSurvivesANewInstanceByteForByte) {
    // Whole streams and one that moves 7 bytes a write and 3 a read.
    for (uint64_t chunk : {UINT64_MAX, uint64_t{7}}) {
        SCOPED_TRACE(chunk);
        std::vector<uint8_t> saved;
        std::vector<double> values;
        std::vector<clap_param_info_t> infos;
        {
            auto a = make();
            ASSERT_TRUE(a);
            if (!has_state(*a)) GTEST_SKIP() << "no state extension";
            std::mt19937 rng(11);
            randomise_params(*a, rng);
            infos = a->param_infos();
            for (const auto& p : infos) values.push_back(a->value(p.id));
            ASSERT_TRUE(save_state(*a, saved, chunk));
            ASSERT_FALSE(saved.empty());
        }
        auto b = make();
        ASSERT_TRUE(b);
        ASSERT_TRUE(load_state(*b, saved, chunk == UINT64_MAX ? chunk : 3));
        // Values come back as stored: a state may keep them in single precision.
        for (size_t i = 0; i < infos.size(); ++i)
            EXPECT_NEAR(b->value(infos[i].id), values[i], 1e-6 * std::max(1.0, std::fabs(values[i]))) << infos[i].name;
        std::vector<uint8_t> again;
        ASSERT_TRUE(save_state(*b, again, chunk));
        EXPECT_EQ(saved, again);
    }
}

TEST_P(ClapConformance, EmptyAndDamagedStateIsRejectedWithoutACrash) {
    auto inst = make();
    ASSERT_TRUE(inst);
    if (!has_state(*inst)) GTEST_SKIP() << "no state extension";
    std::vector<uint8_t> good;
    ASSERT_TRUE(save_state(*inst, good));
    std::mt19937 rng(3);
    std::vector<uint8_t> noise(200);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> flipped = good;
    for (size_t i = 8; i < flipped.size(); i += 5) flipped[i] ^= 0x5a;
    const std::vector<std::vector<uint8_t>> damaged{
        {},
        std::vector<uint8_t>(good.begin(), good.begin() + std::min<size_t>(good.size(), 5)),
        std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2),
        std::vector<uint8_t>(good.begin(), good.end() - 1),
        noise,
        flipped,
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, '{', '}'},
    };
    for (size_t i = 0; i < damaged.size(); ++i) {
        const bool ok = load_state(*inst, damaged[i]);
        if (strict()) {
            EXPECT_FALSE(ok) << "damaged state " << i << " accepted";
        }
    }
    // A stream that fails mid-read and writes that stop making progress.
    MemoryIStream broken(good);
    broken.error_at = static_cast<int64_t>(good.size() / 2);
    const bool read_ok = inst->state->load(inst->plugin, &broken.stream);
    if (strict()) {
        EXPECT_FALSE(read_ok);
    }
    for (int64_t fail_value : {int64_t{0}, int64_t{-1}}) {
        MemoryOStream out;
        out.fail_after = 5;
        out.fail_value = fail_value;
        const bool write_ok = inst->state->save(inst->plugin, &out.stream);
        if (strict()) {
            EXPECT_FALSE(write_ok) << "write returning " << fail_value;
        }
    }
    // Still a working instance; SOLKA refuses damage without changing anything.
    std::vector<uint8_t> after;
    ASSERT_TRUE(save_state(*inst, after));
    if (strict()) {
        EXPECT_EQ(after, good);
    }
    if (crashes_in_process()) return;
    ASSERT_TRUE(inst->activate(48000, 1, 256));
    const ProcessReport r = run_audio(*inst, 48000, 0.02, 256, 5);
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(r.non_finite, 0u);
}

TEST_P(ClapConformance, ProcessesRandomBlocksAndParamChangesAtEveryRate) {
    if (crashes_in_process()) GTEST_SKIP() << "known to crash inside process";
    auto inst = make();
    ASSERT_TRUE(inst);
    const KnownFault* fault = known_fault(GetParam().path);
    uint32_t seed = 1;
    for (double rate : RATES) {
        SCOPED_TRACE(rate);
        if (fault && fault->max_rate > 0 && rate > fault->max_rate) continue;
        ASSERT_TRUE(inst->activate(rate, 1, MAX_FRAMES));
        if (inst->latency) {
            EXPECT_LT(inst->latency->get(inst->plugin), static_cast<uint32_t>(rate));
        }
        const ProcessReport r =
            run_audio(*inst, rate, SECONDS_PER_RATE, MAX_FRAMES, seed++, !(fault && fault->reloads));
        inst->deactivate();
        EXPECT_GT(r.blocks, 0u);
        EXPECT_EQ(r.errors, 0u);
        EXPECT_EQ(r.non_finite, 0u) << "NaN or infinity left the plug-in";
        EXPECT_EQ(r.subnormal, 0u) << "subnormal left the plug-in";
        if (!(fault && fault->reloads)) {
            EXPECT_EQ(r.allocations, 0u) << "operator new inside process";
        }
    }
}

TEST_P(ClapConformance, SurvivesRepeatedActivationResetAndDeactivation) {
    if (crashes_in_process()) GTEST_SKIP() << "known to crash inside process";
    auto inst = make();
    ASSERT_TRUE(inst);
    const double rates[] = {44100, 96000, 48000, 48000, 192000, 44100};
    const KnownFault* fault = known_fault(GetParam().path);
    const bool changes = !(fault && fault->reloads);
    uint32_t seed = 100;
    for (double rate : rates) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(inst->activate(rate, 32, 512));
        const ProcessReport a = run_audio(*inst, rate, 0.01, 512, seed++, changes);
        TestHost::run_on_audio_thread([&] { inst->plugin->reset(inst->plugin); });
        const ProcessReport b = run_audio(*inst, rate, 0.01, 512, seed++, changes);
        inst->deactivate();
        EXPECT_EQ(a.errors + b.errors, 0u);
        EXPECT_EQ(a.non_finite + b.non_finite, 0u);
    }
    // Deactivated without processing in between, twice in a row.
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(inst->activate(48000, 1, 64));
        inst->deactivate();
    }
}

std::vector<PluginFile> third_party_files() {
    std::vector<PluginFile> out;
#if !defined(SOLKA_SANITIZED)
    // Not under a sanitizer: their own leaks and races would be reported as this process's.
    for (const auto& f : installed_clap_files("/usr/lib/clap")) out.push_back({f, false});
#endif
    if (out.empty()) out.push_back({"", false});
    return out;
}

// The shipped build, and one that aborts on any call made on the wrong thread.
INSTANTIATE_TEST_SUITE_P(Solka, ClapConformance,
                         testing::Values(PluginFile{SOLKA_CLAP_PATH, true}, PluginFile{SOLKA_CHECKED_CLAP_PATH, true}),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Installed, ClapConformance, testing::ValuesIn(third_party_files()), case_name);

// The counter must see the plug-in's own allocations, or "no allocation" proves nothing.
TEST(AllocCounter, SeesAllocationsMadeInsideTheLoadedPlugin) {
    TestHost host;
    std::string error;
    auto module = ClapModule::load(SOLKA_CLAP_PATH, error);
    ASSERT_TRUE(module) << error;
    auto inst = ClapInstance::create(*module, host, 0, error);
    ASSERT_TRUE(inst) << error;
    reset_tagged_allocation_count(counted_tag);
    {
        ThreadTagScope counting(counted_tag);
        ASSERT_TRUE(inst->activate(48000, 1, 512));  // builds the chain
    }
    EXPECT_GT(tagged_allocation_count(counted_tag), 0u);
}

}  // namespace
}  // namespace solka::test
