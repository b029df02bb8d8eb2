// Runs the built solka-render on small files, as a user would.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Planar = std::vector<std::vector<float>>;

// What one child process left behind. exit_code keeps -1 unless the process exited normally, and
// -1 can't collide with a real code, since those run from 0 to 255.
struct Rendered {
    int exit_code = -1;
    std::string err;
    std::string out;
};

// Every test gets its own scratch directory and starts the real program through the shell, so
// checks rest on exit codes, printed text and the files written. The helpers write and read 32-bit
// float WAV, which keeps samples bit-exact and lets tests compare whole signals with ==.
class RenderChain : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps tests apart when several run at once, in one process or
        // in many.
        dir = fs::temp_directory_path() /
              ("solka_render_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    // Runs after a failed ASSERT too. remove_all deletes symlinks themselves and doesn't follow
    // them.
    void TearDown() override { fs::remove_all(dir); }

    // Names must stay free of spaces and shell characters, because render() puts these paths into
    // a command line unquoted.
    std::string path(const std::string& name) const { return (dir / name).string(); }

    // All channels must be as long as ch[0], which sets the frame count. ASSERT_NE needs a
    // function returning void, and on failure it leaves only this helper, not the calling test.
    static void write(const std::string& p, const Planar& ch, int rate = 48000) {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = static_cast<int>(ch.size());
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        const size_t n = ch.empty() ? 0 : ch[0].size();
        // Interleaved by frame: with two channels, frame 3 of channel 1 lands at index 3 * 2 + 1 =
        // 7.
        std::vector<float> inter(n * ch.size());
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < ch.size(); ++c) inter[i * ch.size() + c] = ch[c][i];
        // sf_writef_float counts frames, not single samples, so n isn't multiplied by the channel
        // count.
        sf_writef_float(f, inter.data(), static_cast<sf_count_t>(n));
        sf_close(f);
    }

    // A file that can't be opened gives an empty Planar, so a comparison with real audio fails as
    // a normal test failure. Tests that index the result assert its size first.
    static Planar read(const std::string& p) {
        SF_INFO info{};
        SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
        if (!f) return {};
        std::vector<float> inter(static_cast<size_t>(info.frames * info.channels));
        sf_readf_float(f, inter.data(), info.frames);
        sf_close(f);
        Planar out(static_cast<size_t>(info.channels), std::vector<float>(static_cast<size_t>(info.frames)));
        for (size_t i = 0; i < static_cast<size_t>(info.frames); ++i)
            for (size_t c = 0; c < out.size(); ++c) out[c][i] = inter[i * out.size() + c];
        return out;
    }

    // Both streams go to files in the scratch directory, which the next call overwrites; the
    // returned Rendered holds copies, so earlier results stay valid.
    Rendered render(const std::string& options, const char* program = SOLKA_RENDER_BIN) const {
        const std::string err = path("stderr.txt"), out = path("stdout.txt");
        const std::string cmd = std::string(program) + " " + options + " >" + out + " 2>" + err;
        int status = std::system(cmd.c_str());
        Rendered r;
        // WEXITSTATUS means something only after a normal exit, hence the check first.
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = slurp(err);
        r.out = slurp(out);
        return r;
    }

    // A missing file reads as an empty string, the same as an empty one.
    static std::string slurp(const std::string& p) {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // Channels differ in pitch (220 Hz, 225 Hz and so on), so swapped or duplicated channels show
    // up in a comparison. Peaks stay within 0.4, and the same arguments give the same samples on
    // each call.
    static Planar music(size_t frames, size_t channels) {
        Planar p(channels, std::vector<float>(frames));
        for (size_t c = 0; c < channels; ++c)
            for (size_t i = 0; i < frames; ++i) {
                double t = static_cast<double>(i) / 48000.0;
                p[c][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (220.0 + 5 * c) * t) +
                                             0.1 * std::sin(2 * std::numbers::pi * 1500.0 * t));
            }
        return p;
    }

    fs::path dir;
};

