/*
 * Solves a tube circuit by nodal analysis, sample by sample. compile turns a component list into
 * reordered unknowns, device ports, junction limits and excitation slots, which later calls index
 * without checking them again. operating_point must settle the DC state before step advances time.
 * Both go through solve, a damped Newton loop that reads x and fills xhat and delta, while
 * accept_step alone carries x_prev and the capacitor currents forward in time. A step that does
 * not converge is split into halves.
 */
#include "compressor/tube_circuit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "compressor/tube_devices.h"

namespace solka {

// ---------------------------------------------------------------- dense LU

namespace {

// Ends the process when sizes or indices contradict each other, because going on would read or
// write outside the arrays.
[[noreturn]] void fatal_mismatch() { std::abort(); }

}  // namespace

// In-place LU with partial pivoting of an n x n row-major matrix; perm[k] is
// the row swapped into row k at column k.
bool lu_factor(double* a, int n, int* perm) {
    for (int k = 0; k < n; ++k) {
        int p = k;
        // The largest entry on or below the diagonal becomes the pivot, which keeps the
        // multipliers at magnitude 1 or less. For the rows (0 2 1), (1 1 0), (2 0 1), column 0
        // picks row 2, so perm[0] = 2.
        double best = std::fabs(a[k * n + k]);
        for (int i = k + 1; i < n; ++i) {
            const double m = std::fabs(a[i * n + k]);
            if (m > best) {
                best = m;
                p = i;
            }
        }
        if (!(best >= TUBE_PIVOT_MIN)) return false;  // also catches NaN
        perm[k] = p;
        if (p != k)
            for (int j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
        const double inv = 1.0 / a[k * n + k];
        for (int i = k + 1; i < n; ++i) {
            const double f = a[i * n + k] * inv;
            // The multiplier takes the place of the entry it eliminates, so a ends up holding both
            // factors and needs no second matrix.
            a[i * n + k] = f;
            // Nodal matrices have many zeros; a zero multiplier would leave the row as it is.
            if (f == 0.0) continue;
            for (int j = k + 1; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
        }
    }
    return true;
}

void lu_substitute(const double* a, int n, const int* perm, double* b) {
    // Whole rows were swapped during the factorisation, multipliers included,
    // so the right side takes every swap before the forward substitution.
    for (int k = 0; k < n; ++k)
        if (perm[k] != k) std::swap(b[k], b[perm[k]]);
    // The lower factor has an implied diagonal of ones, hence no division in this pass.
    for (int i = 1; i < n; ++i) {
        double s = b[i];
        for (int k = 0; k < i; ++k) s -= a[i * n + k] * b[k];
        b[i] = s;
    }
    // Runs from the last row up, since each row needs the unknowns to its right. The divisors are
    // the pivots that lu_factor accepted, so this must not run after it returned false.
    for (int k = n - 1; k >= 0; --k) {
        double s = b[k];
        for (int j = k + 1; j < n; ++j) s -= a[k * n + j] * b[j];
        b[k] = s / a[k * n + k];
    }
}

namespace {

// Conductance g between variable positions a and b of an n x n matrix; the
// ground slot (position n) is dropped.
void stamp_g(double* m, uint32_t n, uint32_t a, uint32_t b, double g) {
    // With one end at ground only the other end's diagonal entry remains: 1 mS from position 0 to
    // ground adds 0.001 to m[0] and nothing else.
    if (a < n) m[a * n + a] += g;
    if (b < n) m[b * n + b] += g;
    if (a < n && b < n) {
        m[a * n + b] -= g;
        m[b * n + a] -= g;
    }
}

// Transconductance: current a -> b controlled by the voltage c - d.
void stamp_gm(double* m, uint32_t n, uint32_t a, uint32_t b, uint32_t c, uint32_t d, double g) {
    // The current leaves node a and enters node b, so the two rows get opposite signs. Unlike
    // stamp_g this makes the matrix unsymmetric.
    if (a < n && c < n) m[a * n + c] += g;
    if (a < n && d < n) m[a * n + d] -= g;
    if (b < n && c < n) m[b * n + c] -= g;
    if (b < n && d < n) m[b * n + d] += g;
}

}  // namespace

// Overwrites a with its factors and b with the solution. On a false return b is untouched, but a
// may already be partly eliminated.
bool lu_solve(std::vector<double>& a, std::vector<double>& b, std::vector<int>& perm) {
    const size_t n = b.size();
    if (a.size() != n * n || perm.size() != n) fatal_mismatch();
    if (!lu_factor(a.data(), static_cast<int>(n), perm.data())) return false;
    lu_substitute(a.data(), static_cast<int>(n), perm.data(), b.data());
    return true;
}

// ---------------------------------------------------------------- compile

// ---------------------------------------------------------------- compile

TubeCircuit TubeCircuit::compile(std::vector<TubeComponent> list, uint32_t n, double fs,
                                 std::vector<uint32_t> fixed) {
    TubeCircuit c;
    c.components = std::move(list);
    c.node_count = n;
    c.fixed_list = std::move(fixed);
    c.h = 1.0 / fs;
    // n counts ground as node 0, so there are n - 1 unknowns.
    const uint32_t nn = n - 1;
    for (uint32_t k : c.fixed_list) {
        // The mask has eight bits, one for each var_r index.
        if (k >= 8) fatal_mismatch();
        c.fixed_mask = static_cast<uint8_t>(c.fixed_mask | (1u << k));
    }
    // A mask of 0 makes every value of a listed resistor look the same, so moving it does not
    // count as a change of the linear part.
    for (uint32_t k = 0; k < 8; ++k) c.key_mask[k] = c.linear_value_fixed(k) ? 0 : ~uint64_t{0};
    for (const auto& e : c.components) {
        const uint32_t top = std::max({e.a, e.b, e.c});
        if (top >= n) fatal_mismatch();
        // Both indices are checked for both kinds, so an index the component does not use must be
        // below 8 as well.
        if ((e.kind == TubeKind::variable_resistor || e.kind == TubeKind::variable_source) &&
            std::max(e.k, e.j) >= 8)
            fatal_mismatch();
        if (e.kind == TubeKind::variable_capacitor && e.k >= 2) fatal_mismatch();
    }
    // Must come before the two layout calls, which store positions taken from node_map.
    c.order_variables();
    // The extra entry at position nn stands for ground and has to stay 0, so that voltage
    // differences can be taken without testing for ground.
    c.x.assign(nn + 1, 0.0);
    c.x_prev = c.x;
    for (auto& s : c.save) s = c.x;
    c.xhat = c.x;
    c.delta = c.x;
    c.lay_out_devices();
    c.lay_out_excitations();
    const size_t mp = c.ports.size();
    c.i_cap.assign(c.caps.size(), 0.0);
    c.vport.assign(mp, 0.0);
    c.j0.assign(mp, 0.0);
    c.gdiag.assign(mp, 0.0);
    c.gcross.assign(c.triode_comp.size(), 0.0);
    c.exc.assign(c.exc_nodes.size(), 0.0);
    c.full_a.assign(size_t(nn) * nn, 0.0);
    c.full_b.assign(nn, 0.0);
    c.full_perm.assign(nn, 0);
    c.prepare_fast_forms();
    return c;
}

// Numbers the nodes that touch no device first and the device nodes last, so each group is
// contiguous. With n = 4 and one diode from node 1 to ground, nodes 2 and 3 get positions 0 and 1,
// node 1 gets 2 and ground gets 3.
void TubeCircuit::order_variables() {
    const uint32_t n = node_count, nn = n - 1;
    std::vector<bool> nonlinear(n, false);
    for (const auto& e : components) {
        switch (e.kind) {
            case TubeKind::triode:
                nonlinear[e.a] = nonlinear[e.b] = nonlinear[e.c] = true;
                break;
            case TubeKind::vacuum_diode:
            case TubeKind::exp_diode:
                nonlinear[e.a] = nonlinear[e.b] = true;
                break;
            case TubeKind::variable_resistor:
                // A listed variable resistor is handled as a device port, so its ends belong to
                // the device group.
                if (linear_value_fixed(e.k)) nonlinear[e.a] = nonlinear[e.b] = true;
                break;
            default:
                break;
        }
    }
    node_map.assign(n, nn);  // ground reads the zero slot
    uint32_t pos = 0;
    for (uint32_t node = 1; node < n; ++node)
        if (!nonlinear[node]) node_map[node] = pos++;
    for (uint32_t node = 1; node < n; ++node)
        if (nonlinear[node]) node_map[node] = pos++;
}

void TubeCircuit::lay_out_devices() {
    // Ports, in the order the device evaluation fills them.
    const auto& m = node_map;
    for (uint32_t i = 0; i < components.size(); ++i) {
        const auto& e = components[i];
        if (e.kind == TubeKind::triode) triode_comp.push_back(i);
        if (e.kind == TubeKind::vacuum_diode) vdiode_comp.push_back(i);
        if (e.kind == TubeKind::exp_diode) ediode_comp.push_back(i);
        if (e.kind == TubeKind::variable_resistor && linear_value_fixed(e.k)) fixed_comp.push_back(i);
    }
    // With nt triodes, triode t owns port t (a to c) and port nt + t (b to c). evaluate_devices
    // and newton_target_full rely on this order, so change all three together.
    for (uint32_t i : triode_comp) ports.push_back({m[components[i].a], m[components[i].c]});
    for (uint32_t i : triode_comp) ports.push_back({m[components[i].b], m[components[i].c]});
    for (uint32_t i : vdiode_comp) ports.push_back({m[components[i].a], m[components[i].b]});
    for (uint32_t i : ediode_comp) ports.push_back({m[components[i].a], m[components[i].b]});
    for (uint32_t i : fixed_comp) ports.push_back({m[components[i].a], m[components[i].b]});
    for (uint32_t i : vdiode_comp) junctions.push_back({m[components[i].a], m[components[i].b], 0.5, -0.5, true});
    for (uint32_t i : ediode_comp) {
        const TubeComponent& e = components[i];
        // A knee of 1.4638 V and a slope of 0.0309 V give 0.0927 V and 1.3093 V.
        junctions.push_back({m[e.a], m[e.b], 3.0 * e.v_slope, e.v_knee - 5.0 * e.v_slope, false});
    }
}

void TubeCircuit::lay_out_excitations() {
    // Sources, sinks and capacitor histories, in list order.
    const auto& m = node_map;
    const uint32_t nn = unknowns();
    for (uint32_t i = 0; i < components.size(); ++i) {
        const TubeComponent& e = components[i];
        // The slot about to be appended, so each source or capacitor can find its entry in exc
        // later.
        const auto q = static_cast<uint32_t>(exc_nodes.size());
        switch (e.kind) {
            case TubeKind::source:
            case TubeKind::variable_source:
                // The first position of a pair receives the current and the second gives it up;
                // here the second is ground.
                exc_nodes.push_back({m[e.a], nn});
                exc_sources.push_back({q, i});
                break;
            case TubeKind::current_sink:
                // The ends are swapped because a sink draws its current out of a and returns it at
                // b.
                exc_nodes.push_back({m[e.b], m[e.a]});
                exc_sources.push_back({q, i});
                break;
            case TubeKind::capacitor:
                exc_nodes.push_back({m[e.a], m[e.b]});
                caps.push_back({m[e.a], m[e.b], e.value, 0});
                cap_exc.push_back(q);
                break;
            case TubeKind::variable_capacitor:
                exc_nodes.push_back({m[e.a], m[e.b]});
                // The capacitance is not copied, only the index, so a later change of var_c takes
                // effect through cap_value.
                caps.push_back({m[e.a], m[e.b], -1.0, e.k});
                cap_exc.push_back(q);
                break;
            default:
                break;
        }
    }
}

// ---------------------------------------------------------------- the nodal equations

void TubeCircuit::stamp_linear(double* a, SolveKind kind, double hh, bool with_var_r) const {
    const uint32_t nn = unknowns();
    const auto& m = node_map;
    for (const auto& e : components) {
        switch (e.kind) {
            case TubeKind::resistor:
                stamp_g(a, nn, m[e.a], m[e.b], 1.0 / std::max(e.value, 1e-6));
                break;
            case TubeKind::variable_resistor:
                // Listed resistors are left out because their conductance arrives through their
                // port; stamping it here too would count it twice.
                if (with_var_r && !linear_value_fixed(e.k))
                    stamp_g(a, nn, m[e.a], m[e.b], 1.0 / std::max(var_r[e.k], 0.001));
                break;
            case TubeKind::source:
                stamp_g(a, nn, m[e.a], nn, 1.0 / e.r);
                break;
            case TubeKind::variable_source:
                if (with_var_r) stamp_g(a, nn, m[e.a], nn, 1.0 / std::max(var_r[e.j], 0.001));
                break;
            default:
                break;
        }
    }
    if (kind != SolveKind::dc) {
        // A capacitor becomes a conductance of C/h for backward Euler and 2C/h for the trapezoidal
        // rule: 1 uF at 48 kHz gives 0.048 S or 0.096 S. At DC it is left out, as an open circuit.
        const double f = (kind == SolveKind::backward_euler ? 1.0 : 2.0) / hh;
        for (const auto& cap : caps) stamp_g(a, nn, cap.a, cap.b, f * cap_value(cap));
    }
    // A small conductance from each node to ground keeps a node that hangs only on capacitors from
    // having an empty row at DC.
    for (uint32_t i = 0; i < nn; ++i) a[i * nn + i] += TUBE_GMIN;
}

void TubeCircuit::fill_excitations(SolveKind kind, double hh, double s, double u) {
    // Voltage sources enter as the current v/r, matching the 1/r stamped by stamp_linear, so both
    // must use the same resistance floor. With k = 0 the source is a supply scaled by s; otherwise
    // it carries the input u.
    for (const SourceRef& src : exc_sources) {
        const TubeComponent& e = components[src.comp];
        double v;
        if (e.kind == TubeKind::current_sink)
            v = s * e.value;
        else
            v = (e.k == 0 ? s * e.value : u) / (e.kind == TubeKind::source ? e.r : std::max(var_r[e.j], 0.001));
        exc[src.q] = v;
    }
    const double f = (kind == SolveKind::backward_euler ? 1.0 : 2.0) / hh;
    const bool trapezoidal = kind == SolveKind::trapezoidal;
    for (size_t ci = 0; ci < caps.size(); ++ci) {
        const CapRef& cap = caps[ci];
        double hist = 0.0;
        if (kind != SolveKind::dc) {
            const double vp = x_prev[cap.a] - x_prev[cap.b];
            // The part of the capacitor current already known from the last accepted state. With 1
            // uF at 48 kHz, 1 V across it and 0.01 A flowing, the trapezoidal value is 0.096 +
            // 0.01 = 0.106 A.
            hist = f * cap_value(cap) * vp + (trapezoidal ? i_cap[ci] : 0.0);
        }
        exc[cap_exc[ci]] = hist;
    }
}

// ---------------------------------------------------------------- devices
void TubeCircuit::evaluate_devices() {
    const size_t mp = ports.size();
    for (size_t q = 0; q < mp; ++q) vport[q] = x[ports[q].a] - x[ports[q].b];
    const size_t nt = triode_comp.size();
    for (size_t t = 0; t < nt; ++t) {
        const TriodeModel& tm = components[triode_comp[t]].triode;
        const TriodeEval r = triode_eval(tm, vport[t], vport[nt + t]);
        j0[t] = r.ip;
        gdiag[t] = r.dip_dvpk;
        gcross[t] = r.dip_dvgk;
        // The grid current is linearised in the grid voltage alone, so it needs no cross term.
        j0[nt + t] = r.ig;
        gdiag[nt + t] = r.dig_dvgk;
    }
    size_t q = 2 * nt;
    for (size_t i = 0; i < vdiode_comp.size(); ++i, ++q) {
        const DiodeEval r = vacuum_diode_eval(vport[q]);
        j0[q] = r.i;
        gdiag[q] = r.di;
    }
    for (size_t i = 0; i < ediode_comp.size(); ++i, ++q) {
        const TubeComponent& e = components[ediode_comp[i]];
        const DiodeEval r = exp_diode_eval(e.i_s, e.v_knee, e.v_slope, vport[q]);
        j0[q] = r.i;
        gdiag[q] = r.di;
    }
    // A resistor is linear, so j0 - gdiag * vport cancels and only its conductance reaches the
    // equations.
    for (size_t i = 0; i < fixed_comp.size(); ++i, ++q) {
        const double g = 1.0 / std::max(var_r[components[fixed_comp[i]].k], 0.001);
        j0[q] = g * vport[q];
        gdiag[q] = g;
    }
}


// Linearises the devices at x and solves the whole dense system for the voltages themselves, not
// for a correction. The result goes to xhat and x stays as it was; solve decides how far to move.
bool TubeCircuit::newton_target_full(SolveKind kind, double hh, double s, double u) {
    evaluate_devices();
    const uint32_t nn = unknowns();
    double* a = full_a.data();
    double* b = full_b.data();
    std::fill(full_a.begin(), full_a.end(), 0.0);
    std::fill(full_b.begin(), full_b.end(), 0.0);
    stamp_linear(a, kind, hh);
    fill_excitations(kind, hh, s, u);
    for (size_t q = 0; q < exc_nodes.size(); ++q) {
        if (exc_nodes[q].a < nn) b[exc_nodes[q].a] += exc[q];
        if (exc_nodes[q].b < nn) b[exc_nodes[q].b] -= exc[q];
    }
    const size_t mp = ports.size();
    const size_t nt = triode_comp.size();
    for (size_t q = 0; q < mp; ++q) {
        const Port& p = ports[q];
        stamp_g(a, nn, p.a, p.b, gdiag[q]);
        // The tangent's current at zero voltage, moved to the right side. A diode passing 2 mA at
        // 1 V with a slope of 5 mS gives c = -3 mA, so b gains 3 mA at p.a and loses 3 mA at p.b.
        double c = j0[q] - gdiag[q] * vport[q];
        if (q < nt) {
            const Port& g = ports[nt + q];
            stamp_gm(a, nn, p.a, p.b, g.a, g.b, gcross[q]);
            c -= gcross[q] * vport[nt + q];
        }
        if (p.a < nn) b[p.a] -= c;
        if (p.b < nn) b[p.b] += c;
    }
    if (!lu_factor(a, static_cast<int>(nn), full_perm.data())) return false;
    lu_substitute(a, static_cast<int>(nn), full_perm.data(), b);
    std::copy(full_b.begin(), full_b.end(), xhat.begin());
    xhat[nn] = 0.0;
    return true;
}

// ---------------------------------------------------------------- Newton iteration

// ---------------------------------------------------------------- Newton iteration

bool TubeCircuit::solve(SolveKind kind, double hh, double s, double u, int iters) {
    // Starts from whatever x holds and leaves the last iterate there even on failure, so the
    // caller must restore x if it wants the old state.
    if (!prepare_solve(kind, hh, s, u)) return false;
    const uint32_t nn = unknowns();
    double* xv = x.data();  // the targets read x and write xhat: no restrict here
    double* dv = delta.data();
    const double* xh = xhat.data();
    for (int it = 0; it < iters; ++it) {
        ++iterations;
        if (!newton_target(kind, hh, s, u)) return false;
        double big = 0.0;
        for (uint32_t i = 0; i < nn; ++i) {
            const double d = xh[i] - xv[i];
            dv[i] = d;
            const double m = std::fabs(d);
            big = m > big ? m : big;
            // A comparison with NaN is false, so the line above would pass over it. Once big is
            // NaN it stays NaN and ends the solve before x is touched.
            if (!(m == m)) big = m;  // NaN from the devices stays visible
        }
        // limited_step reads delta at the ground position for junctions that have a grounded end.
        dv[nn] = 0.0;
        if (!(big == big)) return false;
        const double alpha = limited_step(big);
        // Converged when every |alpha delta_i| / (|x_i| + 1) is below the
        // tolerance, tested without the divisions.
        bool converged = true;
        for (uint32_t i = 0; i < nn; ++i) {
            const double d = alpha * dv[i];
            converged = converged & (std::fabs(d) < tolerance * (std::fabs(xv[i]) + 1.0));
            xv[i] += d;
        }
        // The first pass is not accepted however small its move, so even a linear circuit takes
        // two, and iters = 1 cannot succeed.
        if (converged && it > 0) return true;
    }
    return false;
}

double TubeCircuit::limited_step(double big) const {
    // One factor scales all nodes and so keeps the direction of the move. With a limit of 10 V and
    // a target of (66.7, 33.3) V from zero, alpha is 0.15 and the nodes move to 10 V and 5 V.
    double alpha = big <= TUBE_NEWTON_LIMIT ? 1.0 : TUBE_NEWTON_LIMIT / big;
    // Junction limits: vacuum diodes, then exponential diodes.
    for (const Junction& jn : junctions) {
        const double v_old = x[jn.a] - x[jn.b];
        const double dj = delta[jn.a] - delta[jn.b];
        // Only forward moves that end beyond crit are held back, because there the current rises
        // steeply; moves in reverse pass freely.
        if (dj > 0.0 && v_old + alpha * dj > jn.crit) {
            // From below, the junction may reach crit and go lim past it: 0.3 V under crit with
            // lim = 0.1 V allows 0.4 V. A vacuum diode already past crit may also move by that
            // excess, so 2 V past with lim = 0.5 V allows 2.5 V.
            double allowed = jn.lim + std::max(jn.crit - v_old, 0.0);
            if (jn.vacuum) allowed += std::max(v_old - jn.crit, 0.0);
            if (alpha * dj > allowed) alpha = allowed / dj;
        }
    }
    return alpha;
}

// ---------------------------------------------------------------- stepping

bool TubeCircuit::operating_point() {
    last_eval.valid = false;
    bool ok = false;
    // Raises the supplies in steps of 5 percent with the input at 0, each solve starting from the
    // last result. Only the solve at full supply decides the return value.
    for (int i = 1; i <= 20; ++i) ok = solve(SolveKind::dc, h, 0.05 * i, 0.0, 300);
    x_prev = x;
    // Capacitors carry no current at DC, and the input history restarts at the 0 V used in the
    // solves.
    std::fill(i_cap.begin(), i_cap.end(), 0.0);
    first_step = true;
    u_prev = 0.0;
    return ok;
}

bool TubeCircuit::step(double u) {
    last_eval.valid = false;
    const bool ok = substep(u_prev, u, h, 0);
    // Stored even after a failure, so the next step starts its input ramp from the sample just
    // given.
    u_prev = u;
    return ok;
}

bool TubeCircuit::substep(double u_start, double u_end, double hh, int depth) {
    std::copy(x.begin(), x.end(), save[depth].begin());
    // Backward Euler needs no earlier capacitor current. If the first step is split, only the
    // first accepted piece uses it.
    const SolveKind kind = first_step ? SolveKind::backward_euler : SolveKind::trapezoidal;
    bool ok = solve(kind, hh, 1.0, u_end, max_iter);
    if (ok)
        for (double v : x) ok = ok && std::isfinite(v);
    if (ok || depth == TUBE_MAX_DEPTH) {
        // At the deepest level the result is taken although it did not converge, so time always
        // moves on; forced counts these cases.
        if (!ok) ++forced;
        accept_step(hh);
        return ok;
    }
    // The failed solve changed x but not x_prev or i_cap, so putting x back is enough to try
    // again.
    const auto& from = depth == 0 ? x_prev : save[depth];
    std::copy(from.begin(), from.end(), x.begin());
    // The input is taken as a straight line across the step: going from 0 to 1, the halves are
    // solved at 0.5 and then at 1.
    const double mid = 0.5 * (u_start + u_end);
    const bool first = substep(u_start, mid, 0.5 * hh, depth + 1);
    // Runs even if the first half failed, so that the two together cover the full hh.
    const bool second = substep(mid, u_end, 0.5 * hh, depth + 1);
    return first && second;
}

void TubeCircuit::accept_step(double hh) {
    // A blown-up solution is never kept: the circuit holds its last state.
    for (double v : x)
        if (!std::isfinite(v)) {
            std::copy(x_prev.begin(), x_prev.end(), x.begin());
            break;
        }
    // Must run before x_prev is overwritten, and while first_step still tells which rule the solve
    // used.
    for (size_t ci = 0; ci < caps.size(); ++ci) {
        const CapRef& cap = caps[ci];
        const double dv = (x[cap.a] - x[cap.b]) - (x_prev[cap.a] - x_prev[cap.b]);
        const double c = cap_value(cap);
        // With 1 uF, 48 kHz and a rise of 0.1 V, backward Euler gives 4.8 mA. The trapezoidal rule
        // gives 9.6 mA less the old current, so 7.6 mA after 2 mA.
        i_cap[ci] = first_step ? (c / hh) * dv : (2.0 * c / hh) * dv - i_cap[ci];
    }
    std::copy(x.begin(), x.end(), x_prev.begin());
    first_step = false;
}

}  // namespace solka
