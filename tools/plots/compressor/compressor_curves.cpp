// Tables behind the compressor plots, tab-separated on stdout.
//   solka-compressor-curves static   input level (dBV RMS of a 1 kHz sine) against
//                                    the settled output level for three THRESHOLD
//                                    and three RATIO settings
//   solka-compressor-curves release  gain reduction (dB) over time for a tone burst,
//                                    one column per photocell
// Both run the compressor at 48 kHz with the feedback side chain, as the chain does.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

#include "compressor/opto_compressor.h"

namespace {

using namespace solka;

constexpr double FS = 48000.0;

// Takes a sum of squares, hence 10 and not 20 times the logarithm. The floor of 1e-30 turns
// silence into -300 dB instead of minus infinity.
double rms_db(double sum_sq, size_t n) { return 10.0 * std::log10(std::max(sum_sq / double(n), 1e-30)); }

// Output RMS level (dBV) once a sine of `level_db` dBV RMS has settled.
double settled_output_db(const CompressorSettings& s, double level_db) {
    OptoCompressor comp(FS, s);
    // RMS to peak for a sine: 0 dBV gives an amplitude of 1.414.
    const double amp = std::sqrt(2.0) * std::pow(10.0, level_db / 20.0);
    // 38400 samples are run and only the last 4800 measured. At 48 samples per cycle that is
    // exactly 100 cycles, so no partial cycle biases the RMS.
    const size_t total = static_cast<size_t>(0.8 * FS), measure = static_cast<size_t>(0.1 * FS);
    double sum = 0.0;
    for (size_t i = 0; i < total; ++i) {
        const double u = amp * std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / FS);
        const double y = comp.process(u, comp.side_drive(u, SideDriveMode::feedback));
        if (i >= total - measure) sum += y * y;
    }
    return rms_db(sum, measure);
}

int static_curves() {
    struct Curve {
        const char* name;
        double thr, ratio;
    };
    const Curve curves[] = {{"thr 2.5, ratio 6.5", 2.5, 6.5}, {"thr 5, ratio 6.5", 5.0, 6.5},
                            {"thr 7.5, ratio 6.5", 7.5, 6.5}, {"thr 5, ratio 2", 5.0, 2.0},
                            {"thr 5, ratio 10", 5.0, 10.0}};
    std::vector<double> levels;
    // Steps of 4 are exact in floating point, so the loop reaches 20 and yields 16 levels.
    for (double l = -40.0; l <= 20.0; l += 4.0) levels.push_back(l);
    const size_t nc = std::size(curves);
    // One row per level, one column per curve. It has its full size before the threads start, and
    // each thread writes only its own column, so no lock is needed.
    std::vector<double> out(levels.size() * nc);
    std::vector<std::thread> workers;
    for (size_t c = 0; c < nc; ++c)
        workers.emplace_back([&, c] {
            // The ratio is passed before the threshold, the reverse of their order in Curve.
            const CompressorSettings s = compressor_settings_from_knobs(2.0, curves[c].ratio, curves[c].thr, 3.0, 0, true);
            for (size_t i = 0; i < levels.size(); ++i) out[i * nc + c] = settled_output_db(s, levels[i]);
        });
    for (auto& w : workers) w.join();
    std::printf("\"input dBV\"");
    for (const Curve& c : curves) std::printf("\t\"%s\"", c.name);
    std::printf("\n");
    for (size_t i = 0; i < levels.size(); ++i) {
        std::printf("%.1f", levels[i]);
        for (size_t c = 0; c < nc; ++c) std::printf("\t%.3f", out[i * nc + c]);
        std::printf("\n");
    }
    return 0;
}

int release_curves() {
    const double on = 0.1, off = 0.6, seconds = 3.0;
    // 144000 samples in all, with every 48th recorded: one point per millisecond, 3000 per cell.
    const size_t total = static_cast<size_t>(seconds * FS), every = static_cast<size_t>(FS / 1000.0);
    // The outer vector is never resized while the threads run; each appends only to its own cell's
    // list.
    std::vector<std::vector<double>> gr(OPTO_CELL_COUNT);
    std::vector<std::thread> workers;
    for (int cell = 0; cell < OPTO_CELL_COUNT; ++cell)
        workers.emplace_back([&, cell] {
            OptoCompressor comp(FS, compressor_settings_from_knobs(2.0, 6.5, 5.0, 3.0, cell, true));
            for (size_t i = 0; i < total; ++i) {
                const double t = double(i) / FS;
                // A 1 kHz tone with a peak of 4.0 from 0.1 s to 0.6 s, then silence, in which the
                // release shows.
                const double u = (t >= on && t < off) ? 4.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * t) : 0.0;
                comp.process(u, comp.side_drive(u, SideDriveMode::feedback));
                // Transmission to decibels of reduction: 1.0 gives 0 dB, 0.5 gives about 6.02 dB.
                if (i % every == 0) gr[cell].push_back(-20.0 * std::log10(comp.relative_transmission()));
            }
        });
    for (auto& w : workers) w.join();
    std::printf("\"time s\"");
    for (int cell = 0; cell < OPTO_CELL_COUNT; ++cell) std::printf("\t\"%s\"", OPTO_CELL_NAMES[cell]);
    std::printf("\n");
    // The first list's length serves for all, as each thread runs the same number of samples.
    for (size_t k = 0; k < gr[0].size(); ++k) {
        std::printf("%.3f", double(k * every) / FS);
        for (int cell = 0; cell < OPTO_CELL_COUNT; ++cell) std::printf("\t%.4f", gr[cell][k]);
        std::printf("\n");
    }
    return 0;
}

}  // namespace

// Exactly one known word is accepted; anything else prints the usage and exits with 2.
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "static") == 0) return static_curves();
    if (argc == 2 && std::strcmp(argv[1], "release") == 0) return release_curves();
    std::fprintf(stderr, "usage: solka-compressor-curves static|release\n");
    return 2;
}
