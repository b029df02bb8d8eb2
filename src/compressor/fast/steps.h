#pragma once
// The compiled steps of the compressor's two circuits (lane_step.h), for one
// channel or two, built for the level the compiler targets and, where it
// targets baseline x86-64 on Linux, once more for x86-64-v3 and for
// x86-64-v4: AVX2 evaluates four devices a vector, AVX-512 eight, and the
// eliminations use the three-operand forms. Each process takes the best
// build its processor runs. The builds compute the same operations; where
// the level has FMA (v3, v4) the multiply-adds the code writes out as such
// (simd::vfma: the eliminations, substitutions, exp and log) are fused,
// each rounded once, which shortens the chain the iteration waits on. So
// the fused builds give each other's numbers bit for bit, and the baseline's
// within rounding (below 1e-9 of the peak, in a test): which one runs
// changes the cost, never the sound.

#include <cstdint>

#include "compressor/fast/simd.h"
#include "compressor/fast/sparse_plan.h"
#include "compressor/tube_circuit.h"

namespace solka {

// Two channels' linear parts interleaved lane by lane; refreshed when
// either channel's circuit has refactorised since (its `linear_epoch`).
struct TubeLaneCache {
    const TubeCircuit* circuit[2] = {nullptr, nullptr};
    uint64_t epoch[2] = {0, 0};
    simd::f64x2 base[SparsePlan::MAX_SLOTS + 1]{};
    simd::f64x2 inv[SparsePlan::MAX_VARS]{};
};

struct TubeSteps {
    using Step = void (*)(TubeCircuit* const c[], const double u[], TubeLaneCache* cache);
    int level = 1;       // the x86-64 feature level the steps need
    bool fused = false;  // multiply-adds rounded once (simd::FUSED)
    Step audio_one = nullptr, side_one = nullptr;    // one channel
    Step audio_pair = nullptr, side_pair = nullptr;  // two channels, one a lane
    // Both circuits of the same sample together, to the bit what the audio
    // step and then the side step give: their work overlaps in the processor.
    using JointStep = void (*)(TubeCircuit* const audio[], const double ua[], TubeLaneCache* audio_cache,
                               TubeCircuit* const side[], const double us[], TubeLaneCache* side_cache);
    JointStep joint_one = nullptr, joint_pair = nullptr;
};

// The steps for the best level this processor runs, chosen at the first
// call. Never allocates.
const TubeSteps& tube_steps();
// The steps built for x86-64 feature `level` (1 ... 4), or nullptr when
// they are not built into this program or the processor lacks the level.
// Never allocates.
const TubeSteps* tube_steps_at_level(int level);

// Each build's table; tube_steps chooses among them. The program's own is
// built for the level its compiler flags name (its `level`); the others
// only where SOLKA_STEPS_V3 and SOLKA_STEPS_V4 add them.
const TubeSteps& tube_steps_native();
const TubeSteps& tube_steps_x86_64_v3();
const TubeSteps& tube_steps_x86_64_v4();

}  // namespace solka
