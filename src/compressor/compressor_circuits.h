#pragma once
// The compressor's two fixed circuits as component lists.

#include <array>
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

// The lists are constexpr so that their elimination plans are computed and
// compiled with the program (fast/kernel.h).
namespace circuit_lists {
using C = TubeComponent;

// Two-stage triode amplifier with the photocell attenuator at its input.
inline constexpr std::array<TubeComponent, 26> AUDIO_COMPONENTS = {{
    C::variable_source(1, 0, 1),            // input behind the cell's series resistor
    C::resistor(1, 0, 1e6),
    C::variable_resistor(1, 2, 1),          // photocell
    C::make_triode(3, 1, 4, TUBE_A),
    C::resistor(4, 0, 1300),
    C::capacitor(4, 0, 20e-6),
    C::resistor(5, 3, 22e3),
    C::make_triode(5, 3, 6, TUBE_B),
    C::resistor(6, 0, 10e3),
    C::capacitor(6, 2, 10e-6),
    C::resistor(2, 7, 10e3),
    C::resistor(7, 0, 1e6),
    C::resistor(7, 8, 10e3),
    C::variable_resistor(8, 9, 2),          // GAIN pot
    C::make_triode(10, 7, 11, TUBE_A),
    C::resistor(11, 0, 1300),
    C::capacitor(11, 0, 20e-6),
    C::resistor(12, 10, 22e3),
    C::make_triode(12, 10, 13, TUBE_B),
    C::resistor(13, 0, 10e3),
    C::capacitor(13, 9, 10e-6),
    C::resistor(9, 0, 100e3),
    C::source(5, 1000, 0, 400),
    C::capacitor(5, 0, 10e-6),
    C::source(12, 1000, 0, 400),
    C::capacitor(12, 0, 10e-6),
}};

// Rectifier, timing network and LED driver.
inline constexpr std::array<TubeComponent, 32> SIDE_COMPONENTS = {{
    C::exp_diode(1, 0, 0.001, 1.4638, 0.0309),     // LED
    C::source(2, 68e3, 1, 0.0),                    // side-chain drive
    C::resistor(2, 0, 1e6),
    C::resistor(2, 3, 1e6),
    C::variable_resistor(3, 4, 0),                 // RATIO pot
    C::capacitor(4, 5, 47e-9),
    C::resistor(2, 6, 470),
    C::make_triode(5, 6, 7, TUBE_C),
    C::resistor(7, 0, 1500),
    C::resistor(8, 5, 100e3),
    C::variable_capacitor(5, 9, 1),                // coupling capacitor
    C::variable_resistor(9, 10, 1),                // coupling resistor
    C::variable_resistor(11, 10, 2),               // THRESHOLD pot, upper part
    C::variable_resistor(10, 0, 3),                // THRESHOLD pot, lower part
    C::vacuum_diode(9, 12),                        // rectifier
    C::variable_resistor(12, 11, 7),               // RELEASE resistor
    C::make_triode(8, 12, 13, TUBE_A),             // cathode follower
    C::variable_resistor(13, 14, 4),               // drive_series
    C::variable_resistor(14, 1, 5),                // drive_led
    C::variable_resistor(14, 0, 6),                // drive_shunt
    C::vacuum_diode(9, 15),                        // second rectifier
    C::resistor(15, 11, 220e3),
    C::capacitor(15, 16, 47e-9),
    C::resistor(16, 17, 2.2e6),
    C::resistor(17, 0, 2.2e6),
    C::source(8, 5000, 0, 400),
    C::capacitor(8, 0, 10e-6),
    C::current_sink(8, 0, 4.837e-3),
    C::resistor(8, 11, 180e3),
    C::exp_diode(11, 0, 0.0018466666666666666, 10.0, 0.1),  // 10 V reference
    C::capacitor(11, 0, 20e-6),
    C::variable_capacitor(12, 11, 0),              // timing capacitor
}};

}  // namespace circuit_lists
using circuit_lists::AUDIO_COMPONENTS;
using circuit_lists::SIDE_COMPONENTS;

// The same lists as vectors, as TubeCircuit::compile takes them. Allocates.
std::vector<TubeComponent> audio_components();
std::vector<TubeComponent> side_components();

}  // namespace solka
