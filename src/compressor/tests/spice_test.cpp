// The two circuits against ngspice, with behavioural sources written from the
// same device equations. Skipped when ngspice is not installed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <unistd.h>

#include "compressor/compressor_circuits.h"
#include "compressor/opto_compressor.h"

namespace solka {
namespace {

namespace fs = std::filesystem;

bool have_ngspice() { return std::system("command -v ngspice > /dev/null 2>&1") == 0; }

// Copies the netlist into a fresh folder (replacing one `.param NAME=` line
// when asked), runs ngspice there and returns the folder.
fs::path run_netlist(const std::string& name, const std::string& param = "", double value = 0.0) {
    const fs::path dir = fs::temp_directory_path() / ("solka_spice_" + std::to_string(::getpid()) + "_" + name);
    fs::create_directories(dir);
    std::ifstream in(fs::path(SOLKA_TEST_DATA_DIR) / "spice" / name);
    std::ofstream out(dir / name);
    std::string line;
    while (std::getline(in, line)) {
        if (!param.empty() && line.rfind(".param " + param + "=", 0) == 0) {
            char buf[96];
            std::snprintf(buf, sizeof buf, ".param %s=%.17g", param.c_str(), value);
            line = buf;
        }
        out << line << "\n";
    }
    out.close();
    // ngspice's exit status is not a verdict here (it complains about the
    // missing .plot lines); the caller checks what it wrote.
    const std::string cmd = "cd '" + dir.string() + "' && ngspice -b " + name + " > ngspice.log 2>&1";
    [[maybe_unused]] const int status = std::system(cmd.c_str());
    return dir;
}

// "v(N) = value" lines of a `print` in the log.
std::map<int, double> printed_voltages(const fs::path& dir) {
    std::map<int, double> v;
    std::ifstream log(dir / "ngspice.log");
    std::string line;
    while (std::getline(log, line)) {
        int node = 0;
        double value = 0.0;
        if (std::sscanf(line.c_str(), "v(%d) = %lf", &node, &value) == 2) v[node] = value;
    }
    return v;
}

OptoCompressor default_compressor() {
    return OptoCompressor(48000.0, compressor_settings_from_knobs(2.0, 6.5, 5.0, 3.0, 0, true));
}

TEST(Spice, OperatingPointsAgreeOnEveryNode) {
    if (!have_ngspice()) GTEST_SKIP() << "ngspice not on PATH";
    OptoCompressor comp = default_compressor();
    TubeCircuit audio = comp.audio;
    audio.var_r[AUDIO_PHOTOCELL] = 85000.0;  // the netlist's fixed photocell
    ASSERT_TRUE(audio.operating_point());

    struct Case {
        const char* netlist;
        const TubeCircuit* circuit;
    };
    for (const Case& c : {Case{"audio_op.cir", &audio}, Case{"side_op.cir", &comp.side}}) {
        SCOPED_TRACE(c.netlist);
        const auto dir = run_netlist(c.netlist);
        const auto ref = printed_voltages(dir);
        ASSERT_EQ(ref.size(), c.circuit->unknowns());
        for (const auto& [node, volts] : ref)
            EXPECT_NEAR(c.circuit->v(static_cast<uint32_t>(node)), volts, 1e-6) << "node " << node;
        fs::remove_all(dir);
    }
}

TEST(Spice, AudioTransientAgreesWithinATenthOfAPercent) {
    if (!have_ngspice()) GTEST_SKIP() << "ngspice not on PATH";
    OptoCompressor comp = default_compressor();
    TubeCircuit audio = comp.audio;  // photocell held at the settled resistance
    const auto dir = run_netlist("audio_tran.cir", "rph", comp.resistance());

    // ngspice adds time points of its own between the samples; keep the samples.
    std::ifstream data(dir / "audio_tran.out");
    std::vector<double> ref;
    double t = 0.0, v = 0.0;
    while (data >> t >> v) {
        const double k = t * 48000.0;
        if (std::fabs(k - std::round(k)) < 1e-6 && std::round(k) == static_cast<double>(ref.size())) ref.push_back(v);
    }
    ASSERT_EQ(ref.size(), 961u);  // t = 0 ... 20 ms

    ASSERT_TRUE(audio.operating_point());
    double peak = 0.0, worst = 0.0;
    for (size_t k = 1; k < ref.size(); ++k) {
        audio.step(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(k) / 48000.0));
        peak = std::max(peak, std::fabs(ref[k]));
        worst = std::max(worst, std::fabs(audio.v(AUDIO_OUTPUT_NODE) - ref[k]));
    }
    EXPECT_GT(peak, 0.1);
    EXPECT_LT(worst, 1e-3 * peak) << "peak " << peak;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace solka
