// Runs PreampStage::process on a fixed number of samples so that an
// instruction counter (valgrind --tool=callgrind) gives repeatable figures:
//   valgrind --tool=callgrind --toggle-collect='*run_samples*' solka_count_preamp CAPSULE FEED SAMPLES [two|pair]
// "two" runs two stages (the second on the tone at 0.8 and shifted) one after
// the other, "pair" the same two through process_pair. Prints the output sum (so the work cannot be optimised away) and the
// failure count.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string_view>
#include <vector>

#include "preamp/preamp_stage.h"

namespace {

constexpr float INTERNAL_RATE = 96000.0f;

// The measured loop; not inlined, so the counter can be switched on around it.
[[gnu::noinline]] double run_samples(solka::PreampStage& stage, const std::vector<float>& in, size_t samples) {
    double sum = 0.0;
    for (size_t i = 0; i < samples; ++i) sum += stage.process(in[i % in.size()]);
    return sum;
}

[[gnu::noinline]] double run_samples_two(solka::PreampStage& a, solka::PreampStage& b, const std::vector<float>& in,
                                         size_t samples, bool paired) {
    double sum = 0.0;
    for (size_t i = 0; i < samples; ++i) {
        const float u[2] = {in[i % in.size()], 0.8f * in[(i + in.size() / 7) % in.size()]};
        float y[2];
        if (paired) {
            solka::PreampStage::process_pair(a, b, u, y);
        } else {
            y[0] = a.process(u[0]);
            y[1] = b.process(u[1]);
        }
        sum += y[0] + y[1];
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CAPSULE FEED SAMPLES\n", argv[0]);
        return 2;
    }
    solka::PreampSettings s;
    s.capsule = static_cast<uint8_t>(std::atoi(argv[1]));
    s.feed = static_cast<uint8_t>(std::atoi(argv[2]));
    const size_t samples = static_cast<size_t>(std::atol(argv[3]));
    auto stage = std::make_unique<solka::PreampStage>(48000.0f, s);
    stage->set_rate(INTERNAL_RATE);
    // The benchmark's signal: a 1 kHz tone at -6 dBFS.
    std::vector<float> in(96000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / INTERNAL_RATE));
    if (argc > 4) {
        auto other = std::make_unique<solka::PreampStage>(48000.0f, s);
        other->set_rate(INTERNAL_RATE);
        const bool paired = std::string_view(argv[4]) == "pair";
        const double sum = run_samples_two(*stage, *other, in, samples, paired);
        std::printf("samples %zu sum %.17g fail_total %u %u pair_exits %u %u\n", samples, sum, stage->fail_total,
                    other->fail_total, stage->pair_exits, other->pair_exits);
        return 0;
    }
    const double sum = run_samples(*stage, in, samples);
    std::printf("samples %zu sum %.17g fail_total %u\n", samples, sum, stage->fail_total);
    return 0;
}
