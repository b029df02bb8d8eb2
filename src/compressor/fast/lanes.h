#pragma once
// The lanes a compiled step (lane_step.h) computes in: one channel's plain
// doubles, or two channels' pairs of doubles (the left channel's in lane 0,
// the right channel's in lane 1, so one instruction serves both); the device
// evaluation over (device, lane) items several a vector; and the linear part
// as the iteration reads it.

#include <array>
#include <cmath>
#include <cstdint>

#include "compressor/fast/device_laws.h"
#include "compressor/fast/device_set.h"
#include "compressor/fast/kernel.h"
#include "compressor/fast/simd.h"
#include "compressor/fast/sparse_plan.h"
#include "compressor/fast/steps.h"
#include "compressor/tube_circuit.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace solka {

inline namespace SOLKA_FEATURE_LEVEL_NS {

namespace lane_detail {

using simd::f64x2;
using simd::f64x4;
using simd::i64x2;
using namespace device_laws;

// One channel: plain doubles and flags. Two channels: pairs of doubles and
// lane masks. The iteration is written once over these.
template <int L>
struct Lanes;

template <>
struct Lanes<1> {
    using T = double;
    using M = bool;
    static constexpr M all = true, none = false;
    static T make(const double* v) { return v[0]; }
    static double at(T v, int) { return v; }
    static bool on(M m, int) { return m; }
    static bool any(M m) { return m; }
    static bool every(M m) { return m; }
    static M andnot(M a, M b) { return a && !b; }
    static T abs(T v) { return std::fabs(v); }
    static T max(T a, T b) { return a > b ? a : b; }
    static T keep(M m, T v) { return m ? v : 0.0; }
    // v[0 .. N) from the channel's array src[0].
    template <int N>
    SOLKA_SIMD_INLINE static void join(const double* const src[1], T* v) {
        kernel_detail::unroll<0, N>([&]<int I>() __attribute__((always_inline)) { v[I] = src[0][I]; });
    }
};

template <>
struct Lanes<2> {
    using T = f64x2;
    using M = i64x2;
    static constexpr M all = {-1, -1}, none = {0, 0};
    static T make(const double* v) { return T{v[0], v[1]}; }
    static double at(T v, int l) { return v[l]; }
    static bool on(M m, int l) { return m[l] != 0; }
    static bool any(M m) { return (m[0] | m[1]) != 0; }
    static bool every(M m) { return (m[0] & m[1]) != 0; }
    static M andnot(M a, M b) { return a & ~b; }
    static T abs(T v) { return simd::vabs(v); }
    static T max(T a, T b) { return simd::vmax(a, b); }
    static T keep(M m, T v) { return simd::vkeep(m, v); }

    // v[0 .. N) from two channels' arrays src[0] and src[1], and back: the
    // values move in rows of four (AVX) or two, one load or store a channel
    // and two shuffles a row, where a lane at a time takes one move per
    // value and channel; what is left of N goes two at a time, then one.
#if defined(__AVX__)
    static constexpr int ROW = 4;
#else
    static constexpr int ROW = 2;
#endif
    template <int N>
    SOLKA_SIMD_INLINE static void join(const double* const src[2], T* v) {
        using kernel_detail::unroll;
        constexpr int N4 = ROW == 4 ? N / 4 * 4 : 0, N2 = N4 + (N - N4) / 2 * 2;
#if defined(__AVX__)
        unroll<0, N4 / 4>([&]<int R>() __attribute__((always_inline)) {
            constexpr int i = 4 * R;
            f64x4 a, b;
            __builtin_memcpy(&a, src[0] + i, sizeof a);
            __builtin_memcpy(&b, src[1] + i, sizeof b);
            const f64x4 lo = __builtin_shufflevector(a, b, 0, 4, 2, 6);
            const f64x4 hi = __builtin_shufflevector(a, b, 1, 5, 3, 7);
            v[i] = __builtin_shufflevector(lo, lo, 0, 1);
            v[i + 1] = __builtin_shufflevector(hi, hi, 0, 1);
            v[i + 2] = __builtin_shufflevector(lo, lo, 2, 3);
            v[i + 3] = __builtin_shufflevector(hi, hi, 2, 3);
        });
#endif
        unroll<0, (N2 - N4) / 2>([&]<int R>() __attribute__((always_inline)) {
            constexpr int i = N4 + 2 * R;
            T a, b;
            __builtin_memcpy(&a, src[0] + i, sizeof a);
            __builtin_memcpy(&b, src[1] + i, sizeof b);
            v[i] = __builtin_shufflevector(a, b, 0, 2);
            v[i + 1] = __builtin_shufflevector(a, b, 1, 3);
        });
        if constexpr (N2 < N) v[N2] = T{src[0][N2], src[1][N2]};
    }
    // put(i, w0, w1) for the rows of v: w0 holds lane 0 of v[i], v[i + 1],
    // ..., w1 lane 1 (f64x4, f64x2 or double); put stores each where it
    // belongs.
    template <int N, class Put>
    SOLKA_SIMD_INLINE static void split(const T* v, Put put) {
        using kernel_detail::unroll;
        constexpr int N4 = ROW == 4 ? N / 4 * 4 : 0, N2 = N4 + (N - N4) / 2 * 2;
#if defined(__AVX__)
        unroll<0, N4 / 4>([&]<int R>() __attribute__((always_inline)) {
            constexpr int i = 4 * R;
            const f64x4 a = __builtin_shufflevector(v[i], v[i + 2], 0, 1, 2, 3);
            const f64x4 b = __builtin_shufflevector(v[i + 1], v[i + 3], 0, 1, 2, 3);
            put(i, __builtin_shufflevector(a, b, 0, 4, 2, 6), __builtin_shufflevector(a, b, 1, 5, 3, 7));
        });
#endif
        unroll<0, (N2 - N4) / 2>([&]<int R>() __attribute__((always_inline)) {
            constexpr int i = N4 + 2 * R;
            put(i, __builtin_shufflevector(v[i], v[i + 1], 0, 2), __builtin_shufflevector(v[i], v[i + 1], 1, 3));
        });
        if constexpr (N2 < N) put(N2, v[N2][0], v[N2][1]);
    }
};

// Lanes of one device evaluation: up to eight with AVX-512, four with AVX,
// two without. A kind of device takes the narrowest width that holds its
// (device, lane) items, up to the widest: two channels' four triodes fill
// one 512-bit vector, their two triodes one of 256 bits.
#if defined(__AVX512F__)
inline constexpr int MAX_EVAL_WIDTH = 8;
#elif defined(__AVX__)
inline constexpr int MAX_EVAL_WIDTH = 4;
#else
inline constexpr int MAX_EVAL_WIDTH = 2;
#endif
template <int W>
struct VectorOf;
template <>
struct VectorOf<2> {
    typedef double type __attribute__((vector_size(16)));
};
template <>
struct VectorOf<4> {
    typedef double type __attribute__((vector_size(32)));
};
template <>
struct VectorOf<8> {
    typedef double type __attribute__((vector_size(64)));
};
template <int W>
using f64v = typename VectorOf<W>::type;

constexpr int eval_width(int items) {
    int w = 2;
    while (w < MAX_EVAL_WIDTH && w < items) w *= 2;
    return w;
}

// The devices of one kind as items (device, lane), device by device, in
// chunks of W; a last chunk that is not full repeats its last item.
template <int L, int N>
struct DeviceItems {
    static constexpr int ITEMS = N * L;
    static constexpr int W = eval_width(ITEMS);
    using V = f64v<W>;
    static constexpr int CHUNKS = (ITEMS + W - 1) / W;
    static constexpr int item(int c, int j) { return c * W + j < ITEMS ? c * W + j : ITEMS - 1; }
    static constexpr int device(int c, int j) { return item(c, j) / L; }
    static constexpr int lane(int c, int j) { return item(c, j) % L; }
    static constexpr bool real(int c, int j) { return c * W + j < ITEMS; }
};

template <class T>
SOLKA_SIMD_INLINE double lane_of(const T& v, int l) {
    if constexpr (sizeof(T) == sizeof(double))
        return v;
    else
        return v[l];
}

// A vector of one value per lane of chunk C: f(device, lane).
template <class Items, int C, class F>
SOLKA_SIMD_INLINE typename Items::V chunk_of(F f) {
    return [&]<int... J>(std::integer_sequence<int, J...>) __attribute__((always_inline)) {
        return typename Items::V{f(Items::device(C, J), Items::lane(C, J))...};
    }
    (std::make_integer_sequence<int, Items::W>{});
}

// Chunk C's results v into dst[offset + device]: a chunk holds whole
// devices (its width is a multiple of L), so each one's lanes are written
// at once.
template <class Items, int C, int L, class T>
SOLKA_SIMD_INLINE void scatter(T* dst, int offset, typename Items::V v) {
    using kernel_detail::unroll;
    static_assert(Items::W % L == 0);
    unroll<0, Items::W>([&]<int J>() __attribute__((always_inline)) {
        if constexpr (Items::real(C, J) && Items::lane(C, J) == 0) {
            if constexpr (L == 1)
                dst[offset + Items::device(C, J)] = v[J];
            else
                dst[offset + Items::device(C, J)] = f64x2{v[J], v[J + 1]};
        }
    });
}

// The triodes' plate and grid currents and slopes, chunk by chunk.
template <const TubeDeviceSet& D, int L, class T>
SOLKA_SIMD_INLINE void evaluate_triodes(const T* vp, T* j0, T* gd, T* gx) {
    using kernel_detail::unroll;
    constexpr int NT = D.triodes;
    using TI = DeviceItems<L, NT>;
    using V = typename TI::V;
    unroll<0, TI::CHUNKS>([&]<int C>() __attribute__((always_inline)) {
        constexpr auto model = [](int d) { return D.triode[d]; };
        const TriodeLaw<V> law{
            chunk_of<TI, C>([&](int d, int) { return model(d).kp; }),
            chunk_of<TI, C>([&](int d, int) { return 1.0 / model(d).kp; }),
            chunk_of<TI, C>([&](int d, int) { return 1.0 / model(d).mu; }),
            chunk_of<TI, C>([&](int d, int) { return model(d).kvb; }),
            chunk_of<TI, C>([&](int d, int) { return model(d).ex; }),
            chunk_of<TI, C>([&](int d, int) { return 1.0 / model(d).kg1; }),
        };
        const V vpk = chunk_of<TI, C>([&](int d, int l) { return lane_of(vp[d], l); });
        const V vgk = chunk_of<TI, C>([&](int d, int l) { return lane_of(vp[NT + d], l); });
        const TriodeOut<V> r = triode_law(vpk, vgk, law);
        scatter<TI, C, L>(j0, 0, r.ip);
        scatter<TI, C, L>(gd, 0, r.g_pk);
        scatter<TI, C, L>(gx, 0, r.g_gk);
        scatter<TI, C, L>(j0, NT, r.ig);
        scatter<TI, C, L>(gd, NT, r.g_grid);
    });
}

// The vacuum diodes, then the exponential diodes, chunk by chunk.
template <const TubeDeviceSet& D, int L, class T>
SOLKA_SIMD_INLINE void evaluate_diodes(const T* vp, T* j0, T* gd) {
    using kernel_detail::unroll;
    constexpr int NT = D.triodes, NV = D.vacuum_diodes, NE = D.exp_diodes;
    using VI = DeviceItems<L, NV>;
    using EI = DeviceItems<L, NE>;
    unroll<0, VI::CHUNKS>([&]<int C>() __attribute__((always_inline)) {
        constexpr int Q = 2 * NT;
        typename VI::V i, g;
        vacuum_diode_law(chunk_of<VI, C>([&](int d, int l) { return lane_of(vp[Q + d], l); }), i, g);
        scatter<VI, C, L>(j0, Q, i);
        scatter<VI, C, L>(gd, Q, g);
    });
    unroll<0, EI::CHUNKS>([&]<int C>() __attribute__((always_inline)) {
        constexpr int Q = 2 * NT + NV;
        typename EI::V i, g;
        exp_diode_law(chunk_of<EI, C>([&](int d, int l) { return lane_of(vp[Q + d], l); }),
                      chunk_of<EI, C>([](int d, int) { return D.i_s[d]; }),
                      chunk_of<EI, C>([](int d, int) { return D.v_knee[d]; }),
                      chunk_of<EI, C>([](int d, int) { return 1.0 / D.v_slope[d]; }), i, g);
        scatter<EI, C, L>(j0, Q, i);
        scatter<EI, C, L>(gd, Q, g);
    });
}

// Device currents and conductances at the port voltages vp, a vector of
// (device, lane) items at a time.
template <const SparsePlan& P, const TubeDeviceSet& D, int L>
SOLKA_SIMD_INLINE void evaluate(const typename Lanes<L>::T* vp, const typename Lanes<L>::T* g_fixed,
                                typename Lanes<L>::T* j0, typename Lanes<L>::T* gd,
                                typename Lanes<L>::T* gx) {
    using kernel_detail::unroll;
    constexpr int NT = D.triodes, NV = D.vacuum_diodes, NE = D.exp_diodes, NF = D.fixed;
    static_assert(2 * NT + NV + NE + NF == P.ports, "device set and plan disagree");
    evaluate_triodes<D, L>(vp, j0, gd, gx);
    evaluate_diodes<D, L>(vp, j0, gd);
    unroll<0, NF>([&]<int F>() __attribute__((always_inline)) {
        constexpr int Q = 2 * NT + NV + NE + F;
        j0[Q] = g_fixed[F] * vp[Q];
        gd[Q] = g_fixed[F];
    });
}

// The linear part of the channels as the iteration reads it: one channel's
// own arrays, or both channels' interleaved in the cache.
template <int L>
struct LinearPart;

template <>
struct LinearPart<1> {
    const double* base;
    const double* inv;
    LinearPart(TubeCircuit* const c[1], int, int, TubeLaneCache*)
        : base(c[0]->sp_base.data()), inv(c[0]->sp_inv.data()) {}
};

template <>
struct LinearPart<2> {
    const f64x2* base;
    const f64x2* inv;
    LinearPart(TubeCircuit* const c[2], int ns, int nl, TubeLaneCache* cache)
        : base(cache->base), inv(cache->inv) {
        for (int l = 0; l < 2; ++l) {
            const TubeCircuit& k = *c[l];
            if (cache->circuit[l] == &k && cache->epoch[l] == k.linear_epoch) continue;
            for (int i = 0; i < ns; ++i) cache->base[i][l] = k.sp_base[i];
            for (int s = 0; s < nl; ++s) cache->inv[s][l] = k.sp_inv[s];
            cache->circuit[l] = &k;
            cache->epoch[l] = k.linear_epoch;
        }
    }
};

}  // namespace lane_detail

}  // namespace SOLKA_FEATURE_LEVEL_NS

}  // namespace solka

#pragma GCC diagnostic pop
