#pragma once
// A small nodal solver for vacuum-tube circuits: components between numbered
// nodes (node 0 is ground), trapezoidal integration with a backward-Euler
// first step, a step-limited Newton iteration, source-stepped operating
// points and sub-stepping down to 1/64 of a sample.
//
// This file and tube_circuit.cpp are the plain model: the nodal equations
// with the library's device laws (tube_devices.h), solved as one dense
// system (`SolveMethod::full`), and the Newton loop, the limits and the
// stepping every method shares. The faster forms of the same solve live in
// fast/ and are checked against this one in tests:
// - `SolveMethod::sparse` (the default; fast/sparse_solve.cpp) stamps and
//   eliminates the variables no device touches only when a linear value
//   changes, then each Newton iteration adds the device stamps and
//   eliminates the rest of the sparse nodal matrix in an order found once
//   per circuit (fast/sparse_plan.h), falling back to the dense LU with
//   partial pivoting when a pivot turns too small;
// - `SolveMethod::reduced` factorises the linear part and solves only the
//   small system of the device ports (and of the resistors that change every
//   sample);
// - the compressor's two fixed circuits also run compiled steps that do a
//   whole sample in straight-line code (fast/lanes.h).

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "compressor/tube_component.h"

namespace solka {

enum class SolveMethod { sparse, reduced, full };

inline constexpr double TUBE_GMIN = 1e-12;           // siemens, every node to ground
inline constexpr double TUBE_NEWTON_LIMIT = 10.0;    // volts, largest node move per iteration
inline constexpr double TUBE_PIVOT_MIN = 1e-300;
// The fixed elimination order gives way to partial pivoting when a pivot is
// this much smaller than an entry below it.
inline constexpr double TUBE_SPARSE_PIVOT_RATIO = 1e-3;
// A compiled step keeps its factorisation for the next Newton iteration once
// a full step moved no node further than the first (volts) and no vacuum
// diode further than the second: a diode's conductance changes fastest as it
// starts and stops conducting, where the old one slows convergence most.
inline constexpr double TUBE_CHORD_STEP = 1.0;
inline constexpr double TUBE_CHORD_DIODE_STEP = 0.01;
// Below this (volts) a vacuum diode conducts under 1e-11 S: its moves there
// do not count against keeping the factorisation.
inline constexpr double TUBE_CHORD_DIODE_OFF = -2.5;
inline constexpr int TUBE_MAX_DEPTH = 6;             // sub-steps down to 1/64 of a sample

// Dense LU with partial pivoting, in place: a is n x n row-major, b has n
// entries and receives the solution, perm n entries of scratch. Returns false
// when a pivot falls below TUBE_PIVOT_MIN. Never allocates.
bool lu_solve(std::vector<double>& a, std::vector<double>& b, std::vector<int>& perm);
// The same in two halves: factorise a (n x n) in place, then solve for b.
bool lu_factor(double* a, int n, int* perm);
void lu_substitute(const double* a, int n, const int* perm, double* b);

struct SparsePlan;  // fast/sparse_plan.h

struct TubeCircuit {
    enum class SolveKind : uint8_t { dc, backward_euler, trapezoidal };
    // A Newton target (solve, h, source scale, input) computed into `xhat`.
    using SparseKernel = bool (*)(TubeCircuit&, SolveKind, double, double, double);

    std::vector<TubeComponent> components;
    uint32_t node_count = 0;               // n, ground included
    std::vector<uint32_t> node_map;        // node -> variable position; ground maps to the zero slot
    std::vector<double> x;                 // node voltages (n - 1), plus one zero slot for ground
    std::vector<double> x_prev;            // last accepted step
    std::array<std::vector<double>, TUBE_MAX_DEPTH + 1> save;
    std::vector<double> i_cap;             // history current per capacitor, list order
    std::array<double, 8> var_r{1, 1, 1, 1, 1, 1, 1, 1};
    std::array<double, 2> var_c{1e-9, 1e-9};
    double h = 1.0 / 48000.0;
    double u_prev = 0.0;
    bool first_step = true;
    int max_iter = 60;
    double tolerance = 1e-5;
    uint64_t forced = 0;                   // sub-steps accepted without convergence
    uint64_t iterations = 0;               // Newton iterations, running count
    uint64_t retries = 0;                  // compiled steps that failed and went the ordinary way
    uint64_t refactorisations = 0;         // rebuilds of the linear part, running count
    uint64_t factorisations = 0;           // eliminations of the device block in Newton iterations
    uint64_t linear_epoch = 0;             // names the present linear part; unique in the process
    std::vector<uint32_t> fixed_list;      // var_r indices that change every sample
    uint8_t fixed_mask = 0;                // the same as bits
    std::array<uint64_t, 8> key_mask{};    // per var_r: all ones unless it is fixed
    uint64_t pivot_fallbacks = 0;          // sparse eliminations redone with partial pivoting
    SolveMethod method = SolveMethod::sparse;
    // The device linearisation of the compiled step's last Newton iteration
    // (port voltages, currents, slopes): within the tolerance of the accepted
    // solution, so the next sample's first iteration starts from it instead
    // of evaluating the devices again. Anything else that moves x clears it.
    struct LastEvaluation {
        bool valid = false;
        std::array<double, TUBE_MAX_PORTS> vp{}, j0{}, gd{};
        std::array<double, TUBE_MAX_TRIODES> gx{};
    };
    LastEvaluation last_eval;

