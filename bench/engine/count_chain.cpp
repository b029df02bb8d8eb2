// Runs the whole chain (one thread, both channels stepped together, default
// settings) on a fixed number of 512-frame blocks of the chain benchmark's
// input, so that instruction counts repeat exactly, where the benchmark's own
// counters average over however many blocks it chose to run:
//   valgrind --tool=callgrind --toggle-collect='*run_blocks*' solka_count_chain FS OS BLOCKS
//   perf stat -e instructions:u,cycles:u solka_count_chain FS OS BLOCKS
// (the second minus the same with BLOCKS 0 is the blocks' share). Twenty
// blocks run first, outside the count, so the stages have settled. Prints the
// output sum (so the work cannot be optimised away).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "music.h"

namespace {

constexpr uint32_t BLOCK = 512;
constexpr int SETTLE_BLOCKS = 20;

// The measured loop; not inlined, so the counter can be switched on around it.
[[gnu::noinline]] double run_blocks(solka::Engine& engine, const std::vector<float> src[2], int blocks) {
    const size_t frames = src[0].size();
    std::vector<float> l(BLOCK), r(BLOCK);
    size_t at = 0;
    double sum = 0.0;
    for (int b = 0; b < blocks; ++b) {
        if (at + BLOCK > frames) at = 0;
        std::copy_n(src[0].begin() + static_cast<std::ptrdiff_t>(at), BLOCK, l.begin());
        std::copy_n(src[1].begin() + static_cast<std::ptrdiff_t>(at), BLOCK, r.begin());
        float* io[2] = {l.data(), r.data()};
        engine.process(io, 2, nullptr, 0, BLOCK);
        for (uint32_t j = 0; j < BLOCK; ++j) sum += static_cast<double>(l[j]) + static_cast<double>(r[j]);
        at += BLOCK;
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s FS OS BLOCKS\n", argv[0]);
        return 2;
    }
    const double fs = std::atof(argv[1]);
    const int os = std::atoi(argv[2]);
    const int blocks = std::atoi(argv[3]);
    auto params = std::make_shared<solka::PluginParams>();
    params->set(solka::param::os, os);
    solka::bench::NoBuilds poster;
    solka::Engine engine(params, solka::EngineOptions{&poster, false, true});
    engine.activate(fs, BLOCK, false);
    const size_t frames = static_cast<size_t>(fs) * 2;
    const std::vector<float> src[2] = {solka::bench::music(fs, frames, 0), solka::bench::music(fs, frames, 1)};
    run_blocks(engine, src, SETTLE_BLOCKS);
    const double sum = run_blocks(engine, src, blocks);
    std::printf("blocks %d sum %.17g\n", blocks, sum);
    return 0;
}
