#pragma once
// The body of one build's step table: included once per feature level, by
// steps.cpp and steps_v3.cpp, which name the table and the level.

#include "compressor/fast/circuit_plans.h"
#include "compressor/fast/lane_step.h"
#include "compressor/fast/steps.h"

namespace solka {

const TubeSteps& SOLKA_STEPS_TABLE() {
    static constexpr TubeSteps steps{
        SOLKA_STEPS_LEVEL,
        simd::FUSED,
        &step_tube_lanes<AUDIO_PLAN, AUDIO_DEVICES, AUDIO_EXCITATIONS, 1>,
        &step_tube_lanes<SIDE_PLAN, SIDE_DEVICES, SIDE_EXCITATIONS, 1>,
        &step_tube_lanes<AUDIO_PLAN, AUDIO_DEVICES, AUDIO_EXCITATIONS, 2>,
        &step_tube_lanes<SIDE_PLAN, SIDE_DEVICES, SIDE_EXCITATIONS, 2>,
        &step_tube_lanes_joint<AUDIO_PLAN, AUDIO_DEVICES, AUDIO_EXCITATIONS, SIDE_PLAN, SIDE_DEVICES,
                               SIDE_EXCITATIONS, 1>,
        &step_tube_lanes_joint<AUDIO_PLAN, AUDIO_DEVICES, AUDIO_EXCITATIONS, SIDE_PLAN, SIDE_DEVICES,
                               SIDE_EXCITATIONS, 2>,
    };
    return steps;
}

}  // namespace solka
