/*
 * Finds the node voltages of a nonlinear circuit by Newton iteration on dense matrices.
 * solve_circuit runs newton_solve for up to two attempts, and each iteration there calls
 * assemble_system and then solve_dense, which pass the matrix and right-hand side through the
 * shared SolverWorkspace. Elimination destroys the matrix and turns the right-hand side into the
 * step, so the system must be assembled anew before each solve. Wrong sizes or node indexes stop
 * the process, while a missing pivot or lack of convergence is returned as a result.
 */
#include "circuit/circuit.h"

#include <cstdio>
#include <cstdlib>

namespace solka {

namespace circuit_detail {

// Circuits are built in code, so a bad node index is a programming error.
void fatal(const char* what) {
    std::fprintf(stderr, "solka circuit: %s\n", what);
    std::abort();
}

void fatal_sizes() { fatal("voltage vectors differ in length or are shorter than the node count"); }

// An index equal to n is valid, because node 0 is ground and node k is variable k - 1: with n = 3
// the nodes are 0 to 3. Two-terminal elements leave their third slot unused, so it is not checked.
void check_nodes(const Element& e, size_t n) {
    size_t count = e.kind == Element::Kind::BipolarTransistor ? 3 : 2;
    for (size_t t = 0; t < count; ++t)
        if (e.node[t] > n) fatal("element node index beyond the circuit's node count");
}

}  // namespace circuit_detail

using circuit_detail::check_nodes;
using circuit_detail::fatal;

// All allocation happens here, which lets the solves run without any. The schur buffer has a fixed
// 8 * 8 = 64 entries whatever n is.
SolverWorkspace::SolverWorkspace(size_t n_)
    : matrix(n_ * n_, 0.0), rhs(n_, 0.0), n(n_), linear(n_ * n_, 0.0), factor(n_ * n_, 0.0), sources(n_, 0.0),
      lower(n_ * n_, 0.0), upper(n_ * n_, 0.0), inv_pivot(n_, 0.0), schur(MAX_TERMINALS * MAX_TERMINALS, 0.0) {}

std::string SolveError::text() const {
    // The column is printed 0-based, so column 0 belongs to node 1.
    if (kind == Kind::singular) return "singulárna matica v stĺpci " + std::to_string(column);
    return "NR nekonvergovala";
}

namespace {

// Ground has no entry in x. Without the test, node - 1 would wrap around for node 0.
inline double node_voltage(std::span<const double> x, uint64_t node) { return node == 0 ? 0.0 : x[node - 1]; }

// The stamps of one element into the n*n matrix a and the residual f; rows
// and columns of ground are dropped.
void stamp_element(const Element& e, std::span<const double> x, size_t n, double* a, double* f) {
    // Entries accumulate, since several elements may meet at a node. With n = 3, row 1 and column
    // 2 land in a[1].
    auto add = [&](uint64_t row, uint64_t col, double v) {
        if (row != 0 && col != 0) a[(row - 1) * n + (col - 1)] += v;
    };
    auto addf = [&](uint64_t row, double v) {
        if (row != 0) f[row - 1] += v;
    };
    switch (e.kind) {
        case Element::Kind::Conductance: {
            const uint64_t na = e.node[0], nb = e.node[1];
            const double g = e.value[0];
            // The residual sums the currents leaving each node: 1 V across 1 mS adds 1 mA at na
            // and takes 1 mA off at nb.
            const double i = g * (node_voltage(x, na) - node_voltage(x, nb));
            addf(na, i);
            addf(nb, -i);
            add(na, na, g);
            add(nb, nb, g);
            add(na, nb, -g);
            add(nb, na, -g);
            break;
        }
        case Element::Kind::CurrentSource:
            // The source feeds current into its first node, hence the minus sign. It does not
            // depend on voltage, so the Jacobian gets nothing.
            addf(e.node[0], -e.value[0]);
            addf(e.node[1], e.value[0]);
            break;
        case Element::Kind::BipolarTransistor: {
            const uint64_t nc = e.node[0], nbs = e.node[1], ne = e.node[2];
            const TransistorEval t =
                evaluate_transistor(e, node_voltage(x, nc), node_voltage(x, nbs), node_voltage(x, ne));
            // The residual of all three terminals, then the rows C, B, E.
            addf(nc, t.f_c);
            addf(nbs, t.f_b);
            addf(ne, t.f_e);
            add(nc, nbs, t.jc_b);
            add(nc, ne, t.jc_e);
            add(nc, nc, t.jc_c);
            add(nbs, nbs, t.jb_b);
            add(nbs, ne, t.jb_e);
            add(nbs, nc, t.jb_c);
            add(ne, nbs, t.je_b);
            add(ne, ne, t.je_e);
            add(ne, nc, t.je_c);
            break;
        }
    }
}

}  // namespace

void assemble_system(const Circuit& circuit, std::span<const double> x, SolverWorkspace& ws) {
    const size_t n = circuit.node_count;
    // The workspace must match n exactly, but x may be longer.
    if (ws.n != n || x.size() < n) fatal("workspace or voltages sized for another circuit");
    double* a = ws.matrix.data();
    double* f = ws.rhs.data();
    // Stamps only add, and the last elimination left its remains here.
    std::fill(ws.matrix.begin(), ws.matrix.end(), 0.0);
    std::fill(ws.rhs.begin(), ws.rhs.end(), 0.0);
    for (size_t r = 0; r < n; ++r) {
        // This small conductance to ground gives even an unconnected node a pivot of 1e-9, well
        // above PIVOT_MIN.
        a[r * n + r] += GMIN;
        f[r] += GMIN * x[r];
    }
    for (const Element& e : circuit.elements) {
        // Must come before the stamp, which writes through raw pointers without bounds checks.
        check_nodes(e, n);
        stamp_element(e, x, n, a, f);
    }
    // Newton's step solves J * dx = -f, so the residual changes sign.
    for (size_t r = 0; r < n; ++r) f[r] = -f[r];
}

// Gaussian elimination with partial pivoting (equal magnitudes keep the
// earlier row), then back substitution.
Result<void, size_t> solve_dense(SolverWorkspace& ws) {
    const size_t n = ws.n;
    double* a = ws.matrix.data();
    double* r = ws.rhs.data();
    for (size_t k = 0; k < n; ++k) {
        size_t p = k;
        double best = std::fabs(a[k * n + k]);
        for (size_t i = k + 1; i < n; ++i) {
            const double m = std::fabs(a[i * n + k]);
            if (m > best) {
                best = m;
                p = i;
            }
        }
        // Written as a negation so that a NaN pivot also fails.
        if (!(best >= PIVOT_MIN)) return fail(k);
        if (p != k) {
            // Only rows are exchanged, together with their right-hand side, so dx keeps the order
            // of the variables.
            for (size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
            std::swap(r[k], r[p]);
        }
        const double* row_k = a + k * n;
        const double pivot = row_k[k];
        for (size_t i = k + 1; i < n; ++i) {
            double* row_i = a + i * n;
            // For rows (2, 1) and (1, 3) with right-hand side (3, 5), m = 0.5 leaves (0, 2.5) and
            // 3.5. Back substitution then gives 1.4 and (3 - 1.4) / 2 = 0.8.
            const double m = row_i[k] / pivot;
            if (m == 0.0) continue;
            for (size_t j = k; j < n; ++j) row_i[j] -= m * row_k[j];
            r[i] -= m * r[k];
        }
    }
    // Counts down from n - 1 to 0 without the unsigned index wrapping. Entries of r above k
    // already hold solution values.
    for (size_t k = n; k-- > 0;) {
        const double* row_k = a + k * n;
        double s = r[k];
        for (size_t j = k + 1; j < n; ++j) s -= row_k[j] * r[j];
        r[k] = s / row_k[k];
    }
    return {};
}

NewtonOutcome newton_solve(const Circuit& circuit, std::span<double> x, unsigned max_iterations, double step_limit,
                           SolverWorkspace& ws) {
    // Required by newton_loop, but stays false here: this linear step reports only ok or singular.
    bool fell_back = false;
    return circuit_detail::newton_loop(circuit.node_count, x, max_iterations, step_limit, ws,
                                       [&](size_t& column) {
                                           // x is the span that newton_loop updates in place, so
                                           // each call linearizes at the newest voltages.
                                           assemble_system(circuit, x, ws);
                                           auto solved = solve_dense(ws);
                                           if (solved) return circuit_detail::StepStatus::ok;
                                           column = solved.error();
                                           return circuit_detail::StepStatus::singular;
                                       },
                                       fell_back);
}

Result<void, SolveError> solve_circuit(const Circuit& circuit, std::span<const double> x_start,
                                       unsigned max_iterations, SolverWorkspace& ws, std::span<double> x_out) {
    if (x_start.size() != x_out.size()) fatal("x_start and x_out differ in length");
    if (x_out.size() < circuit.node_count) fatal("voltage vector shorter than the circuit's node count");
    return circuit_detail::two_attempts(max_iterations, [&](unsigned iterations, double step_limit) {
        // Each attempt starts from x_start again, not from where the first one ended. x_out must
        // therefore be separate storage. Values beyond the node count are copied and then left
        // alone.
        std::copy(x_start.begin(), x_start.end(), x_out.begin());
        return newton_solve(circuit, x_out, iterations, step_limit, ws);
    });
}

}  // namespace solka
