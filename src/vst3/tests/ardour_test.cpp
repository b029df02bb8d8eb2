// A real host: Ardour 7 without a display (its Lua session runner and dummy
// audio engine). It scans the bundle, builds a session with a stereo track
// that plays a fixed signal into the plug-in, sets parameters by name,
// exports, saves, reloads and exports again. SOLKA's export must match
// solka-render on the same signal and settings; a plug-in of another maker
// runs the same script as a control.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Command {
    int status = -1;
    std::string out;
};

Command run(const std::string& command) {
    Command r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    r.status = pclose(p);
    return r;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

// Ardour 7's headless export now and then damages its own heap as an export
// ends: glibc aborts in its export file and channel destructors, or the
// process dies of a segmentation fault in free() from
// ExportFormatBase::~ExportFormatBase when Lua collects the SimpleExport (a
// core file shows that stack). It does so with no plug-in on the track at
// all, and with other makers' plug-ins, and more often under load or with
// malloc checking on. Such a run, and only such a run (an abort with glibc's
// heap message, or a segmentation fault, once the session was set up and the
// export under way), is repeated; the test says so in its output.
bool host_heap_abort(const Command& r) {
    if (r.out.find("\nbuses ") == std::string::npos) return false;
    auto killed_by = [&](int sig) {
        return (WIFSIGNALED(r.status) && WTERMSIG(r.status) == sig) ||
               (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 128 + sig);
    };
    if (killed_by(SIGSEGV)) return true;
    if (!killed_by(SIGABRT)) return false;
    for (const char* glibc : {"free(): ", "munmap_chunk(): ", "corrupted size", "double free or corruption"})
        if (r.out.find(glibc) != std::string::npos) return true;
    return false;
}

struct Wav {
    int rate = 0;
    std::vector<std::vector<float>> ch;
};

bool read_wav(const fs::path& path, Wav& w) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return false;
    std::vector<float> inter(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_float(f, inter.data(), info.frames);
    sf_close(f);
    w.rate = info.samplerate;
    w.ch.assign(info.channels, std::vector<float>(info.frames));
    for (sf_count_t i = 0; i < info.frames; ++i)
        for (int c = 0; c < info.channels; ++c) w.ch[c][i] = inter[i * info.channels + c];
    return true;
}

// The test signal as the session's script computes it (Lua numbers are doubles).
void write_signal(const fs::path& path, int rate, int frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(f);
    std::vector<float> inter(2 * static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        const double t = i / 48000.0;
        inter[2 * i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 220 * t) * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 1.5 * t)));
        inter[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000 * t));
    }
    sf_writef_float(f, inter.data(), frames);
    sf_close(f);
}

// Largest difference of b against a delayed by `lag`, over a's length.
double max_difference(const Wav& a, const Wav& b, int lag) {
    double m = 0;
    for (size_t c = 0; c < a.ch.size() && c < b.ch.size(); ++c)
        for (size_t i = 0; i < a.ch[c].size(); ++i) {
            const size_t j = i + lag;
            if (j < b.ch[c].size()) m = std::max(m, double(std::fabs(b.ch[c][j] - a.ch[c][i])));
        }
    return m;
}

struct Report {
    std::map<std::string, double> params;
    long latency = -1;
    bool exported = false;
};

Report parse(const std::string& out) {
    Report r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("param ", 0) == 0) {
            const auto eq = line.rfind('=');
            r.params[line.substr(6, eq - 6)] = std::stod(line.substr(eq + 1));
        } else if (line.rfind("latency ", 0) == 0) {
            r.latency = std::stol(line.substr(8));
        } else if (line == "exported") {
            r.exported = true;
        }
    }
    return r;
}