    // Orders the variables, sizes every vector and matrix and sets the
    // defaults; allocates.
    static TubeCircuit compile(std::vector<TubeComponent> components, uint32_t n, double fs,
                               std::vector<uint32_t> fixed_list);

    // Source-stepped DC solution; afterwards x_prev = x, capacitor histories
    // cleared, first_step set and u_prev = 0. Returns whether the last solve
    // converged. Never allocates.
    bool operating_point();
    // One sample with the input moving linearly from u_prev to u. A step that
    // does not converge is split down to 1/64 of a sample; what still fails is
    // accepted and counted in `forced`. Never allocates.
    bool step(double u);

    // Installs elimination code compiled for plan p; refused (false) unless p
    // is this circuit's own plan. Never allocates.
    bool use_kernel(const SparsePlan& p, SparseKernel kernel);

    // Voltage of a circuit node (0 is ground).
    double v(uint32_t node) const { return x[node_map[node]]; }
    uint32_t unknowns() const { return node_count - 1; }

    // ---- internals below; laid out at compile time ----

    struct Port {        // a branch voltage x[a] - x[b] carrying a device current a -> b
        uint32_t a, b;
    };
    struct CapRef {
        uint32_t a, b;   // variable positions
        double c;        // farads; < 0 selects var_c[k]
        uint32_t k;
    };

    struct Junction {    // step limit of a diode: limit and critical voltage
        uint32_t a, b;   // variable positions
        double lim, crit;
        bool vacuum;     // the vacuum diode's rule allows the move beyond crit as well
    };

    std::vector<Junction> junctions;       // vacuum diodes, then exp diodes
    std::vector<Port> ports;               // triode plates, triode grids, vacuum diodes, exp diodes, fixed resistors
    std::vector<uint32_t> triode_comp, vdiode_comp, ediode_comp, fixed_comp;  // component indices
    std::vector<CapRef> caps;
    std::vector<Port> exc_nodes;           // per excitation: current into a, out of b
    struct SourceRef {
        uint32_t q;      // excitation index
        uint32_t comp;   // the source or sink in `components`
    };
    std::vector<SourceRef> exc_sources;    // sources and sinks
    std::vector<uint32_t> cap_exc;         // per capacitor its excitation index
    std::vector<double> xhat, delta;
    std::vector<double> exc;               // excitation values of one solve

    // Device linearisation at the present port voltages: current j = j0 + g (v - v_k);
    // triodes couple their plate current to the grid voltage through g_cross.
    std::vector<double> vport, j0, gdiag, gcross;

    // Plain full nodal system.
    std::vector<double> full_a, full_b;
    std::vector<int> full_perm;

    bool solve(SolveKind kind, double hh, double s, double u, int iters);
    // The factor alpha on delta (the move to xhat, largest entry `big`)
    // under the global and the junction limits. Never allocates.
    double limited_step(double big) const;
    // Linear nodes first, then the nonlinear ones; then the ports, junctions
    // and excitations in the solver's order. Allocate.
    void order_variables();
    void lay_out_devices();
    void lay_out_excitations();
    bool substep(double u_start, double u_end, double hh, int depth);
    void accept_step(double hh);
    void evaluate_devices();        // plain laws
    bool newton_target_full(SolveKind kind, double hh, double s, double u);
    void fill_excitations(SolveKind kind, double hh, double s, double u);
    bool linear_value_fixed(uint32_t k) const { return k < 8 && ((fixed_mask >> k) & 1u) != 0; }
    double cap_value(const CapRef& cap) const { return cap.c < 0.0 ? var_c[cap.k] : cap.c; }
    // The linear stamps into the dense nn x nn matrix a (which it adds to);
    // without `with_var_r` it leaves out the elements whose value is a
    // var_r. Never allocates.
    void stamp_linear(double* a, SolveKind kind, double hh, bool with_var_r = true) const;

    // ---- what the faster solves keep (fast/sparse_solve.cpp, fast/lane_step.h) ----

    // Device constants in lanes of four, for the vectorised evaluation of the
    // reduced solve (the full solve keeps the plain scalar laws).
    struct TriodeLanes {
        double inv_mu[4], ex[4], inv_kg1[4], kp[4], inv_kp[4], kvb[4];
    };
    struct DiodeLanes {
        double i_s[4], v_knee[4], inv_slope[4];
    };
    std::vector<TriodeLanes> triode_lanes;   // ceil(triodes / 4)
    std::vector<DiodeLanes> ediode_lanes;    // ceil(exp diodes / 4)
    bool (*port_target)(TubeCircuit&) = nullptr;  // solver specialised for the port count

