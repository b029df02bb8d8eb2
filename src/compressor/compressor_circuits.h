#pragma once
// The compressor's two fixed circuits as component lists.

#include <vector>

#include "compressor/tube_circuit.h"

namespace solka {

inline constexpr uint32_t AUDIO_NODES = 14;
inline constexpr uint32_t SIDE_NODES = 18;
inline constexpr uint32_t AUDIO_INPUT_R = 0;   // var_r: series resistor of the attenuator
inline constexpr uint32_t AUDIO_PHOTOCELL = 1; // var_r: the photocell
inline constexpr uint32_t AUDIO_GAIN_POT = 2;  // var_r: GAIN pot
inline constexpr uint32_t AUDIO_OUTPUT_NODE = 9;
inline constexpr uint32_t SIDE_LED_NODE = 1;

inline constexpr TriodeModel TUBE_A{22.12, 1.348, 697.9, 123.4, 1850};
inline constexpr TriodeModel TUBE_B{17.4539, 1.4698, 380.4583, 101.0653, 3914.6538};
inline constexpr TriodeModel TUBE_C{78.2919, 0.9665, 552.4763, 882.265, 7269.9345};

// Two-stage triode amplifier with the photocell attenuator at its input. Allocates.
std::vector<TubeComponent> audio_components();
// Rectifier, timing network and LED driver. Allocates.
std::vector<TubeComponent> side_components();

}  // namespace solka