struct ArdourTest : ::testing::Test {
    void SetUp() override {
        if (!fs::exists(ARDOUR_LUA)) GTEST_SKIP() << "Ardour is not installed";
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        root = fs::temp_directory_path() / ("solka-ardour-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(root);
        // A fresh HOME and plug-in folder per run: the scanner's cache is per user.
        fs::create_directories(root / "home/.config/ardour7/scripts");
        fs::create_directories(root / "home/.config/ardour7/export");
        fs::create_directories(root / "vst3");
        fs::copy_file(fs::path(ARDOUR_DIR) / "solka_signal.lua", root / "home/.config/ardour7/scripts/solka_signal.lua");
        fs::copy_file(fs::path(ARDOUR_DIR) / "solka.preset", root / "home/.config/ardour7/export/solka.preset");
    }
    void TearDown() override {
        if (!HasFailure() && !root.empty()) fs::remove_all(root);
    }
    std::string env() const {
        return "HOME=" + quote((root / "home").string()) + " VST3_PATH=" + quote((root / "vst3").string()) + " ";
    }
    // Places the bundle and runs the scanner over it (the cache must be newer than the file).
    std::string scan(const fs::path& bundle) {
        const fs::path dest = root / "vst3" / bundle.filename();
        fs::copy(bundle, dest, fs::copy_options::recursive);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const Command r = run(env() + "LD_LIBRARY_PATH=/usr/lib/ardour7 " + std::string(ARDOUR_SCANNER) + " -v " +
                          quote(dest.string()));
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }
    Report session(const std::string& plugin, const std::string& mode, const std::string& set) {
        const std::string command = env() + "PLUGIN=" + quote(plugin) + " DIR=" + quote((root / "run").string()) +
                                    " MODE=" + mode + " SET=" + quote(set) + " SECONDS_LONG=2 " + ARDOUR_LUA + " " +
                                    quote((fs::path(ARDOUR_DIR) / "session.lua").string());
        if (mode == "create") fs::remove_all(root / "run");
        fs::create_directories(root / "run");
        Command r = run(command);
        for (int repeat = 0; repeat < 3 && host_heap_abort(r); ++repeat) {
            std::printf("note: Ardour failed on its own heap at the end of the export (%s); running it again\n",
                        mode.c_str());
            if (mode == "create") fs::remove_all(root / "run");
            fs::create_directories(root / "run");
            r = run(command);
        }
        EXPECT_EQ(r.status, 0) << r.out;
        Report rep = parse(r.out);
        EXPECT_TRUE(rep.exported) << r.out;
        return rep;
    }
    fs::path root;
};

// The shipped bundle, and one around the plug-in with its thread checks on
// (a call on the wrong thread ends the host there).
struct SolkaInArdour : ArdourTest, ::testing::WithParamInterface<const char*> {};

TEST_P(SolkaInArdour, ScansLoadsMatchesTheRendererSavesAndReloads) {
    const std::string scanned = scan(GetParam());
    EXPECT_NE(scanned.find("Found Plugin: SOLKA"), std::string::npos) << scanned;
    EXPECT_NE(scanned.find("n_inputs=\"2\" n_outputs=\"2\" n_aux_inputs=\"2\" n_aux_outputs=\"0\""), std::string::npos)
        << scanned;
    EXPECT_NE(scanned.find("category=\"Fx|Dynamics\""), std::string::npos);

    const Report made = session("SOLKA", "create", "THRESHOLD=3;RATIO=8;MIX=1;Oversampling=2;Capsule=8");
    EXPECT_EQ(made.latency, 50);  // what the plug-in announces at 48 kHz
    EXPECT_DOUBLE_EQ(made.params.at("THRESHOLD"), 3.0);
    EXPECT_DOUBLE_EQ(made.params.at("Oversampling"), 2.0);
    EXPECT_DOUBLE_EQ(made.params.at("Capsule"), 8.0);
    Wav first;
    ASSERT_TRUE(read_wav(root / "run/export.wav", first));
    fs::rename(root / "run/export.wav", root / "run/first.wav");

    // The renderer on the same signal and settings, aligned by the latency.
    write_signal(root / "in.wav", 48000, 2 * 48000);
    const Command rendered = run(std::string(SOLKA_RENDER) + " --set thr=3 --set ratio=8 --set mix=1 --set os=2 --set caps=mk16 " +
                             quote((root / "in.wav").string()) + " " + quote((root / "ref.wav").string()));
    ASSERT_EQ(rendered.status, 0) << rendered.out;
    Wav ref;
    ASSERT_TRUE(read_wav(root / "ref.wav", ref));
    ASSERT_EQ(first.ch.size(), 2u);
    float peak = 0;
    for (const auto& c : ref.ch)
        for (float x : c) peak = std::max(peak, std::fabs(x));
    ASSERT_GT(peak, 0.05f);
    EXPECT_LT(max_difference(ref, first, static_cast<int>(made.latency)), 1e-5 * peak);

    // Reloaded: the same values, the same state (the same sound).
    const Report again = session("SOLKA", "reload", "");
    EXPECT_EQ(again.params, made.params);
    EXPECT_EQ(again.latency, made.latency);
    Wav second;
    ASSERT_TRUE(read_wav(root / "run/export.wav", second));
    EXPECT_LT(max_difference(first, second, 0), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Bundles, SolkaInArdour, ::testing::Values(SOLKA_VST3_BUNDLE, SOLKA_CHECKED_VST3_BUNDLE),
                         [](const auto& info) { return std::string(info.index == 0 ? "shipped" : "checked"); });

TEST_F(ArdourTest, TheSameScriptOnAPluginOfAnotherMaker) {
    const fs::path zam = "/usr/lib/vst3/ZamComp.vst3";
    if (!fs::exists(zam)) GTEST_SKIP() << "zam-plugins are not installed";
    const std::string scanned = scan(zam);
    EXPECT_NE(scanned.find("Found Plugin: ZamComp"), std::string::npos) << scanned;
    const Report made = session("ZamComp", "create", "Threshold=-20;Ratio=4");
    EXPECT_DOUBLE_EQ(made.params.at("Threshold"), -20.0);
    EXPECT_GE(made.latency, 0);
    Wav first;
    ASSERT_TRUE(read_wav(root / "run/export.wav", first));
    fs::rename(root / "run/export.wav", root / "run/first.wav");
    const Report again = session("ZamComp", "reload", "");
    for (const char* name : {"Threshold", "Ratio", "Attack", "Release", "Knee", "Makeup"})  // not its meters
        EXPECT_EQ(again.params.at(name), made.params.at(name)) << name;
    Wav second;
    ASSERT_TRUE(read_wav(root / "run/export.wav", second));
    EXPECT_LT(max_difference(first, second, 0), 1e-6);
}

}  // namespace
