// update_chambers: up to four chambers' updates in the lanes of one SSE
// register. Each lane does the plain update's operations (Chamber::update) in
// the same order, IEEE single precision, no fused multiply-add (the build
// forbids contraction), so every lane gives the plain update's bits; the
// library functions (exponent, tanh, atan, pow) run lane by lane as the plain
// update calls them.

#include <cmath>
#include <cstdint>
#include <numbers>

#include "preamp/capsule.h"
#include "preamp/chamber_steps.h"

namespace solka {

#if defined(__SSE2__)

namespace {

// N floats side by side, lanes past N zero: scalar loads paired by
// unpacking (no 16-byte load over values just stored one by one, which would
// wait for the stores).
template <size_t N>
[[gnu::always_inline]] inline __m128 lanes(const float& a, const float& b, const float& c, const float& d) {
    static_assert(N >= 1 && N <= 4);
    const __m128 lo = N > 1 ? _mm_unpacklo_ps(_mm_load_ss(&a), _mm_load_ss(&b)) : _mm_load_ss(&a);
    if constexpr (N <= 2) return lo;
    const __m128 hi = N > 3 ? _mm_unpacklo_ps(_mm_load_ss(&c), _mm_load_ss(&d)) : _mm_load_ss(&c);
    return _mm_movelh_ps(lo, hi);
}

// One float field of N chambers, lane k from chambers[k].
template <size_t N>
[[gnu::always_inline]] inline __m128 gather(Chamber* const c[], float Chamber::*field) {
    return lanes<N>(c[0]->*field, c[N > 1 ? 1 : 0]->*field, c[N > 2 ? 2 : 0]->*field, c[N > 3 ? 3 : 0]->*field);
}

template <size_t N>
[[gnu::always_inline]] inline __m128 load(const float p[]) {
    return lanes<N>(p[0], p[N > 1 ? 1 : 0], p[N > 2 ? 2 : 0], p[N > 3 ? 3 : 0]);
}

// Lane k of value into chambers[k]'s field, k < N.
template <size_t N>
[[gnu::always_inline]] inline void scatter(Chamber* const c[], float Chamber::*field, __m128 value) {
    alignas(16) float t[4];
    _mm_store_ps(t, value);
    for (size_t k = 0; k < N; ++k) c[k]->*field = t[k];
}

// std::min(a, b) and std::max(a, b) lane by lane, with their answers for NaN
// and signed zeros: (b < a) ? b : a and (a < b) ? b : a. MINPS and MAXPS
// return their second operand unless the first one wins strictly.
[[gnu::always_inline]] inline __m128 std_min(__m128 a, __m128 b) { return _mm_min_ps(b, a); }
[[gnu::always_inline]] inline __m128 std_max(__m128 a, __m128 b) { return _mm_max_ps(b, a); }

// Lane mask bits (bit k for lane k) of the first N lanes.
template <size_t N>
[[gnu::always_inline]] inline unsigned lane_bits(__m128 mask) {
    return static_cast<unsigned>(_mm_movemask_ps(mask)) & ((1u << N) - 1u);
}

[[gnu::always_inline]] inline __m128 select(__m128 mask, __m128 yes, __m128 no) {
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

// What begin_update returns, lane k for chamber k.
struct PendingLanes {
    __m128 field_voltage, heat_factor, compression, envelope_ratio;
    alignas(16) float alpha[4];
    unsigned envelope_lanes;  // bit k: chamber k has the envelope term
};

// The chamber's mean cell of each lane: the four partial sums of each
// chamber transposed, so that lane k adds chamber k's sums as the plain
// update adds them.
template <size_t N>
[[gnu::always_inline]] inline __m128 mean_cells(Chamber* const c[], __m128 x) {
    alignas(16) float xs[4];
    _mm_store_ps(xs, x);
    __m128 s[4];
    for (size_t k = 0; k < 4; ++k) {
        alignas(16) float sum[4] = {};
        if (k < N) chamber_detail::step_cells(*c[k], xs[k], sum);
        s[k] = _mm_load_ps(sum);
    }
    _MM_TRANSPOSE4_PS(s[0], s[1], s[2], s[3]);
    return _mm_div_ps(_mm_add_ps(_mm_add_ps(s[0], s[1]), _mm_add_ps(s[2], s[3])), _mm_set1_ps(16.0f));
}

// The soft limit s tanh(c / s) in the lanes whose chamber has one.
template <size_t N>
[[gnu::always_inline]] inline __m128 soft_limit(Chamber* const c[], __m128 value) {
    const __m128 limit = gather<N>(c, &Chamber::soft_limit);
    const unsigned limited = lane_bits<N>(_mm_cmpgt_ps(limit, _mm_setzero_ps()));
    if (limited == 0) return value;
    alignas(16) float v[4];
    _mm_store_ps(v, value);
    for (size_t k = 0; k < N; ++k)
        if (limited >> k & 1u) v[k] = c[k]->soft_limit * std::tanh(v[k] / c[k]->soft_limit);
    return load<N>(v);
}

// The envelope follower's step in the lanes whose chamber has one; its ratio w.
template <size_t N>
[[gnu::always_inline]] inline __m128 envelope_ratio(Chamber* const c[], __m128 x, unsigned lanes) {
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 e = gather<N>(c, &Chamber::envelope);
    const __m128 next = _mm_add_ps(e, _mm_mul_ps(_mm_sub_ps(_mm_and_ps(x, abs_mask), e), gather<N>(c, &Chamber::env_coef)));
    alignas(16) float t[4];
    _mm_store_ps(t, next);
    for (size_t k = 0; k < N; ++k)
        if (lanes >> k & 1u) c[k]->envelope = t[k];
    return _mm_div_ps(next, gather<N>(c, &Chamber::env_ref));
}

// Chamber::begin_update in lanes.
template <size_t N>
[[gnu::always_inline]] inline PendingLanes begin_lanes(Chamber* const c[], const float xs[], const float vs[]) {
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 x = load<N>(xs);
    const __m128 a = std_min(_mm_and_ps(load<N>(vs), abs_mask), _mm_set1_ps(10.0f));
    __m128 heat = gather<N>(c, &Chamber::heat);
    const __m128 drawn = _mm_div_ps(_mm_mul_ps(a, a), std_max(gather<N>(c, &Chamber::resistance), _mm_set1_ps(1.0f)));
    heat = _mm_add_ps(heat, _mm_mul_ps(_mm_sub_ps(drawn, heat), gather<N>(c, &Chamber::heat_coef)));
    scatter<N>(c, &Chamber::heat, heat);
    scatter<N>(c, &Chamber::voltage, a);
    __m128 power = gather<N>(c, &Chamber::power);
    power = _mm_add_ps(power, _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(x, x), power), gather<N>(c, &Chamber::power_coef)));
    scatter<N>(c, &Chamber::power, power);
    const __m128 rms = _mm_sqrt_ps(std_max(power, _mm_setzero_ps()));

