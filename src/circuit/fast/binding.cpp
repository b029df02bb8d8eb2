/*
 * Turns a circuit's element list into index tables, so that later solves add values straight into
 * known matrix slots. Stamps come first; their rows then decide which variables are transistor
 * terminals and which are linear, after which the linear entries are gathered and their
 * elimination is planned on bit masks alone. Each step reads what the earlier ones left in the
 * binding, so their order is fixed. The tables hold element indices and signs, not element values.
 */
#include "circuit/fast/binding.h"

#include <algorithm>
#include <atomic>
#include <bit>

namespace solka {

namespace {

using circuit_detail::fatal;

bool is_kind(const Element& e, Element::Kind k) { return e.kind == k; }

// Rows and matrix slots of every element, and the pattern of entries that
// can be non-zero.
void bind_stamps(const Circuit& circuit, CircuitBinding& b) {
    const size_t n = b.n;
    b.pattern.assign(n, 0);
    for (size_t r = 0; r < n; ++r) b.pattern[r] |= uint64_t{1} << r;  // GMIN
    b.stamps.reserve(circuit.elements.size());
    for (const Element& e : circuit.elements) {
        circuit_detail::check_nodes(e, n);
        CircuitBinding::Stamp s;
        std::fill(std::begin(s.slot), std::end(s.slot), -1);
        std::fill(std::begin(s.row), std::end(s.row), -1);
        // Node 0 is ground and has no row: node v maps to row v - 1, and a grounded terminal keeps
        // -1.
        const size_t terminals = is_kind(e, Element::Kind::BipolarTransistor) ? 3 : 2;
        for (size_t t = 0; t < terminals; ++t)
            if (e.node[t] != 0) s.row[t] = static_cast<int32_t>(e.node[t] - 1);
        // A current source does not depend on the voltages, so its slots stay -1 and it adds
        // nothing to the pattern.
        if (!is_kind(e, Element::Kind::CurrentSource)) {
            // slot[r * 3 + c] is the entry (terminal r, terminal c).
            for (size_t rt = 0; rt < terminals; ++rt)
                for (size_t ct = 0; ct < terminals; ++ct) {
                    if (s.row[rt] < 0 || s.row[ct] < 0) continue;
                    // With n = 6 and a transistor on nodes 3, 1 and 0 the rows are 2, 0 and -1;
                    // entry (0, 1) is slot 2 * 6 + 0 = 12, kept in slot[1].
                    s.slot[rt * 3 + ct] = static_cast<int32_t>(static_cast<size_t>(s.row[rt]) * n + s.row[ct]);
                    b.pattern[s.row[rt]] |= uint64_t{1} << s.row[ct];
                }
        }
        // Stays -1 for everything but transistors, whose entries split_terminals fills in later.
        std::fill(std::begin(s.local), std::end(s.local), -1);
        b.stamps.push_back(s);
    }
}

// Linear variables and transistor terminals; the transistors' slots in the
// terminal system.
void split_terminals(const Circuit& circuit, CircuitBinding& b) {
    const size_t n = b.n;
    uint64_t terminal_mask = 0;
    for (size_t k = 0; k < circuit.elements.size(); ++k)
        if (is_kind(circuit.elements[k], Element::Kind::BipolarTransistor))
            for (size_t t = 0; t < 3; ++t)
                if (b.stamps[k].row[t] >= 0) terminal_mask |= uint64_t{1} << b.stamps[k].row[t];
    // Walking v upwards leaves both lists in ascending order; the position in terminals becomes
    // the local index.
    for (size_t v = 0; v < n; ++v) {
        if (terminal_mask >> v & 1u) {
            b.terminals.push_back(static_cast<uint32_t>(v));
        } else {
            b.linear_order.push_back(static_cast<uint32_t>(v));
        }
    }
    b.reduced = b.terminals.size() <= CircuitBinding::MAX_TERMINALS;
    // With too many terminals the remaining tables stay empty, so nothing may use the split form
    // unless reduced is set.
    if (!b.reduced) return;
    std::vector<int32_t> local(n, -1);
    for (size_t l = 0; l < b.terminals.size(); ++l) local[b.terminals[l]] = static_cast<int32_t>(l);
    const size_t m = b.terminals.size();
    for (size_t k = 0; k < circuit.elements.size(); ++k) {
        if (!is_kind(circuit.elements[k], Element::Kind::BipolarTransistor)) continue;
        auto& s = b.stamps[k];
        for (size_t rt = 0; rt < 3; ++rt)
            for (size_t ct = 0; ct < 3; ++ct)
                if (s.row[rt] >= 0 && s.row[ct] >= 0)
                    s.local[rt * 3 + ct] = static_cast<int32_t>(static_cast<size_t>(local[s.row[rt]]) * m +
                                                                static_cast<size_t>(local[s.row[ct]]));
        b.transistors.push_back(static_cast<uint32_t>(k));
    }
}

// The linear part (GMIN and conductances) gathered per matrix entry and the
// source terms per row.
void gather_linear_terms(const Circuit& circuit, CircuitBinding& b) {
    const size_t n = b.n;
    b.linear_pattern.assign(n, 0);
    for (size_t r = 0; r < n; ++r) b.linear_pattern[r] |= uint64_t{1} << r;
    for (size_t k = 0; k < circuit.elements.size(); ++k) {
        if (!is_kind(circuit.elements[k], Element::Kind::Conductance)) continue;
        const auto& s = b.stamps[k];
        for (size_t rt = 0; rt < 2; ++rt)
            for (size_t ct = 0; ct < 2; ++ct)
                if (s.row[rt] >= 0 && s.row[ct] >= 0) b.linear_pattern[s.row[rt]] |= uint64_t{1} << s.row[ct];
    }
    // The leading 0 lets entry q read its terms from start[q] up to start[q + 1], also when it has
    // none.
    b.slot_term_start.push_back(0);
    for (size_t slot = 0; slot < n * n; ++slot) {
        const size_t row = slot / n, col = slot % n;
        if (!(b.linear_pattern[row] >> col & 1u)) continue;
        b.linear_slots.push_back(static_cast<int32_t>(slot));
        b.slot_base.push_back(row == col ? GMIN : 0.0);
        for (size_t k = 0; k < circuit.elements.size(); ++k) {
            if (!is_kind(circuit.elements[k], Element::Kind::Conductance)) continue;
            const auto& s = b.stamps[k];
            const int32_t sl = static_cast<int32_t>(slot);
            // The stride is 3 even for two terminals, so (a, a) and (b, b) are slots 0 and 4, and
            // the negative couplings are 1 and 3. A grounded terminal's -1 never equals a real
            // slot.
            if (s.slot[0] == sl || s.slot[4] == sl) b.slot_terms.push_back({static_cast<uint32_t>(k), 1.0});
            if (s.slot[1] == sl || s.slot[3] == sl) b.slot_terms.push_back({static_cast<uint32_t>(k), -1.0});
        }
        b.slot_term_start.push_back(static_cast<uint32_t>(b.slot_terms.size()));
    }
    b.source_term_start.push_back(0);
    for (size_t row = 0; row < n; ++row) {
        for (size_t k = 0; k < circuit.elements.size(); ++k) {
            if (!is_kind(circuit.elements[k], Element::Kind::CurrentSource)) continue;
            const auto& s = b.stamps[k];
            // The signs match stamp_bound: the source value is subtracted at the first terminal
            // and added at the second.
            if (s.row[0] == static_cast<int32_t>(row)) b.source_terms.push_back({static_cast<uint32_t>(k), -1.0});
            if (s.row[1] == static_cast<int32_t>(row)) b.source_terms.push_back({static_cast<uint32_t>(k), 1.0});
        }
        b.source_term_start.push_back(static_cast<uint32_t>(b.source_terms.size()));
    }
}

// Symbolic elimination of the linear variables, with fill-in: which rows and
// columns each one's elimination touches, as masks and as index lists.
void plan_linear_elimination(CircuitBinding& b) {
    const size_t n = b.n;
    std::vector<uint64_t> p = b.linear_pattern;
    b.lower_rows.assign(n, 0);
    b.upper_cols.assign(n, 0);
    // Shifting a 64-bit value by 64 is undefined, so the full mask for n = 64 is written out.
    uint64_t remaining = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    for (uint32_t k : b.linear_order) {
        // Only linear variables are ever cleared, so the terminals stay among the rows and columns
        // touched by each elimination.
        remaining &= ~(uint64_t{1} << k);
        uint64_t rows = 0;
        for (size_t i = 0; i < n; ++i)
            if ((remaining >> i & 1u) && (p[i] >> k & 1u)) rows |= uint64_t{1} << i;
        const uint64_t cols = p[k] & remaining;
        // Fill-in: if k = 0 couples to rows and columns 1 and 2, then (1, 2) and (2, 1) may become
        // non-zero even when no element joins them.
        for (size_t i = 0; i < n; ++i)
            if (rows >> i & 1u) p[i] |= cols;
        b.lower_rows[k] = rows;
        b.upper_cols[k] = cols;
    }
    b.lower_start.push_back(0);
    b.upper_start.push_back(0);
    // These lists are indexed by position q in linear_order, whereas the masks above are indexed
    // by the variable k.
    for (uint32_t k : b.linear_order) {
        // Clearing the lowest set bit each time lists the rows in ascending order: 0b10100 gives
        // 2, then 4.
        for (uint64_t rows = b.lower_rows[k]; rows != 0; rows &= rows - 1)
            b.lower_index.push_back(static_cast<uint32_t>(std::countr_zero(rows)));
        for (uint64_t cols = b.upper_cols[k]; cols != 0; cols &= cols - 1)
            b.upper_index.push_back(static_cast<uint32_t>(std::countr_zero(cols)));
        b.lower_start.push_back(static_cast<uint32_t>(b.lower_index.size()));
        b.upper_start.push_back(static_cast<uint32_t>(b.upper_index.size()));
    }
}

}  // namespace

CircuitBinding bind_circuit(const Circuit& circuit) {
    const size_t n = circuit.node_count;
    // A row's pattern is a single 64-bit word, which sets this limit.
    if (n > 64) fatal("bound circuits hold at most 64 nodes");
    // Counting from 1 keeps 0 for a binding that was never bound. Relaxed order is enough because
    // only uniqueness matters, not ordering against other memory.
    static std::atomic<uint64_t> next_id{1};
    CircuitBinding b;
    b.n = n;
    b.id = next_id.fetch_add(1, std::memory_order_relaxed);
    bind_stamps(circuit, b);
    split_terminals(circuit, b);
    if (!b.reduced) return b;
    gather_linear_terms(circuit, b);
    plan_linear_elimination(b);
    return b;
}

}  // namespace solka