TEST_F(RenderChain, AlignedBypassGivesTheInputBackAndMonoFeedsBoth) {
    Planar stereo = music(6000, 2), mono = music(6000, 1);
    write(path("s.wav"), stereo);
    write(path("m.wav"), mono);
    ASSERT_EQ(render("--set power=off " + path("s.wav") + " " + path("s_out.wav")).exit_code, 0);
    // 6000 frames in blocks of 7 make 857 full blocks and a last one of a single frame, and the
    // 50-sample latency spans several blocks.
    ASSERT_EQ(render("--set power=off --block 7 " + path("m.wav") + " " + path("m_out.wav")).exit_code, 0);
    EXPECT_EQ(read(path("s_out.wav")), stereo);
    EXPECT_EQ(read(path("m_out.wav")), (Planar{mono[0], mono[0]}));

    // Unaligned: the plug-in's own output, delayed by the 50-sample latency.
    ASSERT_EQ(render("--no-align --set power=off " + path("s.wav") + " " + path("raw.wav")).exit_code, 0);
    Planar raw = read(path("raw.wav"));
    ASSERT_EQ(raw.size(), 2u);
    ASSERT_EQ(raw[0].size(), stereo[0].size());
    // raw[1][50] must equal stereo[1][0]. The output is as long as the input, so the last 50 input
    // samples don't appear in it.
    for (size_t i = 0; i < raw[0].size(); ++i) ASSERT_EQ(raw[1][i], i < 50 ? 0.0f : stereo[1][i - 50]) << i;
}

TEST_F(RenderChain, AutomationReachesTheFirstBlockAtOrAfterItsPosition) {
    Planar in = music(4000, 2);
    write(path("in.wav"), in);
    // 950 and 0.0198 s (950.4 samples) both land on the block that starts at 1000.
    ASSERT_EQ(render("--block 100 --at 950:mix=0 " + path("in.wav") + " " + path("a.wav")).exit_code, 0);
    ASSERT_EQ(render("--block 100 --at 0.0198s:mix=0 " + path("in.wav") + " " + path("b.wav")).exit_code, 0);
    Planar a = read(path("a.wav")), b = read(path("b.wav"));
    EXPECT_EQ(a, b);
    ASSERT_EQ(a.size(), 2u);
    // Mix ramps to 0 over the block at 1000, so from 1100 on (aligned: 1050) the output is the input.
    for (size_t i = 1050; i < a[0].size(); ++i) ASSERT_EQ(a[0][i], in[0][i]) << i;
    bool differs_before = false;
    // Aligned sample 949 is sample 999 before alignment, the last one ahead of the ramp, so this
    // window holds only output from before the change.
    for (size_t i = 500; i < 950; ++i) differs_before |= a[0][i] != in[0][i];
    EXPECT_TRUE(differs_before) << "the wet signal plays before the change";
}

#ifdef SOLKA_HAVE_PRESETS
TEST_F(RenderChain, PresetAndSetApplyInCommandLineOrder) {
    Planar in = music(3000, 2);
    write(path("in.wav"), in);
    const std::string preset = std::string(SOLKA_PRESET_FIXTURE);
    ASSERT_EQ(render("--preset " + preset + " --set mix=0 " + path("in.wav") + " " + path("a.wav")).exit_code, 0);
    ASSERT_EQ(render("--set mix=0 --preset " + preset + " " + path("in.wav") + " " + path("b.wav")).exit_code, 0);
    EXPECT_EQ(read(path("a.wav")), in) << "--set after the preset wins";
    // Holds only with a fixture that moves mix away from 0.
    EXPECT_NE(read(path("b.wav")), in) << "the preset's mix replaces the earlier --set";
}
#endif

TEST_F(RenderChain, BadInputGetsOneLineAndNoOutput) {
    write(path("in.wav"), music(1000, 2));
    // One channel with no frames: a valid header without audio, unlike the missing file below.
    write(path("empty.wav"), Planar{std::vector<float>{}});
    const std::string out = path("out.wav");
    const std::string cases[] = {
        "--set nope=1 " + path("in.wav"),
        "--set mix=1.5 " + path("in.wav"),
        "--set caps=mk99 " + path("in.wav"),
        "--set fb=maybe " + path("in.wav"),
        "--at 2q:mix=0 " + path("in.wav"),
        "--at 10:nope=0 " + path("in.wav"),
        path("missing.wav"),
        path("empty.wav"),
        "--sidechain " + path("missing.wav") + " " + path("in.wav"),
        "--preset " + path("missing.json") + " " + path("in.wav"),
    };
    // The output path is shared and not removed between cases, so a file written by one case also
    // fails the later ones.
    for (const std::string& c : cases) {
        Rendered r = render(c + " " + out);
        EXPECT_NE(r.exit_code, 0) << c;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c << ": " << r.err;
        EXPECT_FALSE(fs::exists(out)) << c;
    }
}

