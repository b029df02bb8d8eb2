#pragma once
// The body of one build's step table: included once per feature level, by
// tube_steps.cpp and tube_steps_v3.cpp, which name the table and the level.

#include "compressor/compressor_plans.h"
#include "compressor/tube_lanes.h"
#include "compressor/tube_steps.h"

namespace solka {

const TubeSteps& SOLKA_STEPS_TABLE() {
    static constexpr TubeSteps steps{
        SOLKA_STEPS_LEVEL,
        &step_tube_lanes<AUDIO_PLAN, AUDIO_DEVICES, AUDIO_EXCITATIONS, 1>,
        &step_tube_lanes<SIDE_PLAN, SIDE_DEVICES, SIDE_EXCITATIONS, 1>,
        &step_tube_lanes<AUDIO_PLAN, AUDIO_DEVICES, AUDIO_EXCITATIONS, 2>,
        &step_tube_lanes<SIDE_PLAN, SIDE_DEVICES, SIDE_EXCITATIONS, 2>,
    };
    return steps;
}

}  // namespace solka
