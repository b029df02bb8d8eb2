#pragma once
// What a compiled step needs to know of a fixed circuit's component list
// beyond its elimination plan: the nonlinear devices with their constants in
// the solver's port order, and the excitations (sources, sinks, capacitor
// histories). constexpr, found while the program is compiled.

#include <array>
#include <cstddef>
#include <cstdint>

#include "compressor/fast/sparse_plan.h"
#include "compressor/tube_component.h"

namespace solka {

// The nonlinear devices of a fixed circuit in the solver's port order.
struct TubeDeviceSet {
    uint16_t triodes = 0, vacuum_diodes = 0, exp_diodes = 0, fixed = 0;
    std::array<TriodeModel, SparsePlan::MAX_TRIODES> triode{};
    std::array<double, SparsePlan::MAX_PORTS> i_s{}, v_knee{}, v_slope{};
    std::array<uint32_t, SparsePlan::MAX_PORTS> fixed_k{};  // var_r index of each fixed resistor
};

constexpr TubeDeviceSet tube_device_set(const TubeComponent* list, size_t count, uint8_t fixed_mask) {
    TubeDeviceSet d{};
    for (size_t i = 0; i < count; ++i) {
        const TubeComponent& e = list[i];
        if (e.kind == TubeKind::triode && d.triodes < SparsePlan::MAX_TRIODES)
            d.triode[d.triodes++] = e.triode;
        if (e.kind == TubeKind::vacuum_diode) ++d.vacuum_diodes;
        if (e.kind == TubeKind::exp_diode && d.exp_diodes < SparsePlan::MAX_PORTS) {
            d.i_s[d.exp_diodes] = e.i_s;
            d.v_knee[d.exp_diodes] = e.v_knee;
            d.v_slope[d.exp_diodes] = e.v_slope;
            ++d.exp_diodes;
        }
        if (e.kind == TubeKind::variable_resistor && e.k < 8 && ((fixed_mask >> e.k) & 1u) != 0 &&
            d.fixed < SparsePlan::MAX_PORTS)
            d.fixed_k[d.fixed++] = e.k;
    }
    return d;
}

// The excitations of a fixed circuit (sources, sinks, capacitor histories)
// in list order, with their nodes as variable positions.
struct TubeExcitationSet {
    enum Kind : uint8_t { constant_source, input_source, sink, capacitor };
    struct Excitation {
        Kind kind = constant_source;
        uint16_t a = 0, b = 0;  // current into a, out of b
        bool variable = false;  // R is var_r[k], or C is var_c[k]
        uint32_t k = 0;
        double value = 0.0;  // V of a constant source, I of a sink, C of a capacitor
        double r = 0.0;      // R of a source
    };
    uint16_t count = 0, capacitors = 0;
    std::array<Excitation, 32> excitation{};
};

constexpr TubeExcitationSet tube_excitation_set(const TubeComponent* list, size_t count,
                                                const SparsePlan& p) {
    TubeExcitationSet x{};
    const uint16_t ground = p.vars;
    for (size_t i = 0; i < count && x.count < x.excitation.size(); ++i) {
        const TubeComponent& e = list[i];
        TubeExcitationSet::Excitation q{};
        switch (e.kind) {
            case TubeKind::source:
            case TubeKind::variable_source:
                q.kind = e.k == 0 ? TubeExcitationSet::constant_source : TubeExcitationSet::input_source;
                q.a = p.node_map[e.a];
                q.b = ground;
                q.variable = e.kind == TubeKind::variable_source;
                q.k = e.j;
                q.value = e.value;
                q.r = e.r;
                break;
            case TubeKind::current_sink:
                q.kind = TubeExcitationSet::sink;
                q.a = p.node_map[e.b];
                q.b = p.node_map[e.a];
                q.value = e.value;
                break;
            case TubeKind::capacitor:
            case TubeKind::variable_capacitor:
                q.kind = TubeExcitationSet::capacitor;
                q.a = p.node_map[e.a];
                q.b = p.node_map[e.b];
                q.variable = e.kind == TubeKind::variable_capacitor;
                q.k = e.k;
                q.value = e.value;
                ++x.capacitors;
                break;
            default:
                continue;
        }
        x.excitation[x.count++] = q;
    }
    return x;
}

}  // namespace solka
