// solka-test-signal OUT.wav: a short stereo programme for trying SOLKA by ear
// and for the main job: a sung-like tone with vibrato and phrasing, then drum
// hits, at 48 kHz. Deterministic, so two runs give the same file.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>

#include "render.h"

int main(int argc, char** argv) {
    using namespace solka::render;
    const char* usage =
        "usage: solka-test-signal OUT.wav\n"
        "Writes a six-second stereo test programme at 48 kHz (a voice-like tone, then drums),\n"
        "the same every run, for trying SOLKA by ear and for the main job.\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc != 2 || argv[1][0] == '-') {
        std::fputs(usage, stderr);
        return 2;
    }
    constexpr double rate = 48000.0;
    constexpr double two_pi = 2.0 * std::numbers::pi;
    const size_t frames = static_cast<size_t>(6.0 * rate);
    AudioFile file;
    file.rate = rate;
    file.channels.assign(2, std::vector<float>(frames, 0.0f));
    std::mt19937 noise_gen(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    double phase = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        double l = 0.0, r = 0.0;
        if (t < 3.0) {
            // Three phrases of a voice-like tone: harmonics, vibrato, soft attack and release.
            const double phrase = std::fmod(t, 1.0);
            const double env = std::min(1.0, phrase / 0.08) * std::min(1.0, (0.9 - phrase) / 0.1);
            const double f0 = 196.0 * std::pow(2.0, std::floor(t) * 4.0 / 12.0) *
                              (1.0 + 0.006 * std::sin(two_pi * 5.5 * t));
            phase += two_pi * f0 / rate;
            double v = 0.0;
            for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / (h * h * 0.6 + 0.4);
            v *= env > 0.0 ? env * (0.35 + 0.25 * std::floor(t)) : 0.0;
            l = v;
            r = 0.9 * v;
        } else {
            // Kick and snare pattern, eighth notes at 120 BPM.
            const double beat = std::fmod(t - 3.0, 0.25);
            const int step = static_cast<int>((t - 3.0) / 0.25) % 4;
            if (step == 0 || step == 2) {
                const double f = 50.0 + 120.0 * std::exp(-beat * 40.0);
                l = r = 0.9 * std::exp(-beat * 12.0) * std::sin(two_pi * f * beat);
            } else {
                const double s = 0.6 * std::exp(-beat * 25.0) *
                                 (0.6 * noise(noise_gen) + 0.4 * std::sin(two_pi * 190.0 * beat));
                l = s;
                r = 0.8 * s;
            }
        }
        file.channels[0][i] = static_cast<float>(l);
        file.channels[1][i] = static_cast<float>(r);
    }
    auto status = write_audio(argv[1], file);
    if (!status) {
        std::fprintf(stderr, "solka-test-signal: %s\n", status.error().c_str());
        return 1;
    }
    return 0;
}
