#pragma once
// Signals shared by the compressor tests and benchmark.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace solka::test {

// Something like music at the compressor input: a few notes of a chord with
// plucked envelopes, a bass line and a little noise, peaks near `peak_v` volts.
inline std::vector<double> music_like(double fs, double seconds, double peak_v) {
    const size_t n = static_cast<size_t>(fs * seconds);
    std::vector<double> out(n);
    uint32_t seed = 12345;
    const double notes[] = {220.0, 277.18, 329.63, 440.0, 554.37};
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / fs;
        const int beat = static_cast<int>(t * 4.0);
        const double since = t - beat / 4.0;
        const double pluck = std::exp(-since * 6.0);
        const double loud = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 0.3 * t);
        double s = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double f = notes[(beat + 2 * k) % 5];
            s += std::sin(2 * std::numbers::pi * f * t) * (0.6 + 0.4 * std::sin(7.0 * k + t));
        }
        s = s / 3.0 * pluck * (0.3 + 0.7 * loud);
        s += 0.4 * std::sin(2 * std::numbers::pi * 55.0 * (1 + beat % 3) * t) * pluck;
        seed = seed * 1664525u + 1013904223u;
        s += 0.02 * ((seed >> 8) / double(1u << 24) - 0.5);
        out[i] = peak_v * s;
    }
    return out;
}

// A tone burst: `level_v` peak for [on, off) seconds, silence elsewhere.
inline double burst(double fs, size_t i, double freq, double level_v, double on, double off) {
    const double t = static_cast<double>(i) / fs;
    return (t >= on && t < off) ? level_v * std::sin(2 * std::numbers::pi * freq * t) : 0.0;
}

}  // namespace solka::test
