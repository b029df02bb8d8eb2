#pragma once
// The preamp stage: a carbon capsule on one of seven supplies, coupled into a
// one-transistor common-emitter amplifier, solved as a nonlinear circuit at
// every internal sample.

#include <array>
#include <cstdint>

#include "circuit/circuit.h"
#include "circuit/fast/binding.h"
#include "circuit/fast/exp_table.h"
#include "preamp/capsule.h"
#include "preamp/preamp_settings.h"

namespace solka {

// What drives the capsule branch of the circuit for one step.
struct PreampDrive {
    bool push_pull = false;  // false: mode 0 (capsule resistance r), true: mode 1 (source v_src behind r_src)
    double r = 111.0;        // mode 0: capsule resistance (ohms)
    double v_src = 0.0;      // mode 1: source voltage (V)
    double r_src = 1.0;      // mode 1: source resistance (ohms)
    static PreampDrive single(double r) { return {false, r, 0.0, 1.0}; }
    static PreampDrive pair(double v_src, double r_src) { return {true, 0.0, v_src, r_src}; }
};

// The transistor circuit's Newton step with its structure eliminated by
// hand. Nodes 1, 2 and 5 are linear: they are eliminated once per solve
// (node 1 into 2, node 2 into 3, node 5 into 4), leaving the three
// transistor terminals (3 = base, 4 = collector, 6 = emitter) for each
// iteration. Reads the values from the element list, so the list stays the
// one description of the circuit; the plain form is the reference it is
// tested against.
struct PreampElimination {
    const Element* e = nullptr;
    // Linear part of the Jacobian (symmetric) and the source terms of f.
    double j00 = 0, j01 = 0, j11 = 0, j12 = 0, j22 = 0, j23 = 0, j33 = 0, j34 = 0, j44 = 0, j55 = 0;
    double s0 = 0, s1 = 0, s2 = 0, s4 = 0;
    // Eliminated: multipliers, reduced diagonals, reciprocal pivots.
    double m1 = 0, m2 = 0, m4 = 0, j22r = 0, j33r = 0, inv_j00 = 0, inv_a11 = 0, inv_j44 = 0;
    // The transistor's saturation currents (A): is, is / beta_f, is / beta_r,
    // as evaluate_transistor_fast derives them, once instead of every iteration.
    double is = 0, is_f = 0, is_r = 0;
    bool fixed_usable = false;  // the pivots of the fixed part are usable

    // The part made of values that change only with the step length, the
    // pot, the feed or the stage supply. Never allocates.
    void prepare_fixed(const Circuit& c, bool push_pull);
    // The part that changes every step (capsule, histories); after
    // prepare_fixed on the same values. False when a pivot is unusable.
    // Defined (inline) in the stage's source only. Never allocates.
    inline bool prepare(const Circuit& c, bool push_pull);
    // One iteration: dx of J(x) dx = -f(x) at the node voltages v. Defined
    // (inline, for the Newton loop) in the stage's source only. Never allocates.
    inline bool step(const std::array<double, 6>& v, std::array<double, 6>& dx) const;
};

// Two stages' PreampElimination side by side, one stage in each lane of a
// register: what process_pair's joint Newton iteration reads.
struct PreampEliminationLanes {
    using Lanes = circuit_detail::Double2;
    Lanes j00, j01, j11, j12, j22, j23, j33, j34, j44, j55;
    Lanes s0, s1, s2, s4;
    Lanes m1, m2, m4, j22r, j33r, inv_j00, inv_a11, inv_j44;
    Lanes is, is_f, is_r;
    // PreampElimination::step per lane, the same operations in the same
    // order; the mask is set in the lanes whose terminal system was usable.
    // Defined (inline) in the stage's source only. Never allocates.
    inline circuit_detail::Int2 step(const std::array<Lanes, 6>& v, std::array<Lanes, 6>& dx) const;
};

struct PreampStage {
    // Settled stage at 4 x host_rate; the chain calls set_rate before audio. Allocates.
    PreampStage(float host_rate, const PreampSettings& settings);

    // New internal rate (Hz): coefficients, response, chambers, re-settle.
    // Never allocates (everything is sized at construction), but costs hundreds of solves.
    void set_rate(float internal_rate);
    // Takes the settings; re-settles when capsule or feed changed. Never allocates.
    void set_settings(const PreampSettings& s);
    // Full reset: re-settles to the operating point. Never allocates.
    void reset();
    // One internal-rate sample (full scale +-1) in, one out. Never allocates, never fails.
    float process(float u);
    // One internal-rate sample of two channels' stages: y[k] is what process(u[k])
    // of that stage gives. Both circuits' Newton iterations run together, one
    // channel in each lane of a register; a lane that cannot take the joint
    // solve at this sample (plain solver, no hand elimination, an unusable
    // pivot, no convergence in the first attempt, non-finite values) steps
    // through step_circuit, sub-steps and failure counting as in process, and
    // the other lane is not affected. A push-pull drive and a single one pair
    // like any two (the eliminated step is the same; only its values differ).
    // left and right are two different stages. Never allocates, never fails.
    static void process_pair(PreampStage& left, PreampStage& right, const float u[2], float y[2]);

