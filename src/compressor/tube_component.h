#pragma once
// Components of the tube circuit solver: a tagged record per element between
// numbered nodes (node 0 is ground). The factories are constexpr so that the
// fixed circuits can be planned while the program is compiled.

#include <cstdint>

namespace solka {

enum class TubeKind : uint8_t {
    resistor,
    variable_resistor,
    source,
    variable_source,
    capacitor,
    variable_capacitor,
    current_sink,
    triode,
    vacuum_diode,
    exp_diode,
};

// Most device ports (triode plates and grids, diodes, resistors that change
// every sample) and triodes a circuit's compiled forms take (fast/).
inline constexpr uint32_t TUBE_MAX_PORTS = 16;
inline constexpr uint32_t TUBE_MAX_TRIODES = 8;

// Koren triode constants.
struct TriodeModel {
    double mu, ex, kg1, kp, kvb;
};

// A tagged record; which fields count depends on `kind` (see the factories).
struct TubeComponent {
    TubeKind kind = TubeKind::resistor;
    uint32_t a = 0, b = 0, c = 0;  // nodes: two-terminal a, b; triode plate a, grid b, cathode c
    uint32_t k = 0;                // var_r / var_c index; for sources 0 = constant V, 1 = input u
    uint32_t j = 0;                // var_r index of a variable source's resistance
    double value = 0.0;            // R, C, I or V
    double r = 0.0;                // series resistance of a source
    TriodeModel triode{};
    double i_s = 0.0, v_knee = 0.0, v_slope = 0.0;  // exponential diode

    static constexpr TubeComponent resistor(uint32_t a, uint32_t b, double ohms) {
        TubeComponent e;
        e.kind = TubeKind::resistor;
        e.a = a;
        e.b = b;
        e.value = ohms;
        return e;
    }
    static constexpr TubeComponent variable_resistor(uint32_t a, uint32_t b, uint32_t k) {
        TubeComponent e;
        e.kind = TubeKind::variable_resistor;
        e.a = a;
        e.b = b;
        e.k = k;
        return e;
    }
    // Voltage source to ground behind r at node a; k = 0: constant volts, k = 1: the input.
    static constexpr TubeComponent source(uint32_t a, double r, uint32_t k, double volts) {
        TubeComponent e;
        e.kind = TubeKind::source;
        e.a = a;
        e.r = r;
        e.k = k;
        e.value = volts;
        return e;
    }
    static constexpr TubeComponent variable_source(uint32_t a, uint32_t j, uint32_t k) {
        TubeComponent e;
        e.kind = TubeKind::variable_source;
        e.a = a;
        e.j = j;
        e.k = k;
        return e;
    }
    static constexpr TubeComponent capacitor(uint32_t a, uint32_t b, double farads) {
        TubeComponent e;
        e.kind = TubeKind::capacitor;
        e.a = a;
        e.b = b;
        e.value = farads;
        return e;
    }
    static constexpr TubeComponent variable_capacitor(uint32_t a, uint32_t b, uint32_t k) {
        TubeComponent e;
        e.kind = TubeKind::variable_capacitor;
        e.a = a;
        e.b = b;
        e.k = k;
        return e;
    }
    // Constant current drawn from a and returned into b.
    static constexpr TubeComponent current_sink(uint32_t a, uint32_t b, double amps) {
        TubeComponent e;
        e.kind = TubeKind::current_sink;
        e.a = a;
        e.b = b;
        e.value = amps;
        return e;
    }
    static constexpr TubeComponent make_triode(uint32_t p, uint32_t g, uint32_t k, TriodeModel m) {
        TubeComponent e;
        e.kind = TubeKind::triode;
        e.a = p;
        e.b = g;
        e.c = k;
        e.triode = m;
        return e;
    }
    static constexpr TubeComponent vacuum_diode(uint32_t a, uint32_t b) {
        TubeComponent e;
        e.kind = TubeKind::vacuum_diode;
        e.a = a;
        e.b = b;
        return e;
    }
    static constexpr TubeComponent exp_diode(uint32_t a, uint32_t b, double i_s, double v_knee, double v_slope) {
        TubeComponent e;
        e.kind = TubeKind::exp_diode;
        e.a = a;
        e.b = b;
        e.i_s = i_s;
        e.v_knee = v_knee;
        e.v_slope = v_slope;
        return e;
    }
};

}  // namespace solka