    // Cache of the linear part, valid for `cache_*`.
    bool cache_valid = false;
    bool cache_ok = false;
    SolveKind cache_kind = SolveKind::dc;
    SolveMethod cache_method = SolveMethod::sparse;
    double cache_h = 0.0;
    std::array<double, 8> cache_var_r{};
    std::array<double, 2> cache_var_c{};
    std::vector<double> lin;               // N x N linear matrix, factorised in place
    std::vector<int> lin_perm;
    std::vector<double> exc_resp;          // N x E responses to unit excitations (row-major by node)
    std::vector<double> port_resp;         // N x m responses to unit port currents
    std::vector<double> zport;             // m x m port impedances
    std::vector<double> zcross;            // zport's triode plate columns on the grid columns
    std::vector<double> x0, v0;            // voltages with all port currents zero
    std::vector<double> msys, rsys, cvec;  // m x m port system
    std::vector<int> mperm;
    // Sparse nodal system (fast/sparse_plan.h): the linear stamps in the
    // plan's compact slots, the working copy, the right side of one solve and
    // the reciprocal pivots. A fixed circuit may bring elimination code
    // compiled for its plan (`use_kernel`); otherwise the plan is walked.
    std::shared_ptr<const SparsePlan> plan;  // shared by copies; `fits` false when too large
    SparseKernel sparse_kernel = nullptr;
    std::vector<double> sp_base, sp_a, sp_rhs, sp_inv;
    bool sp_prefix_ok = true;  // false: a linear pivot failed, the dense LU takes over
    // A gliding pot changes a var_r every sample. The sparse linear stamps
    // without the var_r elements are kept for the kind of solve, h and var_c
    // they were stamped for, with the compact slots each var_r element
    // stamps into (ground's go to the spare slot): a change of var_r alone
    // adds those few conductances to a copy and eliminates the linear
    // variables again, instead of stamping the whole circuit.
    struct VarStamp {
        uint16_t aa, bb, ab, ba;  // +g, +g, -g, -g
        uint32_t k;               // var_r index
    };
    std::vector<VarStamp> sp_var_stamps;
    std::vector<double> sp_const;
    bool sp_const_valid = false;
    SolveKind sp_const_kind = SolveKind::dc;
    double sp_const_h = 0.0;
    std::array<double, 2> sp_const_var_c{};
    std::vector<double> col;               // scratch column

    // Sizes the faster forms' storage and finds the sparse plan; allocates.
    void prepare_fast_forms();
    // Whatever the method needs before the Newton iterations of one solve;
    // false when the linear part cannot be factorised. Never allocates.
    bool prepare_solve(SolveKind kind, double hh, double s, double u);
    // The Newton target of the present x into xhat, by the method chosen.
    // Never allocates.
    bool newton_target(SolveKind kind, double hh, double s, double u);
    // The sparse solve's part that does not depend on the node voltages: the
    // linear part (refreshed when a value changed), the excitations, and the
    // right side after the linear variables' forward substitution, in sp_rhs.
    // False when the linear part cannot be factorised. Never allocates.
    bool prepare_sparse(SolveKind kind, double hh, double s, double u);
    void evaluate_devices_fast();   // four lanes at a time
    bool newton_target_reduced();
    bool newton_target_sparse(SolveKind kind, double hh, double s, double u);
    bool refresh_linear_part(SolveKind kind, double hh);
    // Whether the cached linear part is the one for this solve. The key holds
    // the kind of solve: a DC matrix has no capacitor terms and must never
    // serve the first transient step, whose h may be the same. The values
    // compare by their bits, all at once (the resistors that change every
    // sample masked out): a value that compares equal with different bits
    // (-0, +0) gives the same matrix. Never allocates.
    bool linear_key_same(SolveKind kind, double hh) const {
        if (!cache_valid || method != cache_method || kind != cache_kind ||
            (kind != SolveKind::dc && !(hh == cache_h)))
            return false;
        uint64_t differ = 0;
        for (uint32_t k = 0; k < 8; ++k)
            differ |= (std::bit_cast<uint64_t>(var_r[k]) ^ std::bit_cast<uint64_t>(cache_var_r[k])) & key_mask[k];
        for (uint32_t k = 0; k < 2; ++k)
            differ |= std::bit_cast<uint64_t>(var_c[k]) ^ std::bit_cast<uint64_t>(cache_var_c[k]);
        return differ == 0;
    }
    // sp_base from the stamps without the var_r elements (restamped only
    // when the kind of solve, h or a var_c changed) plus those elements at
    // their slots; never allocates.
    void stamp_sparse_base(SolveKind kind, double hh);
    // The linear part factorised for the sparse solve (its linear variables)
    // or for the reduced one (responses and port impedances); never allocate.
    bool factor_sparse_prefix();
    bool factor_port_responses();
    void lay_out_device_lanes();    // the device constants in lanes; allocates
};

}  // namespace solka