// Outputs are checked before anything is rendered; a refused output leaves
// every file as it was.
TEST_F(RenderChain, OutputsThatWouldClobberAFileAreRefused) {
    write(path("in.wav"), music(1000, 2));
    write(path("sc.wav"), music(1000, 1));
    fs::create_symlink(path("in.wav"), path("in_link.wav"));
    fs::create_directory(path("folder"));
    const std::string before = slurp(path("in.wav"));
    struct Case {
        std::string args;
        std::string says;
    };
    // m.wav doesn't exist yet, so that clash can only be found by path; the symlink cases need the
    // link resolved first.
    const Case cases[] = {
        {path("in.wav") + " " + path("in.wav"), "same file as the input"},
        {path("in.wav") + " " + path("in_link.wav"), "same file as the input"},
        {path("in_link.wav") + " " + path("in.wav"), "same file as the input"},
        {path("in.wav") + " " + dir.string() + "/./in.wav", "same file as the input"},
        {"--meter " + path("m.wav") + " " + path("in.wav") + " " + path("m.wav"), "same file as the output"},
        {"--meter " + path("in.wav") + " " + path("in.wav") + " " + path("out.wav"), "same file as the input"},
        {"--sidechain " + path("sc.wav") + " " + path("in.wav") + " " + path("sc.wav"), "same file as the side chain"},
        {path("in.wav") + " " + path("folder"), "is a directory"},
        {path("in.wav") + " " + path("nowhere/out.wav"), "does not exist"},
    };
    for (const Case& c : cases) {
        Rendered r = render(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args << ": nothing was rendered";
    }
    EXPECT_EQ(slurp(path("in.wav")), before);
    // A rename onto the link itself would have turned it into a regular file.
    EXPECT_TRUE(fs::is_symlink(path("in_link.wav")));
    EXPECT_FALSE(fs::exists(path("m.wav")));
}

TEST_F(RenderChain, SymlinksAreFollowedAndDevicesWrittenInPlace) {
    Planar in = music(1000, 2);
    write(path("in.wav"), in);
    fs::create_directory(path("takes"));
    // The relative target resolves from the link's own directory, not from the working directory.
    fs::create_symlink("takes/final.wav", path("link.wav"));  // dangling: names the file to create
    ASSERT_EQ(render("--set power=off " + path("in.wav") + " " + path("link.wav")).exit_code, 0);
    // The first run creates the target through the dangling link; this one replaces a target that
    // exists.
    ASSERT_EQ(render("--set power=off " + path("in.wav") + " " + path("link.wav")).exit_code, 0);
    EXPECT_TRUE(fs::is_symlink(path("link.wav")));
    EXPECT_EQ(read(path("takes/final.wav")), in);
    for (const auto& e : fs::directory_iterator(path("takes")))
        EXPECT_EQ(e.path().filename(), "final.wav") << "no temporary left behind";

    ASSERT_EQ(render(path("in.wav") + " /dev/null").exit_code, 0);
    // Renaming a temporary file over the device would leave a regular file here.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(RenderChain, HelpAndNotesSayWhatHappened) {
    Rendered help = render("--help");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    for (const char* text : {"--sidechain", "input", "-24 ... 24", "default 0.785", "mk16", "lt2001", "v60", "example"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;

    Rendered signal_help = render("--help", SOLKA_TEST_SIGNAL_BIN);
    EXPECT_EQ(signal_help.exit_code, 0);
    EXPECT_NE(signal_help.out.find("usage"), std::string::npos);
    EXPECT_FALSE(fs::exists(path("--help")));

    write(path("in.wav"), music(4800, 2));
    // With the default block of 512, the last block of 4800 frames starts at 9 * 512 = 4608.
    // Position 4700 would wait for 5120, past the end, so it's never applied. That is a warning,
    // and the exit code stays 0.
    Rendered no_sc = render("--set ext=on --set power=off --at 4700:thr=1 " + path("in.wav") + " " + path("o.wav"));
    EXPECT_EQ(no_sc.exit_code, 0);
    EXPECT_NE(no_sc.err.find("no --sidechain"), std::string::npos) << no_sc.err;
    EXPECT_NE(no_sc.err.find("past the start of the last block"), std::string::npos) << no_sc.err;
    EXPECT_NE(no_sc.out.find("power is off"), std::string::npos) << no_sc.out;
    EXPECT_NE(render("--set mix=0 " + path("in.wav") + " " + path("o.wav")).out.find("mix is 0"), std::string::npos);

    // A file cut short: rendered as far as it goes, with a warning.
    const std::string whole = slurp(path("in.wav"));
    // The first half keeps the header, which still announces 4800 frames. The temporary stream
    // closes at the end of the statement, so the data is on file before render() starts.
    std::ofstream(path("cut.wav"), std::ios::binary) << whole.substr(0, whole.size() / 2);
    Rendered cut = render(path("cut.wav") + " " + path("o.wav"));
    EXPECT_EQ(cut.exit_code, 0);
    EXPECT_NE(cut.err.find("truncated: its header announces 4800 frames"), std::string::npos) << cut.err;
}

}  // namespace
