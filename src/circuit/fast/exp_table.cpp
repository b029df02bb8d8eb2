/*
 * Builds at compile time the table that exp2_steps_lanes reads, carrying each value as a sum hi +
 * lo. The exact sums and products support dd_add, dd_mul and dd_div, which drive the series in
 * exp2_step. make_exp2_table packs each result, and the assertions check two entries.
 */
#include "circuit/fast/exp_table.h"

#include <bit>

namespace solka {

namespace {

// Double-double arithmetic for the exponential table, evaluated by the
// compiler (IEEE rounding of each operation, no contraction).
struct DoubleDouble {
    double hi, lo;
};
// Exact only when |a| >= |b| or a is 0, so callers pass the dominant part first; two_sum takes
// either order.
constexpr DoubleDouble quick_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}
constexpr DoubleDouble two_sum(double a, double b) {
    const double s = a + b, bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}
constexpr DoubleDouble split(double a) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    const double hi = t - (t - a);
    return {hi, a - hi};
}
constexpr DoubleDouble two_prod(double a, double b) {
    const double p = a * b;
    const DoubleDouble x = split(a), y = split(b);
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}
constexpr DoubleDouble dd_add(DoubleDouble a, DoubleDouble b) {
    const DoubleDouble s = two_sum(a.hi, b.hi);
    return quick_two_sum(s.hi, s.lo + a.lo + b.lo);
}
constexpr DoubleDouble dd_mul(DoubleDouble a, DoubleDouble b) {
    const DoubleDouble p = two_prod(a.hi, b.hi);
    return quick_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}
// Dividing the remainder a - q1 * b by b supplies the low part that q1 lacks.
constexpr DoubleDouble dd_div(DoubleDouble a, double b) {
    const double q1 = a.hi / b;
    const DoubleDouble r = dd_add(a, DoubleDouble{-two_prod(q1, b).hi, -two_prod(q1, b).lo});
    return quick_two_sum(q1, (r.hi + r.lo) / b);
}

// 2^(j / 256) to about 1e-30, by the Taylor series of e^x at x = j ln 2 / 256.
constexpr DoubleDouble exp2_step(int j) {
    constexpr DoubleDouble LN2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};
    const double fraction = j / 256.0;
    const DoubleDouble p = two_prod(LN2.hi, fraction);
    const DoubleDouble x = quick_two_sum(p.hi, p.lo + LN2.lo * fraction);
    DoubleDouble sum = {1.0, 0.0}, term = {1.0, 0.0};
    // x stays below ln 2, so the first dropped term, x^31 / 31!, is under 1e-38.
    for (int n = 1; n <= 30; ++n) {
        term = dd_div(dd_mul(term, x), n);
        sum = dd_add(sum, term);
    }
    return sum;
}

constexpr circuit_detail::Exp2Table make_exp2_table() {
    circuit_detail::Exp2Table t{};
    for (int j = 0; j < circuit_detail::EXP2_STEPS; ++j) {
        const DoubleDouble v = exp2_step(j);
        // For j = 128, 0x3ff6a09e667f3bcd less 2^51 is 0x3feea09e667f3bcd; adding 128 << 44
        // restores it.
        t.bits[j] = std::bit_cast<uint64_t>(v.hi) - (static_cast<uint64_t>(j) << 44);
        // Kept relative so that it holds for every power of two the reader scales by.
        t.lo[j] = v.lo / v.hi;
    }
    return t;
}
}  // namespace

namespace circuit_detail {
// constinit demands a constant initialiser, so static initialisers elsewhere can already read the
// table.
constinit const Exp2Table EXP2_TABLE = make_exp2_table();
static_assert(make_exp2_table().bits[0] == 0x3ff0000000000000u && make_exp2_table().lo[0] == 0.0);
// The square root of 2, as every libm rounds it.
static_assert(make_exp2_table().bits[128] + (uint64_t{128} << 44) == std::bit_cast<uint64_t>(0x1.6a09e667f3bcdp+0));
}  // namespace circuit_detail

}  // namespace solka
