#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "loader/cpu_level.h"
#include "loader/sha256.h"
#include "loader_fixture.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace solka::loader::test {
namespace {

#if defined(_WIN32)
constexpr const char* EXT = ".dll";
#else
constexpr const char* EXT = ".so";
#endif

// Every variable the tests change. One missing here would leak its value into later tests.
constexpr std::array<const char*, 6> LOADER_ENV = {"VOK_SIMD", "VOK_SIMD_CACHE", "VOK_SIMD_LOG",
                                                   "LOCALAPPDATA", "XDG_CACHE_HOME", "HOME"};

// A loader over the stand-in builds, with its cache and log in a scratch
// folder and the environment put back afterwards.
class VariantLoader : public testing::Test {
protected:
    // saved runs parallel to LOADER_ENV, and nullopt marks a variable that was unset, so TearDown
    // removes it again instead of leaving it empty. The values are taken before the first set_env.
    void SetUp() override {
        for (const char* name : LOADER_ENV) {
            const char* v = std::getenv(name);
            saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        cache = scratch.path / "cache";
        log = scratch.path / "simd.log";
        set_env("VOK_SIMD", std::nullopt);
        set_env("VOK_SIMD_CACHE", cache.string());
        set_env("VOK_SIMD_LOG", log.string());
        fake_level = 4;
        loader.table = table.rows;
        loader.detect = detect_fake;
    }
    void TearDown() override {
        for (size_t i = 0; i < LOADER_ENV.size(); ++i) set_env(LOADER_ENV[i], saved[i]);
    }

    // Has to match the name cached_copy builds: the digest, a dot and the library extension. EXT
    // already holds the dot.
    fs::path cache_file(size_t row) const { return cache / (table.images[row].digest + EXT); }
    std::string log_text() const {
        std::ifstream in(log, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int loaded_level() {
        const ProbeInfo* p = loaded_probe(loader);
        return p ? p->level : 0;
    }
    // The error code makes a missing folder an empty list instead of an exception. The order of
    // entries is unspecified, so compare whole lists only when one file is expected.
    std::vector<fs::path> cache_listing() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(cache, ec)) out.push_back(e.path().filename());
        return out;
    }

    std::vector<std::optional<std::string>> saved;
    ScratchFolder scratch;
    fs::path cache, log;
    // Declared before loader, whose table is only a span, so that it is destroyed after it.
    ProbeTable table;
    Loader loader;
};

TEST_F(VariantLoader, FirstLoadWritesTheBestBuildProvesItAndLogsOneLine) {
    ASSERT_TRUE(loader.init("plug.vst3"));
    EXPECT_EQ(loaded_level(), 4);
    EXPECT_EQ(log_text(), "simd: procesor v4, použiteľné v4, verzia v4 (cache)\n");
    EXPECT_EQ(read_bytes(cache_file(0)), table.images[0].bytes);
    EXPECT_EQ(cache_listing(), std::vector<fs::path>{cache_file(0).filename()}) << "no temporary file is left";
}

// These run the loads in child processes: a library loaded into this one
// could not be touched on Windows afterwards.
TEST_F(VariantLoader, ASecondProcessOnlyProvesTheCachedFile) {
    ASSERT_EQ(run_children({{"4", "4"}}), std::vector<int>{0});
    // Set back a year, so that a rewrite would show even on a file system with coarse time stamps.
    fs::last_write_time(cache_file(0), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    const auto old = fs::last_write_time(cache_file(0));   // as the file system rounds it
    EXPECT_EQ(run_children({{"4", "4"}}), std::vector<int>{0});
    EXPECT_EQ(fs::last_write_time(cache_file(0)), old) << "the proven file was written again";
    EXPECT_EQ(log_text(), "simd: procesor v4, použiteľné v4, verzia v4 (cache)\n"
                          "simd: procesor v4, použiteľné v4, verzia v4 (cache)\n");
}

TEST_F(VariantLoader, ADamagedCacheFileIsReplacedAndTheReplacementLoaded) {
    struct Damage {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> altered = table.images[0].bytes;
    // One flipped bit leaves the length as it was, so only the digest can tell.
    altered[altered.size() / 2] ^= 0x40;
    const std::vector<uint8_t> truncated(table.images[0].bytes.begin(),
                                         table.images[0].bytes.begin() + table.images[0].bytes.size() / 2);
    // The last case is a whole, loadable library (v2) under the v4 name: only a check against this
    // row's digest, not a successful load, can reject it.
    const Damage damages[] = {
        {"altered", altered}, {"truncated", truncated}, {"empty", {}}, {"another build", table.images[2].bytes}};
    fs::create_directories(cache);
    for (const Damage& d : damages) {
        write_bytes(cache_file(0), d.bytes);
        EXPECT_EQ(run_children({{"4", "4"}}), std::vector<int>{0}) << d.name;
        EXPECT_EQ(read_bytes(cache_file(0)), table.images[0].bytes) << d.name;
    }
    EXPECT_EQ(cache_listing().size(), 1u);
}

TEST_F(VariantLoader, AForeignFileThatCannotBeReplacedIsNeverLoadedAndTheNextBuildIs) {
    // A folder by the cache file's name: no rename replaces it.
    fs::create_directories(cache_file(0) / "inside");
    // Neither proof succeeds on a folder and the write between them fails, so cached_copy reports
    // the write's error, not the digest mismatch, and select() goes on to v3.
    ASSERT_TRUE(loader.init("plug.vst3"));
    EXPECT_EQ(loaded_level(), 3);
    const std::string text = log_text();
    EXPECT_TRUE(text.starts_with("simd: procesor v4, použiteľné v4, v4 zlyhala: cache: ")) << text;
    // The system's own message differs between platforms, so only the text around it is checked.
    EXPECT_NE(text.find(" (os error "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("), verzia v3 (cache)\n")) << text;
    EXPECT_TRUE(fs::is_directory(cache_file(0) / "inside"));
}

// A failed select() leaves loaded false, so the next init walks the table again and looks up the
// cache folder anew. The detected level and the cap are kept from the first try. The log is
// appended to, hence failed_line in front of the second expectation.
TEST_F(VariantLoader, WithoutACacheFolderEveryAttemptFailsAndTheNextInitTriesAgain) {
    for (const char* name : {"VOK_SIMD_CACHE", "LOCALAPPDATA", "XDG_CACHE_HOME", "HOME"}) set_env(name, std::nullopt);
    EXPECT_FALSE(loader.init("plug.vst3"));
    const std::string none = "cache: nie je priečinok cache (LOCALAPPDATA / HOME)";
    const std::string failed_line = "simd: procesor v4, použiteľné v4, v4 zlyhala: " + none + ", v3 zlyhala: " + none +
                                    ", v2 zlyhala: " + none + ", v1 zlyhala: " + none + ", ŽIADNA verzia\n";
    EXPECT_EQ(log_text(), failed_line);
    EXPECT_EQ(loader.get_factory(PROBE_FACTORY_ID), nullptr);
    loader.deinit();

    set_env("VOK_SIMD_CACHE", cache.string());
    ASSERT_TRUE(loader.init("plug.vst3"));
    EXPECT_EQ(loaded_level(), 4);
    EXPECT_EQ(log_text(), failed_line + "simd: procesor v4, použiteľné v4, verzia v4 (cache)\n");
}

TEST_F(VariantLoader, TheCapAndTheDetectedLevelChooseTheBuild) {
    struct Case {
        uint8_t detected;
        std::optional<std::string> cap;
        int loaded;
        const char* line;
    };
    // In order: a cap is read without regard to case or outer spaces; a cap above the processor's
    // level does not raise it (v4 on a v2 machine stays v2); x86-64 means v1; an unknown word is
    // ignored; no cap leaves the detected level.
    const Case cases[] = {
        {4, " V2 ", 2, "simd: procesor v4, použiteľné v2, verzia v2 (cache)\n"},
        {2, "v4", 2, "simd: procesor v2, použiteľné v2, verzia v2 (cache)\n"},
        {3, "x86-64", 1, "simd: procesor v3, použiteľné v1, verzia v1 (cache)\n"},
        {3, "turbo", 3, "simd: procesor v3, použiteľné v3, verzia v3 (cache)\n"},
        {1, std::nullopt, 1, "simd: procesor v1, použiteľné v1, verzia v1 (cache)\n"},
    };
    for (const Case& c : cases) {
        fs::remove(log);
        set_env("VOK_SIMD", c.cap);
        fake_level = c.detected;
        // A Loader keeps its level and its build once chosen, so each case needs a new one. The
        // cache is shared: the second case proves the v2 file the first one wrote.
        Loader fresh;
        fresh.table = table.rows;
        fresh.detect = detect_fake;
        ASSERT_TRUE(fresh.init("plug.vst3")) << c.line;
        EXPECT_EQ(loaded_probe(fresh)->level, c.loaded) << c.line;
        EXPECT_EQ(log_text(), c.line);
    }
}

// The value holds a readable v1 beside the invalid unit. A reader that merely dropped the bad part
// would cap at v1 and load level 1 instead of 4.
TEST_F(VariantLoader, ACapThatIsNotValidUnicodeIsIgnored) {
#if defined(_WIN32)
    SetEnvironmentVariableW(L"VOK_SIMD", L"\xd800v1");   // an unpaired surrogate
#else
    set_env("VOK_SIMD", "v1\xff");
#endif
    ASSERT_TRUE(loader.init("plug.vst3"));
    EXPECT_EQ(loaded_level(), 4);
    EXPECT_EQ(log_text(), "simd: procesor v4, použiteľné v4, verzia v4 (cache)\n");
}

TEST_F(VariantLoader, ACopyThatStillDoesNotProveFallsBackToTheNextBuild) {
    const std::string wrong(64, '0');
    // The row keeps a bare pointer, so wrong must outlive the loader's use of it, and its 64
    // characters fit the row's digest_length. The write succeeds but the second proof fails, which
    // gives the mismatch text. Rows v4 and v3 lie above the cap and are skipped without a word in
    // the log.
    table.rows[2].digest = wrong.c_str();   // the v2 image no longer matches its digest
    loader.table = table.rows;
    set_env("VOK_SIMD", "2");
    ASSERT_TRUE(loader.init("plug.vst3"));
    EXPECT_EQ(loaded_level(), 1);
    EXPECT_EQ(log_text(),
              "simd: procesor v4, použiteľné v2, v2 zlyhala: cache: kópia v cache nesedí so SHA-256, verzia v1 (cache)\n");
}

TEST_F(VariantLoader, ABuildThatDoesNotLoadOrHasNoEntryFallsBack) {
    table.images[0].bytes = std::vector<uint8_t>(4096, 0x5a);   // not a library at all
    table.images[1].bytes = read_bytes(PROBE_NO_ENTRY);
    // With digests that match the new bytes both images pass the proof, so the failure comes from
    // loading them, not from the cache.
    for (size_t i = 0; i < 2; ++i)
        table.images[i].digest = loader::sha256_hex(table.images[i].bytes.data(), table.images[i].bytes.size());
    // Rows point into the digests and images just replaced, so they are rebuilt before the loader
    // gets them.
    table.rebuild_rows();
    loader.table = table.rows;
    ASSERT_TRUE(loader.init("plug.vst3"));
    EXPECT_EQ(loaded_level(), 2);
#if defined(_WIN32)
    // The system's error number may vary, but it must not be 0, which would mean the code was lost
    // before it was reported.
    const std::regex line("simd: procesor v4, použiteľné v4, v4 zlyhala: LoadLibrary: chyba [1-9][0-9]*, "
                          "v3 zlyhala: verzia nemá clap_entry, verzia v2 \\(cache\\)\n");
#else
    const std::regex line("simd: procesor v4, použiteľné v4, v4 zlyhala: dlopen: chyba [^\n]+, "
                          "v3 zlyhala: verzia nemá clap_entry, verzia v2 \\(cache\\)\n");
#endif
    EXPECT_TRUE(std::regex_match(log_text(), line)) << log_text();
}

TEST_F(VariantLoader, ForwardsInitAndDeinitInPairsAndNothingBeforeALoad) {
    EXPECT_EQ(loader.get_factory(PROBE_FACTORY_ID), nullptr);
    loader.deinit();
    ASSERT_TRUE(loader.init("a"));
    ASSERT_TRUE(loader.init("b"));
    // The build counts this call, hence 3 inits below, but the loader counts only accepted ones.
    // Its count stays at 2, so two deinits are forwarded and the third is dropped.
    EXPECT_FALSE(loader.init(nullptr)) << "the build's own refusal is passed on";
    const ProbeInfo* probe = loaded_probe(loader);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->inits, 3);
    loader.deinit();
    loader.deinit();
    EXPECT_EQ(probe->deinits, 2);
    loader.deinit();
    EXPECT_EQ(probe->deinits, 2) << "a third deinit forwards nothing";
    EXPECT_EQ(loaded_probe(loader), probe) << "the build stays loaded";
    EXPECT_EQ(log_text(), "simd: procesor v4, použiteľné v4, verzia v4 (cache)\n") << "selected once";
}

TEST_F(VariantLoader, SeveralProcessesStartedAtOnceOnAnEmptyCacheAllLoadAProvenFile) {
    const std::vector<std::vector<std::string>> runs(6, {"4", "4"});
    EXPECT_EQ(run_children(runs), std::vector<int>(6, 0));
    EXPECT_EQ(read_bytes(cache_file(0)), table.images[0].bytes);
    EXPECT_EQ(cache_listing(), std::vector<fs::path>{cache_file(0).filename()});
    // Six whole lines also show that the processes' appends do not cut into one another.
    std::istringstream lines(log_text());
    int n = 0;
    for (std::string l; std::getline(lines, l); ++n) EXPECT_EQ(l, "simd: procesor v4, použiteľné v4, verzia v4 (cache)");
    EXPECT_EQ(n, 6);
}

#if defined(_WIN32)
// A cache file held shut for a moment (a virus scanner reading a file just
// written, another process renaming its copy over it) is waited for: the best
// build still loads.
TEST_F(VariantLoader, ACacheFileHeldShutForAMomentIsWaitedFor) {
    fs::create_directories(cache);
    write_bytes(cache_file(0), table.images[0].bytes);
    // Share mode 0 keeps everyone else from opening the file until the handle is closed. Its bytes
    // are right, so it proves as soon as it can be read.
    const HANDLE held = CreateFileW(cache_file(0).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread release([held] {
        // The loader has to keep trying for longer than this, or it would fall back to v3.
        Sleep(100);
        CloseHandle(held);
    });
    const bool loaded = loader.init("plug.vst3");
    // Joined before the ASSERT, which returns from the test on failure: destroying a thread that
    // is still joinable ends the process.
    release.join();
    ASSERT_TRUE(loaded) << log_text();
    EXPECT_EQ(loaded_level(), 4);
    EXPECT_EQ(log_text(), "simd: procesor v4, použiteľné v4, verzia v4 (cache)\n");
}
#endif

TEST_F(VariantLoader, BadFoldersAndLogPathsNeverCrashOrLoadUnprovenBytes) {
    // The cache folder is a file: every attempt fails.
    write_bytes(cache, {'x'});
    EXPECT_FALSE(loader.init("plug.vst3"));
    const std::string text = log_text();
    EXPECT_TRUE(text.starts_with("simd: procesor v4, použiteľné v4, v4 zlyhala: cache: ")) << text;
    EXPECT_TRUE(text.ends_with(", ŽIADNA verzia\n")) << text;

    // A log path that cannot be opened is ignored.
    fs::remove(cache);
    // A folder cannot be opened as a log file. The same loader can be used again, since its failed
    // init loaded nothing.
    set_env("VOK_SIMD_LOG", scratch.path.string());
    EXPECT_TRUE(loader.init("plug.vst3"));
    EXPECT_EQ(loaded_level(), 4);
}

#if !defined(_WIN32)
TEST_F(VariantLoader, PipesByTheCacheFilesOrTheLogsNameDoNotHangTheHost) {
    fs::create_directories(cache);
    // Opening a pipe the plain way blocks until someone opens its other end, so a careless read or
    // append would hang init here.
    ASSERT_EQ(::mkfifo(cache_file(0).c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
    // The log is not compared in this test: log_text() would itself block on the pipe.
    ASSERT_TRUE(loader.init("plug.vst3"));
    EXPECT_EQ(loaded_level(), 4) << "the pipe is replaced like any foreign file";
}
#endif

}  // namespace
}  // namespace solka::loader::test