    PendingLanes p;
    _mm_store_ps(p.alpha, rms);
    for (size_t k = 0; k < N; ++k) p.alpha[k] = chamber_detail::exponent(*c[k], p.alpha[k]);
    const __m128 f = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(_mm_set1_ps(0.94f), heat));
    const __m128 m = std_min(_mm_mul_ps(rms, _mm_set1_ps(std::numbers::sqrt2_v<float>)), _mm_set1_ps(1.0f));
    const __m128 mu = mean_cells<N>(c, x);
    // x + 0.85 (mu - 0.5 m x), left to right as written there.
    __m128 comp = _mm_sub_ps(mu, _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(0.5f), m), x));
    comp = _mm_add_ps(x, _mm_mul_ps(_mm_set1_ps(0.85f), comp));
    comp = soft_limit<N>(c, comp);
    comp = std_max(_mm_div_ps(comp, f), _mm_set1_ps(-0.95f));

    p.envelope_lanes = lane_bits<N>(_mm_cmpgt_ps(gather<N>(c, &Chamber::env_depth), _mm_setzero_ps()));
    p.envelope_ratio = p.envelope_lanes ? envelope_ratio<N>(c, x, p.envelope_lanes) : _mm_setzero_ps();
    p.field_voltage = std_max(a, _mm_set1_ps(1e-6f));
    p.heat_factor = f;
    p.compression = _mm_add_ps(_mm_set1_ps(1.0f), comp);
    return p;
}

