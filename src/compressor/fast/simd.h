#pragma once
// Vector exp and log for the device laws, accurate to a few units in the last
// place over the ranges the devices use, so that the triodes (or the diodes)
// are evaluated together: four lanes with AVX, two with SSE2. Plain GNU vector
// extensions of the native register width (wider ones are lowered lane by
// lane): no intrinsics, the same source for every instruction-set level.

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "compressor/fast/feature_level.h"

// Everything here is inlined, so the note about passing 32-byte vectors by
// value without AVX (the calling convention) never applies.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace solka {
inline namespace SOLKA_FEATURE_LEVEL_NS {
namespace simd {

#if defined(__AVX__)
inline constexpr int LANES = 4;
#else
inline constexpr int LANES = 2;
#endif
typedef double f64x4 __attribute__((vector_size(8 * LANES)));   // LANES doubles
typedef int64_t i64x4 __attribute__((vector_size(8 * LANES)));
typedef uint64_t u64x4 __attribute__((vector_size(8 * LANES)));
// Two doubles whatever the instruction set: one lane per channel of a pair.
typedef double f64x2 __attribute__((vector_size(16)));
typedef int64_t i64x2 __attribute__((vector_size(16)));
typedef uint64_t u64x2 __attribute__((vector_size(16)));

typedef uint64_t u64x8 __attribute__((vector_size(64)));  // AVX-512 only

// The unsigned integer vector of the width of V.
template <class V>
using uint_vec = std::conditional_t<sizeof(V) == sizeof(u64x2), u64x2,
                                    std::conditional_t<sizeof(V) == sizeof(u64x4), u64x4, u64x8>>;

#define SOLKA_SIMD_INLINE [[gnu::always_inline]] inline

SOLKA_SIMD_INLINE f64x4 splat(double v) { return v - f64x4{}; }
// a < b ? a : b and a > b ? a : b, lane by lane (b where either is NaN), and
// the square root: on x86 each is one instruction, which the compiler does
// not always find for the select (nor, at 512 bits, for the root: it takes
// each lane's root alone, with the library's error branch).
template <class V>
SOLKA_SIMD_INLINE V vmin(V a, V b) {
#if defined(__AVX512F__)
    if constexpr (sizeof(V) == 64) return __builtin_ia32_minpd512_mask(a, b, V{}, static_cast<unsigned char>(-1), 4);
#endif
#if defined(__AVX__)
    if constexpr (sizeof(V) == 32) return __builtin_ia32_minpd256(a, b);
#endif
#if defined(__SSE2__)
    if constexpr (sizeof(V) == 16) return __builtin_ia32_minpd(a, b);
#endif
    return a < b ? a : b;
}
template <class V>
SOLKA_SIMD_INLINE V vmax(V a, V b) {
#if defined(__AVX512F__)
    if constexpr (sizeof(V) == 64) return __builtin_ia32_maxpd512_mask(a, b, V{}, static_cast<unsigned char>(-1), 4);
#endif
#if defined(__AVX__)
    if constexpr (sizeof(V) == 32) return __builtin_ia32_maxpd256(a, b);
#endif
#if defined(__SSE2__)
    if constexpr (sizeof(V) == 16) return __builtin_ia32_maxpd(a, b);
#endif
    return a > b ? a : b;
}
template <class V>
SOLKA_SIMD_INLINE V vsqrt(V a) {
#if defined(__AVX512F__)
    if constexpr (sizeof(V) == 64) return __builtin_ia32_sqrtpd512_mask(a, V{}, static_cast<unsigned char>(-1), 4);
#endif
#if defined(__AVX__)
    if constexpr (sizeof(V) == 32) return __builtin_ia32_sqrtpd256(a);
#endif
#if defined(__SSE2__)
    if constexpr (sizeof(V) == 16) return __builtin_ia32_sqrtpd(a);
#endif
    V r = a;
    for (int l = 0; l < int(sizeof(V) / sizeof(double)); ++l) r[l] = __builtin_sqrt(a[l]);
    return r;
}
// Whether vfma and vfnma below round once (the build has FMA).
#if defined(__FMA__)
inline constexpr bool FUSED = true;
#else
inline constexpr bool FUSED = false;
#endif

// a * b + c and c - a * b, lane by lane (V a vector or a double): one fused
// instruction, rounded once, where the build has FMA (x86-64-v3 and up); a
// multiply and an add below. Written out rather than left to the compiler,
// whose own fusing differs between inlined copies of the same code: every
// copy of a computation rounds the same way within a build.
template <class V>
SOLKA_SIMD_INLINE V vfma(V a, V b, V c) {
#if defined(__FMA__)
    if constexpr (std::is_same_v<V, double>) return __builtin_fma(a, b, c);
    if constexpr (sizeof(V) == 16) return __builtin_ia32_vfmaddpd(a, b, c);
    if constexpr (sizeof(V) == 32) return __builtin_ia32_vfmaddpd256(a, b, c);
#endif
#if defined(__AVX512F__)
    if constexpr (sizeof(V) == 64) return __builtin_ia32_vfmaddpd512_mask(a, b, c, static_cast<unsigned char>(-1), 4);
#endif
    return a * b + c;
}
template <class V>
SOLKA_SIMD_INLINE V vfnma(V a, V b, V c) {
#if defined(__FMA__)
    if constexpr (std::is_same_v<V, double>) return __builtin_fma(-a, b, c);
    if constexpr (sizeof(V) == 16) return __builtin_ia32_vfnmaddpd(a, b, c);
    if constexpr (sizeof(V) == 32) return __builtin_ia32_vfnmaddpd256(a, b, c);
#endif
#if defined(__AVX512F__)
    if constexpr (sizeof(V) == 64) return __builtin_ia32_vfnmaddpd512_mask(a, b, c, static_cast<unsigned char>(-1), 4);
#endif
    return c - a * b;
}
// Where mask m is set, v; elsewhere +0.
template <class V, class M>
SOLKA_SIMD_INLINE V vkeep(M m, V v) {
    using U = uint_vec<V>;
    return std::bit_cast<V>(std::bit_cast<U>(m) & std::bit_cast<U>(v));
}
template <class V>
SOLKA_SIMD_INLINE V vabs(V a) {
    using U = uint_vec<V>;
    return std::bit_cast<V>(std::bit_cast<U>(a) & 0x7fffffffffffffffULL);
}

// e^x for |x| up to 708 (clamped there); relative error below 3e-13.
template <class V>
SOLKA_SIMD_INLINE V vexp(V x) {
    using U = uint_vec<V>;
    constexpr double LOG2E = 1.4426950408889634;
    constexpr double LN2_HI = 0.6931471803691238;   // 33 bits: k * LN2_HI is exact
    constexpr double LN2_LO = 1.9082149292705877e-10;
    constexpr double SHIFTER = 6755399441055744.0;  // 1.5 * 2^52: rounds to an integer in the low bits
    x = vmin(vmax(x, V{} - 708.0), V{} + 708.0);
    const V t = vfma(x, V{} + LOG2E, V{} + SHIFTER);
    const V k = t - SHIFTER;
    const V r = vfnma(k, V{} + LN2_LO, vfnma(k, V{} + LN2_HI, x));  // |r| <= ln2 / 2
    // Taylor series to r^10; the remainder is below 3e-13 relative, far inside
    // what the Newton tolerance resolves. Estrin's scheme: the pairs and
    // powers evaluate side by side instead of in one chain of eleven steps.
    const V r2 = r * r;
    const V r4 = r2 * r2;
    const V p01 = 1.0 + r;
    const V p23 = vfma(r, V{} + 1.0 / 6.0, V{} + 0.5);
    const V p45 = vfma(r, V{} + 1.0 / 120.0, V{} + 1.0 / 24.0);
    const V p67 = vfma(r, V{} + 1.0 / 5040.0, V{} + 1.0 / 720.0);
    const V p89 = vfma(r, V{} + 1.0 / 362880.0, V{} + 1.0 / 40320.0);
    const V q0 = vfma(r2, p23, p01);
    const V q1 = vfma(r2, p67, p45);
    const V q2 = vfma(r2, V{} + 1.0 / 3628800.0, p89);
    const V p = vfma(r4, vfma(r4, q2, q1), q0);
    const U ki = std::bit_cast<U>(t) - std::bit_cast<uint64_t>(SHIFTER);
    return std::bit_cast<V>(std::bit_cast<U>(p) + (ki << 52));
}

// ln x for positive normal x (callers clamp); absolute error below 1e-14.
template <class V>
SOLKA_SIMD_INLINE V vlog(V x) {
    using U = uint_vec<V>;
    constexpr double LN2_HI = 0.6931471803691238;
    constexpr double LN2_LO = 1.9082149292705877e-10;
    constexpr double SQRT2 = 1.4142135623730951;
    const U bits = std::bit_cast<U>(x);
    const U mant_bits = (bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL;
    V m = std::bit_cast<V>(mant_bits);  // [1, 2)
    // Exponent as an exact double through the 2^52 trick.
    V e = std::bit_cast<V>(((bits >> 52) & 0x7ffULL) | 0x4330000000000000ULL) - (4503599627370496.0 + 1023.0);
    const auto big = m > SQRT2;
    m = big ? m * 0.5 : m;
    e = big ? e + 1.0 : e;
    const V s = (m - 1.0) / (m + 1.0);  // |s| <= 0.1716
    const V z = s * s;
    // 2 atanh(s) = 2 (s + s^3/3 + ... + s^17/17); the rest is below 1e-14.
    // Estrin's scheme in z, as for the exponential.
    const V z2 = z * z;
    const V z4 = z2 * z2;
    const V q01 = vfma(z, V{} + 1.0 / 5.0, V{} + 1.0 / 3.0);
    const V q23 = vfma(z, V{} + 1.0 / 9.0, V{} + 1.0 / 7.0);
    const V q45 = vfma(z, V{} + 1.0 / 13.0, V{} + 1.0 / 11.0);
    const V q67 = vfma(z, V{} + 1.0 / 17.0, V{} + 1.0 / 15.0);
    const V q = vfma(z4, vfma(z2, q67, q45), vfma(z2, q23, q01));
    const V s2 = 2.0 * s;
    const V log_m = vfma(s2 * z, q, s2);
    return vfma(e, V{} + LN2_HI, vfma(e, V{} + LN2_LO, log_m));
}

// ln(1 + t) for t >= 0, with the rounding of 1 + t taken back out; inv_u is
// 1 / (1 + t), which the callers need for the logistic as well.
template <class V>
SOLKA_SIMD_INLINE V vlog1p(V t, V u, V inv_u) { return vfnma((u - 1.0) - t, inv_u, vlog(u)); }
template <class V>
SOLKA_SIMD_INLINE V vlog1p(V t) {
    const V u = t + 1.0;
    return vlog1p(t, u, 1.0 / u);
}

// ln(1 + t) for 0 <= t < 1e-3: its series to t^5, exact to 1e-16 there.
template <class V>
SOLKA_SIMD_INLINE V log1p_series(V t) {
    V p = vfnma(t, V{} + 0.2, V{} + 0.25);
    p = vfnma(t, p, V{} + 1.0 / 3.0);
    p = vfnma(t, p, V{} + 0.5);
    return t * vfnma(t, p, V{} + 1.0);
}

template <class V>
SOLKA_SIMD_INLINE bool all_below(V v, double limit) {
    bool all = true;
    for (int l = 0; l < int(sizeof(V) / sizeof(double)); ++l) all = all && v[l] < limit;
    return all;
}

}  // namespace simd
}  // namespace SOLKA_FEATURE_LEVEL_NS
}  // namespace solka

#pragma GCC diagnostic pop
