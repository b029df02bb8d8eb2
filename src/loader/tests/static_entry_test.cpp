/*
 * Takes static_entry() through one host session: version, get_factory before init, init, the
 * plug-in factory, deinit. The log file then tells which build was chosen, as the entry's own
 * calls do not show it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "clap/plugin-factory.h"
#include "loader/cpu_level.h"
#include "loader/loader_entry.h"
#include "loader_fixture.h"

namespace solka::loader::test {
namespace {

TEST(StaticEntry, LoadsTheBestCarriedBuildAndHandsOnItsFactory) {
    ScratchFolder scratch;
    // An inherited cap could lower the usable level, while the log line below expects it to equal
    // the detected one. It has to go before init, which reads it.
    set_env("VOK_SIMD", std::nullopt);
    set_env("VOK_SIMD_CACHE", (scratch.path / "cache").string());
    set_env("VOK_SIMD_LOG", (scratch.path / "simd.log").string());

    const clap_plugin_entry_t& entry = static_entry();
    EXPECT_EQ(entry.clap_version.major, 1u);
    EXPECT_EQ(entry.clap_version.minor, 2u);
    EXPECT_EQ(entry.clap_version.revision, 2u);
    EXPECT_EQ(entry.get_factory(CLAP_PLUGIN_FACTORY_ID), nullptr) << "nothing before init";

    ASSERT_TRUE(entry.init("SOLKA.vst3"));
    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
    ASSERT_NE(factory, nullptr);
    ASSERT_EQ(factory->get_plugin_count(factory), 1u);
    EXPECT_STREQ(factory->get_plugin_descriptor(factory, 0)->name, "SOLKA");
    entry.deinit();

    const std::string detected(level_name(detect_level_here()));
#if defined(SOLKA_LEVEL_BUILDS)
    // With the level builds compiled in, the build for the detected level itself must load, not a
    // lower one.
    const std::string loaded = detected;
#else
    const std::string loaded = "v1";   // this configuration carries its own build alone
#endif
    std::ifstream in(scratch.path / "simd.log", std::ios::binary);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_EQ(log.str(), "simd: procesor " + detected + ", použiteľné " + detected + ", verzia " + loaded + " (cache)\n");
}

}  // namespace
}  // namespace solka::loader::test
