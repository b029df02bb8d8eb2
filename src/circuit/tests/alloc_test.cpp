// Proves that a successful solve never allocates: global operator new is
// replaced by a counter for this test program.
#include <gtest/gtest.h>

#include <vector>

#include "core/testing/alloc_counter.h"
#include "circuit/circuit.h"
#include "circuit/fast/binding.h"

namespace solka {
namespace {

TEST(CircuitAllocation, SolveSuccessPathNeverAllocates) {
    using E = Element;
    const double h = 1.0 / 96000;
    Circuit c{{E::conductance(1, 0, 0.02), E::current_source(1, 0, 1.2), E::conductance(1, 2, 1.0 / 1370),
               E::conductance(2, 0, 1.0 / 111), E::conductance(2, 3, 1e-6 / h), E::conductance(4, 3, 1.0 / 82000),
               E::bipolar_transistor(true, 4, 3, 6, 3.5e-14, 300, 5), E::conductance(5, 4, 1.0 / 3290),
               E::conductance(5, 0, 1.0 / 560), E::current_source(5, 0, 13.0 / 560),
               E::conductance(6, 0, 1.0 / 560)},
              6};
    CircuitBinding b = bind_circuit(c);
    SolverWorkspace ws(6);
    std::vector<double> x(6, 0.0), out(6, 0.0);
    // From zero the supply node is 56 V away: after nine steps at the 1 V limit
    // the damping falls to its floor, and the last volts close geometrically.
    ASSERT_TRUE(solve_circuit(c, x, 1000, ws, out).ok());
    x = out;
    Circuit singular{{E::conductance(1, 0, -GMIN)}, 1};
    SolverWorkspace ws1(1);
    const uint64_t before = solka::test::allocation_count();
    for (int i = 0; i < 100; ++i) {
        c.elements[3].value[0] = 1.0 / (111.0 + i);  // refilled in place
        bool ok = solve_circuit(c, x, 60, ws, out).ok();
        ok = ok && solve_circuit(c, b, x, 60, ws, out).ok();
        ASSERT_TRUE(ok);
    }
    // The failure path returns an error type without allocating too.
    double s0 = 0.0, s1 = 0.0;
    bool failed = !solve_circuit(singular, std::span<const double>(&s0, 1), 60, ws1, std::span<double>(&s1, 1)).ok();
    EXPECT_EQ(solka::test::allocation_count() - before, 0u);
    EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace solka
