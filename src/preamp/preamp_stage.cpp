#include "preamp/preamp_stage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

#include "circuit/fast/fast_transistor.h"
#include "circuit/fast/solve_with.h"
#include "preamp/supply.h"

namespace solka {

namespace {

constexpr size_t ELEMENT_COUNT = 17;
constexpr double TRANSISTOR_IS = 3.5e-14;  // A
constexpr double TRANSISTOR_BETA_F = 300.0;
constexpr double TRANSISTOR_BETA_R = 5.0;
constexpr double SUPPLY_FILTER_C = 1e-4;   // F
constexpr double COUPLING_C = 1e-6;        // F
constexpr double RAIL_C = 1e-6;            // F
constexpr double SETTLE_STEP = 0.005;      // s
constexpr int SETTLE_STEPS = 250;
constexpr unsigned NEWTON_ITERATIONS = 60;
constexpr int MAX_DEPTH = 4;               // halving down to 1/16 of a sample
constexpr uint32_t FAILURES_BEFORE_RESETTLE = 15;

// NaN reads as 0.
double clamp01(double v) { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; }

// The transistor circuit, one line per component. Capacitors are
// backward-Euler companions: C/h in parallel with (C/h) * last voltage.
std::array<Element, ELEMENT_COUNT> circuit_elements(const PreampStage& s, const PreampDrive& drive, double h) {
    using E = Element;
    const SupplySpec& supply = supply_spec(s.feed);
    const double g_filter = SUPPLY_FILTER_C / h, g_couple = COUPLING_C / h, g_rail = RAIL_C / h;
    const double r_load = std::max(4700.0 * clamp01(s.pot), 100.0);
    const E capsule_a = drive.push_pull ? E::conductance(2, 0, 1.0 / std::max(drive.r_src, 1.0))
                                        : E::conductance(1, 2, 1.0 / supply.r_feed);
    const E capsule_b = drive.push_pull ? E::current_source(2, 0, drive.v_src / std::max(drive.r_src, 1.0))
                                        : E::conductance(2, 0, 1.0 / std::max(drive.r, 1.0));
    return {{
        E::conductance(1, 0, 1.0 / SUPPLY_INTERNAL_R),                 // supply's 50 ohms
        E::current_source(1, 0, supply.voltage / SUPPLY_INTERNAL_R),   // supply voltage
        E::conductance(1, 0, g_filter),                                // 100 uF supply filter
        E::current_source(1, 0, g_filter * s.h_supply),
        capsule_a,                                                     // feed resistor / pair source resistance
        capsule_b,                                                     // capsule / pair source
        E::conductance(2, 3, g_couple),                                // 1 uF coupling capacitor
        E::current_source(2, 3, g_couple * s.h_couple),
        E::conductance(4, 3, 1.0 / 82000.0),                           // collector-to-base bias
        E::bipolar_transistor(true, 4, 3, 6, TRANSISTOR_IS, TRANSISTOR_BETA_F, TRANSISTOR_BETA_R),
        E::conductance(5, 4, 1.0 / r_load),                            // collector load pot
        E::conductance(5, 0, 1.0 / 560.0),                             // stage supply's 560 ohms
        E::current_source(5, 0, s.v_stage / 560.0),                    // stage supply
        E::conductance(5, 0, g_rail),                                  // 1 uF rail decoupling
        E::current_source(5, 0, g_rail * s.h_rail),
        E::conductance(6, 0, 1.0 / 560.0),                             // emitter resistor
        E::conductance(3, 0, 1e-9),                                    // base leak
    }};
}

void build_circuit(Circuit& c, const PreampStage& s, const PreampDrive& drive) {
    auto list = circuit_elements(s, drive, SETTLE_STEP);
    c.node_count = 6;
    c.elements.assign(list.begin(), list.end());
}

}  // namespace

void PreampElimination::prepare_fixed(const Circuit& c, bool push_pull) {
    e = c.elements.data();
    auto g = [&](size_t k) { return e[k].value[0]; };
    j00 = push_pull ? GMIN + g(0) + g(2) : GMIN + g(0) + g(2) + g(4);
    j01 = push_pull ? 0.0 : -g(4);
    j12 = -g(6);
    j22 = GMIN + g(6) + g(8) + g(16);
    j23 = -g(8);
    j33 = GMIN + g(8) + g(10);
    j34 = -g(10);
    j44 = GMIN + g(10) + g(11) + g(13);
    j55 = GMIN + g(15);
    const Element& q = e[9];
    is = q.value[0];
    is_f = q.value[0] / q.value[1];
    is_r = q.value[0] / q.value[2];
    fixed_usable = j00 >= PIVOT_MIN && j44 >= PIVOT_MIN;
    if (!fixed_usable) return;
    inv_j00 = 1.0 / j00;
    m1 = j01 * inv_j00;
    inv_j44 = 1.0 / j44;
    m4 = j34 * inv_j44;
    j33r = j33 - m4 * j34;
}

[[gnu::always_inline]] inline bool PreampElimination::prepare(const Circuit& c, bool push_pull) {
    e = c.elements.data();
    auto g = [&](size_t k) { return e[k].value[0]; };
    if (push_pull) {
        j11 = GMIN + g(4) + g(6);
        s1 = -g(5) - g(7);
    } else {
        j11 = GMIN + g(4) + g(5) + g(6);
        s1 = -g(7);
    }
    s0 = -(g(1) + g(3));
    s2 = g(7);
    s4 = -(g(12) + g(14));
    if (!fixed_usable) return false;
    const double a11 = j11 - m1 * j01;
    if (!(a11 >= PIVOT_MIN)) return false;
    inv_a11 = 1.0 / a11;
    m2 = j12 * inv_a11;
    j22r = j22 - m2 * j12;
    return true;
}

namespace {

inline double abs_of(double v) { return std::fabs(v); }
inline circuit_detail::Double2 abs_of(circuit_detail::Double2 v) {
    using UInt2 = uint64_t __attribute__((vector_size(16)));
    return reinterpret_cast<circuit_detail::Double2>(reinterpret_cast<UInt2>(v) & 0x7fffffffffffffffULL);
}

// One iteration of the eliminated solve, written once for one stage (V
// double, E a PreampElimination) and for two stages in lanes (V a lane
// vector, E their values lane by lane): the residual at v, the eliminated
// rows, the terminal system in (base, collector, emitter) by cofactors and
// the eliminated nodes back. Returns whether the terminal system was usable:
// for one stage false before dx is written, for lanes a mask (dx holds
// meaning only where it is set).
template <class V, class E>
[[gnu::always_inline]] inline auto eliminated_step(const E& el, const TransistorEvalOf<V>& t, const std::array<V, 6>& v,
                                                   std::array<V, 6>& dx) {
    V r0 = -(el.s0 + el.j00 * v[0] + el.j01 * v[1]);
    V r1 = -(el.s1 + el.j01 * v[0] + el.j11 * v[1] + el.j12 * v[2]);
    V r2 = -(el.s2 + el.j12 * v[1] + el.j22 * v[2] + el.j23 * v[3] + t.f_b);
    V r3 = -(el.j23 * v[2] + el.j33 * v[3] + el.j34 * v[4] + t.f_c);
    const V r4 = -(el.s4 + el.j34 * v[3] + el.j44 * v[4]);
    const V r5 = -(el.j55 * v[5] + t.f_e);
    r1 -= el.m1 * r0;
    r2 -= el.m2 * r1;
    r3 -= el.m4 * r4;
    const V a00 = el.j22r + t.jb_b, a01 = el.j23 + t.jb_c, a02 = t.jb_e;
    const V a10 = el.j23 + t.jc_b, a11 = el.j33r + t.jc_c, a12 = t.jc_e;
    const V a20 = t.je_b, a21 = t.je_c, a22 = el.j55 + t.je_e;
    const V c00 = a11 * a22 - a12 * a21, c01 = a12 * a20 - a10 * a22, c02 = a10 * a21 - a11 * a20;
    const V det = a00 * c00 + a01 * c01 + a02 * c02;
    const V scale = abs_of(a00 * c00) + abs_of(a01 * c01) + abs_of(a02 * c02);
    const V det_abs = abs_of(det);
    if constexpr (std::is_same_v<V, double>) {  // one stage: stop here
        if (!(det_abs >= 1e-6 * scale) || !(det_abs >= PIVOT_MIN)) return false;
    }
    const V inv = 1.0 / det;
    const V d2 = (r2 * c00 + r3 * (a02 * a21 - a01 * a22) + r5 * (a01 * a12 - a02 * a11)) * inv;
    const V d3 = (r2 * c01 + r3 * (a00 * a22 - a02 * a20) + r5 * (a02 * a10 - a00 * a12)) * inv;
    const V d5 = (r2 * c02 + r3 * (a01 * a20 - a00 * a21) + r5 * (a00 * a11 - a01 * a10)) * inv;
    const V d4 = (r4 - el.j34 * d3) * el.inv_j44;
    const V d1 = (r1 - el.j12 * d2) * el.inv_a11;
    const V d0 = (r0 - el.j01 * d1) * el.inv_j00;
    dx = {d0, d1, d2, d3, d4, d5};
    if constexpr (std::is_same_v<V, double>) return true;
    else return (det_abs >= 1e-6 * scale) & (det_abs >= PIVOT_MIN);
}

}  // namespace

[[gnu::always_inline]] inline bool PreampElimination::step(const std::array<double, 6>& v, std::array<double, 6>& dx) const {
    // An NPN transistor (matches_hand_elimination checks it).
    const TransistorEval t = circuit_detail::fast_transistor<true>(is, is_f, is_r, v[3], v[2], v[5]);
    return eliminated_step(*this, t, v, dx);
}

namespace {

// The element list PreampElimination reads: kinds and nodes as circuit_elements writes them.
bool matches_hand_elimination(const Circuit& c, bool push_pull) {
    using K = Element::Kind;
    struct Row {
        K kind;
        uint64_t a, b;
    };
    const Row expect[ELEMENT_COUNT] = {
        {K::Conductance, 1, 0}, {K::CurrentSource, 1, 0}, {K::Conductance, 1, 0}, {K::CurrentSource, 1, 0},
        push_pull ? Row{K::Conductance, 2, 0} : Row{K::Conductance, 1, 2},
        push_pull ? Row{K::CurrentSource, 2, 0} : Row{K::Conductance, 2, 0},
        {K::Conductance, 2, 3}, {K::CurrentSource, 2, 3}, {K::Conductance, 4, 3}, {K::BipolarTransistor, 4, 3},
        {K::Conductance, 5, 4}, {K::Conductance, 5, 0}, {K::CurrentSource, 5, 0}, {K::Conductance, 5, 0},
        {K::CurrentSource, 5, 0}, {K::Conductance, 6, 0}, {K::Conductance, 3, 0},
    };
    if (c.node_count != 6 || c.elements.size() != ELEMENT_COUNT) return false;
    for (size_t k = 0; k < ELEMENT_COUNT; ++k) {
        const Element& el = c.elements[k];
        if (el.kind != expect[k].kind || el.node[0] != expect[k].a || el.node[1] != expect[k].b) return false;
    }
    const Element& q = c.elements[9];
    return q.npn && q.node[2] == 6;
}

}  // namespace

PreampStage::PreampStage(float host_rate, const PreampSettings& s) {
    build_circuit(circuit_single, *this, PreampDrive::single(111.0));
    build_circuit(circuit_push_pull, *this, PreampDrive::pair(0.0, 1.0));
    binding_single = bind_circuit(circuit_single);
    binding_push_pull = bind_circuit(circuit_push_pull);
    hand_elimination = matches_hand_elimination(circuit_single, false) && matches_hand_elimination(circuit_push_pull, true);
    const double fs = 4.0 * static_cast<double>(host_rate);
    init_rate(fs > 0.0 && std::isfinite(fs) ? fs : 192000.0);
    settings = s;
    apply_settings(s);
    reset();
}

void PreampStage::init_rate(double fs) {
    rate = fs;
    dt = 1.0 / fs;
    pot_coef = 1.0 - std::exp(-1.0 / (0.03 * fs));
    r0_coef = 1.0 - std::exp(-1.0 / (0.05 * fs));
    dc_coef = 1.0 - 2.0 * std::numbers::pi * 10.0 / fs;
    chamber_a.set_rate(static_cast<float>(fs));
    chamber_b.set_rate(static_cast<float>(fs));
}

void PreampStage::set_rate(float internal_rate) {
    const double fs = internal_rate;
    if (!(fs > 0.0) || !std::isfinite(fs)) return;  // a rate must be positive; keep the present one
    init_rate(fs);
    response = CapsuleResponse::design(response_capsule, fs);
    clear_circuit_state();
    settle(PreampDrive::single(111.0));
    reset();
}

void PreampStage::apply_settings(const PreampSettings& s) {
    input_gain_target = static_cast<float>(std::pow(10.0, (static_cast<double>(s.level_db) - 94.0) / 20.0));
    const uint8_t capsule = s.capsule < CAPSULE_COUNT ? s.capsule : 0;
    const CapsuleSpec& capsule_data = capsule_spec(capsule);
    r0_target = capsule_base_resistance(capsule, s.shape_a, s.shape_b);
    const float scale = capsule_data.uses_scale_setting ? s.exponent_scale : 0.0f;
    chamber_a.exponent_table = capsule_data.exponent_table;
    chamber_a.env_depth = capsule_data.env_depth;
    chamber_a.soft_limit = capsule_data.soft_limit;
    chamber_a.exponent_scale = scale;
    chamber_b.exponent_table = capsule_data.exponent_table;
    chamber_b.soft_limit = capsule_data.soft_limit;
    chamber_b.exponent_scale = scale;
    chamber_b.env_depth = 0.0f;
    chamber_b.r_cold = static_cast<float>((1.0 + clamp01(s.imbalance)) * r0_target);
    sensitivity = capsule_data.sensitivity;
    if (capsule != response_capsule) {
        response = CapsuleResponse::design(capsule, rate);
        response_capsule = capsule;
    }
    feed = s.feed < SUPPLY_COUNT ? s.feed : 0;
    pair_supply_v = supply_spec(feed).voltage;
    pair_r_total = supply_spec(feed).r_total();
    pair_drive_b = -(1.0f - static_cast<float>(clamp01(s.imbalance)));
    v_stage = s.v_stage;
    pot_target = s.load_pot;
}

void PreampStage::set_settings(const PreampSettings& s) {
    if (s == settings) return;
    const bool resettle = s.capsule != settings.capsule || s.feed != settings.feed;
    settings = s;
    apply_settings(s);
    if (resettle) reset();
}

void PreampStage::clear_circuit_state() {
    x.fill(0.0);
    x_prev.fill(0.0);
    h_supply = h_couple = h_rail = h_emitter = 0.0;
}

[[gnu::always_inline]] inline void PreampStage::fill_circuit(const PreampDrive& drive, double h) {
    Circuit& c = drive.push_pull ? circuit_push_pull : circuit_single;
    FillKey& key = fill_key[drive.push_pull ? 1 : 0];
    if (plain_solver) {
        const auto list = circuit_elements(*this, drive, h);
        c.elements.clear();  // capacity kept
        for (const Element& e : list) c.elements.push_back(e);
        key.valid = false;
        return;
    }
    // Same values as circuit_elements, written into the bound list in place.
    // The ones that depend only on the step length, the pot, the feed and
    // the stage supply are written when one of those changed (settling,
    // halved steps, the pot smoothing, new settings); per sample only the
    // capsule and the capacitor histories move.
    Element* e = c.elements.data();
    const bool pair = drive.push_pull;
    PreampElimination& hand = elimination[pair ? 1 : 0];
    if (!(key.valid && key.h == h && key.pot == pot && key.feed == feed && key.v_stage == v_stage)) {
        const SupplySpec& supply = supply_spec(feed);
        e[1].value[0] = supply.voltage / SUPPLY_INTERNAL_R;
        e[2].value[0] = SUPPLY_FILTER_C / h;
        if (!pair) e[4].value[0] = 1.0 / supply.r_feed;
        e[6].value[0] = COUPLING_C / h;
        e[10].value[0] = 1.0 / std::max(4700.0 * clamp01(pot), 100.0);
        e[12].value[0] = v_stage / 560.0;
        e[13].value[0] = RAIL_C / h;
        key = {h, pot, v_stage, feed, true};
        hand.prepare_fixed(c, pair);
    }
    e[3].value[0] = e[2].value[0] * h_supply;
    if (pair) {
        e[4].value[0] = 1.0 / std::max(drive.r_src, 1.0);
        e[5].value[0] = drive.v_src / std::max(drive.r_src, 1.0);
    } else {
        e[5].value[0] = 1.0 / std::max(drive.r, 1.0);
    }
    e[7].value[0] = e[6].value[0] * h_couple;
    e[14].value[0] = e[13].value[0] * h_rail;
}

bool PreampStage::step_circuit(const PreampDrive& drive, double h, int depth) {
    fill_circuit(drive, h);
    const Circuit& c = drive.push_pull ? circuit_push_pull : circuit_single;
    // The bound form starts a sample's Newton iteration from the solution
    // extrapolated along the last step; it ends at the same solution (within
    // the tolerance) in fewer iterations.
    std::array<double, 6> start = x;
    if (!plain_solver && depth == 0)
        for (size_t i = 0; i < start.size(); ++i) start[i] = 2.0 * x[i] - x_prev[i];
    const CircuitBinding& binding = drive.push_pull ? binding_push_pull : binding_single;
    Result<void, SolveError> solved = fail(SolveError{});
    PreampElimination& hand = elimination[drive.push_pull ? 1 : 0];
    if (plain_solver) {
        solved = solve_circuit(c, x, NEWTON_ITERATIONS, workspace, x_out);
    } else if (hand_elimination && hand.prepare(c, drive.push_pull)) {
        solved = solve_circuit_with<6>(c, binding, start, NEWTON_ITERATIONS, workspace, x_out,
                                       [&](const std::array<double, 6>& v, std::array<double, 6>& dx) {
                                           return hand.step(v, dx);
                                       });
    } else {
        solved = solve_circuit(c, binding, start, NEWTON_ITERATIONS, workspace, x_out);
    }
    if (solved) {
        accept(x_out);
        return true;
    }
    if (depth < MAX_DEPTH) {
        if (!step_circuit(drive, h / 2.0, depth + 1)) return false;
        return step_circuit(drive, h / 2.0, depth + 1);
    }
    return false;
}

void PreampStage::settle(const PreampDrive& drive) {
    for (int i = 0; i < SETTLE_STEPS; ++i)
        if (!step_circuit(drive, SETTLE_STEP, MAX_DEPTH)) break;
}

void PreampStage::take_targets() {
    input_gain = input_gain_target;
    pot = pot_target;
    r0 = r0_target;
    chamber_a.r_cold = r0;
    response.clear();
}

void PreampStage::reset() {
    take_targets();
    chamber_a.reset();
    clear_circuit_state();
    settle(PreampDrive::single(111.0));
    const SupplySpec& supply = supply_spec(feed);
    const double v = supply.voltage, r_total = supply.r_total();
    if (response_capsule != CAPSULE_PUSH_PULL) {
        chamber_a.rest(static_cast<float>(v), static_cast<float>(r_total));
        clear_circuit_state();
        settle(PreampDrive::single(chamber_a.resistance));
        chamber_a.rest_at_voltage(static_cast<float>(std::min(std::fabs(x[1]), 10.0)));
        clear_circuit_state();
        settle(PreampDrive::single(chamber_a.resistance));
    } else {
        chamber_a.rest(static_cast<float>(v), static_cast<float>(r_total));
        chamber_b.rest(static_cast<float>(v), static_cast<float>(r_total));
        const double r_a = chamber_a.resistance, r_b = chamber_b.resistance;
        rest_a = v * r_a / (r_total + r_a);
        rest_b = v * r_b / (r_total + r_b);
        clear_circuit_state();
        settle(PreampDrive::pair(0.0, r_a + r_b));
    }
    dc_prev = x[3];
    dc_state = 0.0;
    out_gain = 1.0 / std::max(x[4] - x[3], 1.0);
}

[[gnu::always_inline]] inline float PreampStage::capsule_drive(float u) {
    if (!std::isfinite(u)) u = 0.0f;
    if (pot != pot_target) {
        pot += (pot_target - pot) * pot_coef;
        if (std::fabs(pot_target - pot) < 1e-4) pot = pot_target;
    }
    // The single-precision smoothers snap to their targets also when a step
    // no longer moves them: at high rates the increment falls below half an
    // ulp before the snap distance is reached, and they would stall short.
    if (input_gain != input_gain_target) {
        const float next = input_gain + (input_gain_target - input_gain) * static_cast<float>(pot_coef);
        const bool stalled = next == input_gain;
        input_gain = next;
        if (stalled || !(std::fabs(input_gain / input_gain_target - 1.0f) >= 1e-4f)) input_gain = input_gain_target;
    }
    if (r0 != r0_target) {
        const float next = r0 + static_cast<float>((r0_target - r0) * r0_coef);
        const bool stalled = next == r0;
        r0 = next;
        if (stalled || !(std::fabs(r0_target - r0) >= 0.001f)) r0 = r0_target;
        chamber_a.r_cold = r0;
    }

    return response.process(u * input_gain) * sensitivity;
}

[[gnu::always_inline]] inline size_t PreampStage::chamber_inputs(float p, Chamber* chambers[], float drive[],
                                                                 float voltage[]) {
    chambers[0] = &chamber_a;
    drive[0] = p;
    if (response_capsule != CAPSULE_PUSH_PULL) {
        voltage[0] = static_cast<float>(x[1]);
        return 1;
    }
    // Each half sees its own fixed rest voltage.
    voltage[0] = static_cast<float>(rest_a);
    chambers[1] = &chamber_b;
    drive[1] = pair_drive_b * p;
    voltage[1] = static_cast<float>(rest_b);
    return 2;
}

[[gnu::always_inline]] inline PreampDrive PreampStage::drive_of(const float resistance[]) const {
    if (response_capsule != CAPSULE_PUSH_PULL) return PreampDrive::single(resistance[0]);
    const double r_a = resistance[0], r_b = resistance[1];
    const double v = pair_supply_v, r_total = pair_r_total;
    const double v_a = v * r_a / (r_total + r_a), v_b = v * r_b / (r_total + r_b);
    const float v_src = static_cast<float>((v_a - v_b) - (rest_a - rest_b));
    return PreampDrive::pair(v_src, r_a + r_b);
}

[[gnu::always_inline]] inline PreampDrive PreampStage::begin_sample(float u) {
    const float p = capsule_drive(u);
    if (response_capsule != CAPSULE_PUSH_PULL)
        return PreampDrive::single(chamber_a.update(p, static_cast<float>(x[1])));
    Chamber* chambers[2];
    float drive[2], voltage[2], resistance[2];
    update_chambers(chambers, chamber_inputs(p, chambers, drive, voltage), drive, voltage, resistance);
    return drive_of(resistance);
}

[[gnu::always_inline]] inline void PreampStage::count_step(bool solved, PreampDrive drive) {
    if (solved) {
        fail_run = 0;
        return;
    }
    ++fail_total;
    ++fail_run;
    if (fail_run > FAILURES_BEFORE_RESETTLE) {
        fail_run = 0;
        clear_circuit_state();
        if (drive.push_pull) drive.v_src = 0.0;
        settle(drive);
    }
}

[[gnu::always_inline]] inline float PreampStage::end_sample() {
    const double v = x[3];
    double y = (v - dc_prev) + dc_coef * dc_state;
    dc_prev = v;
    if (!std::isfinite(y)) y = 0.0;
    dc_state = y;
    return static_cast<float>(y * out_gain);
}

[[gnu::always_inline]] inline void PreampStage::accept(const std::array<double, 6>& solution) {
    x_prev = x;
    x = solution;
    h_supply = x[0];
    h_couple = x[1] - x[2];
    h_emitter = x[5];
    h_rail = x[4];
}

float PreampStage::process(float u) {
    const PreampDrive drive = begin_sample(u);
    count_step(step_circuit(drive, dt, 0), drive);
    return end_sample();
}

namespace {

using circuit_detail::Double2;
using circuit_detail::Int2;
using circuit_detail::select;

inline Double2 lanes(double a, double b) { return Double2{a, b}; }

}  // namespace

[[gnu::always_inline]] inline Int2 PreampEliminationLanes::step(const std::array<Double2, 6>& v,
                                                               std::array<Double2, 6>& dx) const {
    const circuit_detail::TransistorEvalLanes t = circuit_detail::fast_npn_lanes(is, is_f, is_r, v[3], v[2], v[5]);
    return eliminated_step(*this, t, v, dx);
}

namespace {

// Lane-wise a > b ? a : b and a < b ? a : b (b where either is NaN): one
// instruction each on x86.
inline Double2 max_lanes(Double2 a, Double2 b) {
#if defined(__SSE2__)
    return __builtin_ia32_maxpd(a, b);
#else
    return a > b ? a : b;
#endif
}
inline Double2 min_lanes(Double2 a, Double2 b) {
#if defined(__SSE2__)
    return __builtin_ia32_minpd(a, b);
#else
    return a < b ? a : b;
#endif
}
// The lanes set in mask m as bits (lane 0: bit 0).
inline unsigned lane_bits(Int2 m) {
#if defined(__SSE2__)
    return static_cast<unsigned>(__builtin_ia32_movmskpd(reinterpret_cast<Double2>(m)));
#else
    return (m[0] != 0 ? 1u : 0u) | (m[1] != 0 ? 2u : 0u);
#endif
}

// The first attempt of solve_circuit_with (step limit 1 V, NEWTON_ITERATIONS)
// for both lanes at once. Each lane's iterate takes the steps its own loop
// takes; where that loop would stop (converged, or a pivot too small) the
// lane's result is fixed and it merely keeps the other one company. The lane
// bookkeeping stays in integer bits, off the vector registers. Returns the
// lanes that converged (bits), their solutions in x.
[[gnu::always_inline]] inline unsigned joint_newton(const PreampEliminationLanes& k, std::array<Double2, 6>& x,
                                                    Double2 tolerance) {
    constexpr double STEP_LIMIT = 1.0;
    const Double2 limit = {STEP_LIMIT, STEP_LIMIT};
    unsigned running = 3, converged = 0;
    std::array<Double2, 6> solution = x;
    double damping[2] = {1.0, 1.0};
    bool undamped = true;  // both lanes' damping is 1
    Double2 prev_step = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    for (unsigned it = 0; it < NEWTON_ITERATIONS; ++it) {
        std::array<Double2, 6> dx;
        running &= lane_bits(k.step(x, dx));  // an unusable pivot ends the lane (its own loop falls back)
        if (running == 0) break;
        // The single loop applies s = min(limit, max(-limit, damping * dx)) and
        // takes the largest |s|; an undamped step with every |dx| within the
        // limit is dx itself. The sum of the |dx| is NaN where one is.
        Double2 max_step = {0.0, 0.0}, sum = {0.0, 0.0};
        for (size_t i = 0; i < 6; ++i) {
            const Double2 size = abs_of(dx[i]);
            max_step = max_lanes(size, max_step);
            sum += size;
        }
        const unsigned within = lane_bits((max_step <= limit) & (sum == sum));
        if (undamped && (running & ~within) == 0) {
            for (size_t i = 0; i < 6; ++i) x[i] += dx[i];
        } else {
            const Double2 d = {damping[0], damping[1]};
            max_step = Double2{0.0, 0.0};
            for (size_t i = 0; i < 6; ++i) {
                const Double2 step = min_lanes(max_lanes(d * dx[i], -limit), limit);
                x[i] += step;
                max_step = max_lanes(abs_of(step), max_step);
            }
        }
        const unsigned done = running & lane_bits(max_step < tolerance);
        if (done != 0) {
            const Int2 keep = {(done & 1u) != 0 ? -1 : 0, (done & 2u) != 0 ? -1 : 0};
            for (size_t i = 0; i < 6; ++i) solution[i] = select(keep, x[i], solution[i]);
            converged |= done;
            running &= ~done;
            if (running == 0) break;
        }
        // Damping: the engine's rule per lane. While both lanes are undamped
        // only its first case can change anything: a step that did not shrink
        // from the tenth iteration on.
        const unsigned slow = it >= 9 ? running & lane_bits(max_step > 0.9 * prev_step) : 0u;
        if (!undamped || slow != 0) {
            for (int l = 0; l < 2; ++l)
                damping[l] = circuit_detail::next_damping(damping[l], it, max_step[l], prev_step[l]);
            undamped = damping[0] == 1.0 && damping[1] == 1.0;
        }
        prev_step = max_step;
    }
    x = solution;
    return converged;
}

using PairLanes = PreampStage::PairLanes;

inline Int2 lane_mask(bool a, bool b) { return Int2{a ? -1 : 0, b ? -1 : 0}; }

// Whether p's fixed lanes were taken for both lanes' present drive modes,
// step lengths, pots, feeds and stage supplies (then neither stage's fixed
// part needs a look either).
bool fixed_lanes_current(const PairLanes& p, const PreampStage* const stage[2], const bool push_pull[2]) {
    for (int l = 0; l < 2; ++l) {
        const PreampStage& s = *stage[l];
        const PreampStage::FillKey now = {s.dt, s.pot, s.v_stage, s.feed, true};
        if (p.push_pull_of[l] != push_pull[l] || !(p.key[l] == now)) return false;
    }
    return true;
}

// Takes p's fixed lanes: what prepare_fixed wrote of both eliminations, and
// the fixed element values the per-sample part reads. Never allocates.
void take_fixed_lanes(PairLanes& p, const PreampStage* const stage[2], const bool push_pull[2]) {
    const PreampStage &sa = *stage[0], &sb = *stage[1];
    const PreampElimination &a = sa.elimination[push_pull[0] ? 1 : 0], &b = sb.elimination[push_pull[1] ? 1 : 0];
    const Element* ea = (push_pull[0] ? sa.circuit_push_pull : sa.circuit_single).elements.data();
    const Element* eb = (push_pull[1] ? sb.circuit_push_pull : sb.circuit_single).elements.data();
    PreampEliminationLanes& k = p.k;
    k.j00 = lanes(a.j00, b.j00), k.j01 = lanes(a.j01, b.j01), k.j12 = lanes(a.j12, b.j12);
    k.j22 = lanes(a.j22, b.j22), k.j23 = lanes(a.j23, b.j23), k.j33 = lanes(a.j33, b.j33);
    k.j34 = lanes(a.j34, b.j34), k.j44 = lanes(a.j44, b.j44), k.j55 = lanes(a.j55, b.j55);
    k.m1 = lanes(a.m1, b.m1), k.m4 = lanes(a.m4, b.m4), k.j33r = lanes(a.j33r, b.j33r);
    k.inv_j00 = lanes(a.inv_j00, b.inv_j00), k.inv_j44 = lanes(a.inv_j44, b.inv_j44);
    k.is = lanes(a.is, b.is), k.is_f = lanes(a.is_f, b.is_f), k.is_r = lanes(a.is_r, b.is_r);
    auto g = [&](size_t i) { return lanes(ea[i].value[0], eb[i].value[0]); };
    p.i_supply = g(1), p.g_filter = g(2), p.g_feed = g(4), p.g_couple = g(6), p.i_stage = g(12), p.g_rail = g(13);
    p.push_pull = lane_mask(push_pull[0], push_pull[1]);
    p.usable = lane_mask(a.fixed_usable, b.fixed_usable);
    for (int l = 0; l < 2; ++l) {
        p.key[l] = stage[l]->fill_key[push_pull[l] ? 1 : 0];
        p.push_pull_of[l] = push_pull[l];
    }
}

// What fill_circuit writes per sample and PreampElimination::prepare derives
// from it, for both lanes, each with the same operations in the same order
// as its own (so the same bits): the moving entries of p.k. Returns the
// lanes whose pivots are usable (bits). Never allocates.
unsigned prepare_lanes(PairLanes& p, const PreampStage* const stage[2], const PreampDrive drive[2]) {
    const PreampStage &a = *stage[0], &b = *stage[1];
    const PreampDrive &da = drive[0], &db = drive[1];
    const Double2 one = {1.0, 1.0}, zero = {0.0, 0.0};
    // Element 5 is 1 / r of a single drive's capsule, v / r of a push-pull
    // source (whose element 4 is 1 / r); max_lanes(1, r) is std::max(r, 1.0),
    // NaN included.
    const Double2 r = max_lanes(one, lanes(da.push_pull ? da.r_src : da.r, db.push_pull ? db.r_src : db.r));
    const Double2 inv_r = one / r;
    const Double2 g4 = select(p.push_pull, inv_r, p.g_feed);
    const Double2 g5 = select(p.push_pull, lanes(da.v_src, db.v_src) / r, inv_r);
    const Double2 g3 = p.g_filter * lanes(a.h_supply, b.h_supply);
    const Double2 g7 = p.g_couple * lanes(a.h_couple, b.h_couple);
    const Double2 g14 = p.g_rail * lanes(a.h_rail, b.h_rail);
    PreampEliminationLanes& k = p.k;
    // prepare's sums of both modes: element 5 enters j11 of a single lane and
    // s1 of a push-pull one. The 0 added in the other mode's place leaves its
    // sum as prepare forms it: x + 0 is x for the positive sum in j11, and
    // -0 - x is -x.
    k.j11 = ((GMIN + g4) + select(p.push_pull, zero, g5)) + p.g_couple;
    k.s1 = -select(p.push_pull, g5, zero) - g7;
    k.s0 = -(p.i_supply + g3);
    k.s2 = g7;
    k.s4 = -(p.i_stage + g14);
    const Double2 a11 = k.j11 - k.m1 * k.j01;
    k.inv_a11 = 1.0 / a11;
    k.m2 = k.j12 * k.inv_a11;
    k.j22r = k.j22 - k.m2 * k.j12;
    return lane_bits(p.usable & (a11 >= PIVOT_MIN));
}

// The joint Newton iteration of both lanes from step_circuit's start (the
// solution extrapolated along the last step). Returns the lanes that
// converged (bits), their solutions in x. Never allocates.
unsigned solve_lanes(const PairLanes& p, const PreampStage* const stage[2], std::array<Double2, 6>& x) {
    const PreampStage &a = *stage[0], &b = *stage[1];
    for (size_t i = 0; i < 6; ++i) x[i] = lanes(2.0 * a.x[i] - a.x_prev[i], 2.0 * b.x[i] - b.x_prev[i]);
    return joint_newton(p.k, x, lanes(a.workspace.tolerance, b.workspace.tolerance));
}

}  // namespace

void PreampStage::retake_pair_lanes(PreampStage* const stage[2], const PreampDrive drive[2]) {
    const bool push_pull[2] = {drive[0].push_pull, drive[1].push_pull};
    for (int l = 0; l < 2; ++l) stage[l]->fill_circuit(drive[l], stage[l]->dt);
    take_fixed_lanes(stage[0]->pair_lanes, stage, push_pull);
}

void PreampStage::process_pair(PreampStage& left, PreampStage& right, const float u[2], float y[2]) {
    PreampStage* const stage[2] = {&left, &right};
    // begin_sample of both, their chambers updated together (each chamber
    // waits for its own voltage; side by side the waits overlap).
    Chamber* chambers[4];
    float chamber_drive[4], voltage[4], resistance[4];
    const size_t n_left = left.chamber_inputs(left.capsule_drive(u[0]), chambers, chamber_drive, voltage);
    const size_t n_right = right.chamber_inputs(right.capsule_drive(u[1]), chambers + n_left,
                                                chamber_drive + n_left, voltage + n_left);
    update_chambers(chambers, n_left + n_right, chamber_drive, voltage, resistance);
    const PreampDrive drive[2] = {left.drive_of(resistance), right.drive_of(resistance + n_left)};
    // The lanes join when each one's own step would take the hand
    // elimination at full length. Their element lists are filled only when
    // the fixed lanes are taken again: the joint solve reads the lanes, and
    // step_circuit, for a lane that leaves, fills its list itself.
    bool solved[2] = {false, false};
    bool joint[2] = {false, false};
    if (!left.plain_solver && left.hand_elimination && !right.plain_solver && right.hand_elimination) {
        const bool push_pull[2] = {drive[0].push_pull, drive[1].push_pull};
        PairLanes& p = left.pair_lanes;
        if (!fixed_lanes_current(p, stage, push_pull)) retake_pair_lanes(stage, drive);
        std::array<Double2, 6> x;
        const unsigned converged = prepare_lanes(p, stage, drive) == 3u ? solve_lanes(p, stage, x) : 0u;
        for (int l = 0; l < 2; ++l) {
            if ((converged >> l & 1u) == 0) continue;
            std::array<double, 6> solution;
            for (size_t i = 0; i < 6; ++i) solution[i] = x[i][l];
            stage[l]->accept(solution);
            solved[l] = joint[l] = true;
        }
    }
    for (int l = 0; l < 2; ++l) {
        PreampStage& s = *stage[l];
        if (!joint[l]) {
            ++s.pair_exits;
            solved[l] = s.step_circuit(drive[l], s.dt, 0);
        }
        s.count_step(solved[l], drive[l]);
        y[l] = s.end_sample();
    }
}

}  // namespace solka
