#pragma once
// What the compiler works out of the compressor's two component lists: the
// elimination plans, the devices in port order and the excitations. One
// object each for the whole program, so the circuits' sparse kernels and the
// compiled steps of every feature level read the same plan.

#include "compressor/compressor_circuits.h"
#include "compressor/fast/device_set.h"
#include "compressor/fast/sparse_plan.h"

namespace solka {

inline constexpr SparsePlan AUDIO_PLAN =
    plan_sparse(AUDIO_COMPONENTS.data(), AUDIO_COMPONENTS.size(), AUDIO_NODES, 1u << AUDIO_PHOTOCELL);
inline constexpr SparsePlan SIDE_PLAN = plan_sparse(SIDE_COMPONENTS.data(), SIDE_COMPONENTS.size(), SIDE_NODES, 0);
inline constexpr TubeDeviceSet AUDIO_DEVICES =
    tube_device_set(AUDIO_COMPONENTS.data(), AUDIO_COMPONENTS.size(), 1u << AUDIO_PHOTOCELL);
inline constexpr TubeDeviceSet SIDE_DEVICES = tube_device_set(SIDE_COMPONENTS.data(), SIDE_COMPONENTS.size(), 0);
inline constexpr TubeExcitationSet AUDIO_EXCITATIONS =
    tube_excitation_set(AUDIO_COMPONENTS.data(), AUDIO_COMPONENTS.size(), AUDIO_PLAN);
inline constexpr TubeExcitationSet SIDE_EXCITATIONS =
    tube_excitation_set(SIDE_COMPONENTS.data(), SIDE_COMPONENTS.size(), SIDE_PLAN);

}  // namespace solka
