#pragma once
// Solves through matrix slots resolved once. A binding records where each
// element's stamps land and which entries of the system can be non-zero at
// all; assembly then only adds into preallocated slots and the elimination
// skips what the pattern proves zero. The binding stays valid while the
// element kinds and nodes are unchanged; values may be refilled in place.
//
// A bound solve also splits the variables into linear ones (touched by no
// transistor) and the transistor terminals. Within one solve the linear part
// does not change, so it is factored once (no pivoting: conductance networks
// with GMIN are diagonally dominant; a weak pivot falls back to the full
// elimination) and each Newton iteration only solves the small system of the
// transistor terminals. The Newton step is the same as the plain one up to
// rounding.

#include <cstdint>
#include <span>
#include <vector>

#include "circuit/circuit.h"

namespace solka {

struct CircuitBinding {
    struct Stamp {
        int32_t slot[9];   // matrix slots (row*n + col), -1 where a terminal is ground
        int32_t row[3];    // rhs rows of the element's terminals, -1 for ground
        int32_t local[9];  // transistors: slots in the terminal system (m*m), -1 for ground
    };
    static constexpr size_t MAX_TERMINALS = SolverWorkspace::MAX_TERMINALS;  // larger sets: full elimination
    std::vector<Stamp> stamps;          // one per element
    std::vector<uint64_t> pattern;      // per row: bit c set where column c may be non-zero
    size_t n = 0;
    uint64_t id = 0;  // unique per bind_circuit call (copies share it: same structure)

    bool reduced = false;                 // the split form applies
    std::vector<uint32_t> linear_order;   // linear variables, in elimination order
    std::vector<uint32_t> terminals;      // terminal variables; position = local index
    std::vector<uint64_t> linear_pattern; // per row: non-zero columns of the linear part
    std::vector<uint64_t> lower_rows;     // per variable k: rows updated when k is eliminated
    std::vector<uint64_t> upper_cols;     // per variable k: columns right of k in its factored row
    // The same two sets as index lists, per linear variable in elimination
    // order: lower_start[q] .. lower_start[q+1] index lower_index.
    std::vector<uint32_t> lower_start, lower_index, upper_start, upper_index;
    // The linear part gathered per entry: term_start[q] .. term_start[q+1]
    // index terms (element, sign) that add into linear_slots[q]; rows alike
    // for the source terms. Summing per entry in element order gives the
    // same numbers as stamping element by element.
    struct Term {
        uint32_t element;
        double sign;
    };
    std::vector<uint32_t> transistors;  // element indices of the transistors
    std::vector<int32_t> linear_slots;
    std::vector<double> slot_base;  // GMIN on the diagonal, else 0
    std::vector<uint32_t> slot_term_start;
    std::vector<Term> slot_terms;
    std::vector<uint32_t> source_term_start;  // n + 1
    std::vector<Term> source_terms;
};

// Resolves the slots of circuit; allocates. n must be at most 64.
CircuitBinding bind_circuit(const Circuit& circuit);

// The same system as the plain assembly, through the bound slots (identical
// numbers). Never allocates.
void assemble_system(const Circuit& circuit, const CircuitBinding& binding, std::span<const double> x,
                     SolverWorkspace& workspace);
// The plain elimination, skipping entries that the binding's pattern (with
// its fill-in) proves zero. Never allocates.
Result<void, size_t> solve_dense(SolverWorkspace& workspace, const CircuitBinding& binding);
// One Newton attempt through the bound slots. Never allocates.
NewtonOutcome newton_solve(const Circuit& circuit, const CircuitBinding& binding, std::span<double> x,
                           unsigned max_iterations, double step_limit, SolverWorkspace& workspace);
// solve_circuit through the bound slots and the split form; the same results
// up to rounding. Never allocates.
Result<void, SolveError> solve_circuit(const Circuit& circuit, const CircuitBinding& binding,
                                       std::span<const double> x_start, unsigned max_iterations,
                                       SolverWorkspace& workspace, std::span<double> x_out);

}  // namespace solka