// One of the plain update's caches brought up to date lane by lane: where
// the input differs from the one the cached value belongs to (of), the value
// is recomputed from it (the same test and function as there).
template <size_t N, class Function>
[[gnu::always_inline]] inline void refresh(Chamber* const c[], __m128 input, float Chamber::*of,
                                           float Chamber::*value, Function function) {
    const unsigned changed = lane_bits<N>(_mm_cmpneq_ps(input, gather<N>(c, of)));
    if (changed == 0) return;
    alignas(16) float t[4];
    _mm_store_ps(t, input);
    for (size_t k = 0; k < N; ++k)
        if (changed >> k & 1u) {
            c[k]->*of = t[k];
            c[k]->*value = function(t[k]);
        }
}

// Chamber::end_update in lanes, from the powers; writes r[k].
template <size_t N>
[[gnu::always_inline]] inline void end_lanes(Chamber* const c[], const PendingLanes& p, __m128 compression_power,
                                             __m128 rise, __m128 fall, float r[]) {
    const __m128 q = gather<N>(c, &Chamber::field_root);
    __m128 slow = gather<N>(c, &Chamber::field_slow), fast = gather<N>(c, &Chamber::field_fast);
    slow = _mm_add_ps(slow, _mm_mul_ps(_mm_sub_ps(q, slow), gather<N>(c, &Chamber::heat_coef)));
    fast = _mm_add_ps(fast, _mm_mul_ps(_mm_sub_ps(q, fast), gather<N>(c, &Chamber::field_coef)));
    scatter<N>(c, &Chamber::field_slow, slow);
    scatter<N>(c, &Chamber::field_fast, fast);
    __m128 res = _mm_mul_ps(gather<N>(c, &Chamber::heat_factor), gather<N>(c, &Chamber::r_cold));
    res = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(res, fast), slow), compression_power);
    if (p.envelope_lanes != 0) {
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 depth = _mm_mul_ps(gather<N>(c, &Chamber::env_depth), gather<N>(c, &Chamber::env_gain));
        const __m128 term = _mm_add_ps(one, _mm_div_ps(_mm_mul_ps(depth, rise), _mm_add_ps(one, fall)));
        const __m128 env = _mm_cmpgt_ps(gather<N>(c, &Chamber::env_depth), _mm_setzero_ps());
        res = select(env, _mm_mul_ps(res, term), res);
    }
    res = std_min(std_max(res, _mm_set1_ps(5.0f)), _mm_set1_ps(5000.0f));
    scatter<N>(c, &Chamber::resistance, res);
    alignas(16) float t[4];
    _mm_store_ps(t, res);
    for (size_t k = 0; k < N; ++k) r[k] = t[k];
}

// update_chambers for N chambers.
template <size_t N>
[[gnu::always_inline]] inline void update_lanes(Chamber* const c[], const float x[], const float v[], float r[]) {
    const PendingLanes p = begin_lanes<N>(c, x, v);
    refresh<N>(c, p.field_voltage, &Chamber::field_of, &Chamber::field_root,
               [](float v) { return std::sqrt(chamber_field(v)); });
    refresh<N>(c, p.heat_factor, &Chamber::heat_factor_of, &Chamber::heat_factor,
               [](float f) { return std::pow(f, -0.43f); });
    alignas(16) float base[4], ratio[4], power[4] = {}, rise[4] = {}, fall[4] = {};
    _mm_store_ps(base, p.compression);
    _mm_store_ps(ratio, p.envelope_ratio);
    for (size_t k = 0; k < N; ++k) {
        power[k] = std::pow(base[k], -p.alpha[k]);
        if (p.envelope_lanes >> k & 1u) {
            rise[k] = std::pow(ratio[k], 1.6f);
            fall[k] = std::pow(ratio[k], 1.1f);
        }
    }
    end_lanes<N>(c, p, load<N>(power), load<N>(rise), load<N>(fall), r);
}

}  // namespace

void update_chambers(Chamber* const chambers[], size_t n, const float x[], const float v[], float r[]) {
    switch (n) {
        case 0: return;
        case 1: return update_lanes<1>(chambers, x, v, r);
        case 2: return update_lanes<2>(chambers, x, v, r);
        case 3: return update_lanes<3>(chambers, x, v, r);
        default: return update_lanes<4>(chambers, x, v, r);
    }
}

#else

void update_chambers(Chamber* const chambers[], size_t n, const float x[], const float v[], float r[]) {
    for (size_t k = 0; k < n; ++k) r[k] = chambers[k]->update(x[k], v[k]);
}

#endif

}  // namespace solka