    // One time step of length h (s), halving on failure while depth < 4. Never allocates.
    bool step_circuit(const PreampDrive& drive, double h, int depth);
    // Up to 250 steps of 5 ms, stopping at the first failure. Never allocates.
    void settle(const PreampDrive& drive);
    // Clears the node voltages and the capacitor histories. Never allocates.
    void clear_circuit_state();

    // Circuit, solution and histories.
    Circuit circuit_single;     // mode 0 element list, refilled in place each step
    Circuit circuit_push_pull;  // mode 1 element list
    CircuitBinding binding_single;
    CircuitBinding binding_push_pull;
    SolverWorkspace workspace{6};
    std::array<double, 6> x{};      // V_1..V_6 of the last accepted solution
    std::array<double, 6> x_out{};  // what the engine writes
    std::array<double, 6> x_prev{}; // the solution before x (predictor of the bound form)
    double h_supply = 0.0, h_couple = 0.0, h_rail = 0.0, h_emitter = 0.0;
    double dt = 1.0 / 192000.0;
    uint32_t fail_total = 0, fail_run = 0;
    // Samples of process_pair this stage stepped through step_circuit instead
    // of the joint solve (read-out for tests and benchmarks).
    uint32_t pair_exits = 0;
    // When set, steps rebuild the element list from scratch and use the plain
    // solver; the reference the bound form is checked against.
    bool plain_solver = false;
    // Otherwise each solve eliminates the circuit's known structure by hand
    // (set when the element lists have the expected shape); clear, it takes
    // the engine's bound elimination.
    bool hand_elimination = false;

    // What the fixed values of each element list (index: push-pull) were
    // last written for; a step with the same key writes only what moves.
    struct FillKey {
        double h = 0.0, pot = 0.0, v_stage = 0.0;
        uint8_t feed = 255;
        bool valid = false;
        bool operator==(const FillKey&) const = default;
    };
    FillKey fill_key[2];
    PreampElimination elimination[2];

    // process_pair's values of the pair this stage is the left one of: both
    // eliminations in lanes, and the fixed element values the per-sample
    // part reads. The fixed lanes are taken again when a lane's drive mode
    // or fill key differs from what they were taken for; the same key gives
    // the same values, so a match is safe whichever stages pair up.
    struct PairLanes {
        using Lanes = circuit_detail::Double2;
        PreampEliminationLanes k{};
        // Elements 1 (supply current), 2 (supply filter), 4 (feed resistor,
        // single drive), 6 (coupling), 12 (stage supply current), 13 (rail).
        Lanes i_supply{}, g_filter{}, g_feed{}, g_couple{}, i_stage{}, g_rail{};
        circuit_detail::Int2 push_pull{}, usable{};  // lane masks: drive mode, fixed pivots usable
        FillKey key[2];
        bool push_pull_of[2] = {false, false};
    };
    PairLanes pair_lanes;

    // Applied settings.
    PreampSettings settings{};
    double v_stage = 13.0;
    double pot = 0.7, pot_target = 0.7, pot_coef = 0.0;
    uint8_t feed = 4;
    float input_gain = 1.0f, input_gain_target = 1.0f;
    float r0 = 111.0f, r0_target = 111.0f;
    double r0_coef = 0.0;

    // Capsule.
    CapsuleResponse response{};
    uint8_t response_capsule = 255;
    float sensitivity = 0.2f;
    Chamber chamber_a{}, chamber_b{};
    double rest_a = 0.0, rest_b = 0.0;
    // The push-pull drive's constants, taken with the settings: the feed
    // row's V and R_total, and the second half's drive factor -(1 - i).
    double pair_supply_v = 0.0, pair_r_total = 1.0;
    float pair_drive_b = -1.0f;

    // Output.
    double dc_prev = 0.0, dc_state = 0.0, dc_coef = 0.0;
    double out_gain = 1.0;
    double rate = 192000.0;

private:
    void init_rate(double fs);
    void apply_settings(const PreampSettings& s);
    inline void fill_circuit(const PreampDrive& drive, double h);  // in the stage's source only
    // Fills both stages' element lists for their drives at dt and takes the
    // fixed lanes of stage[0]'s pair_lanes from them. Out of line: it runs
    // only when a fill key or a drive mode changed. Never allocates.
    [[gnu::noinline]] static void retake_pair_lanes(PreampStage* const stage[2], const PreampDrive drive[2]);
    void take_targets();
    // The three parts of process around the circuit step: smoothers, capsule
    // and chambers (the drive of the step: capsule_drive, the 1 or 2
    // chambers of chamber_inputs updated, drive_of their resistances); the
    // failure count and re-settle; the output. In the stage's source only;
    // never allocate.
    inline float capsule_drive(float u);
    inline size_t chamber_inputs(float p, Chamber* chambers[], float drive[], float voltage[]);
    inline PreampDrive drive_of(const float resistance[]) const;
    inline PreampDrive begin_sample(float u);
    inline void count_step(bool solved, PreampDrive drive);
    inline float end_sample();
    // Takes a converged solution of the step at dt (as step_circuit does). Never allocates.
    inline void accept(const std::array<double, 6>& solution);
};

}  // namespace solka
