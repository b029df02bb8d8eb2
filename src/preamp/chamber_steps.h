#pragma once
// Steps of a chamber update shared by the plain update (capsule.cpp) and
// the chambers' lanes (chamber_lanes.cpp): the exponent curves and the
// granule cells.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>

#include "preamp/capsule.h"

#if defined(__AVX__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace solka::chamber_detail {

// Half-widths of the 16 granule cells, (i + 0.5) / 16.
inline constexpr std::array<float, 16> CELL_HALF_WIDTH = [] {
    std::array<float, 16> h{};
    for (size_t i = 0; i < h.size(); ++i) h[i] = (static_cast<float>(i) + 0.5f) / 16.0f;
    return h;
}();

// Built-in exponent curve: (u, y) with u = 50 rms.
inline constexpr std::array<std::pair<float, float>, 7> EXPONENT_CURVE = {
    {{0.5f, 0.10f}, {2.0f, 0.25f}, {4.0f, 0.33f}, {7.0f, 0.40f}, {12.0f, 0.45f}, {16.0f, 0.47f}, {20.0f, 0.47f}}};

[[gnu::always_inline]] inline float builtin_exponent(float rms, float k_alpha) {
    const float u = 50.0f * rms;
    float y;
    if (u <= EXPONENT_CURVE.front().first) {
        y = EXPONENT_CURVE.front().second;
    } else if (u > EXPONENT_CURVE.back().first) {
        y = EXPONENT_CURVE.back().second;
    } else {
        y = EXPONENT_CURVE.back().second;
        for (size_t i = 1; i < EXPONENT_CURVE.size(); ++i) {
            if (u <= EXPONENT_CURVE[i].first) {
                const auto [u0, y0] = EXPONENT_CURVE[i - 1];
                const auto [u1, y1] = EXPONENT_CURVE[i];
                y = y0 + (u - u0) * (y1 - y0) / (u1 - u0);
                break;
            }
        }
    }
    return 0.43f + k_alpha * (y - 0.43f);
}

[[gnu::always_inline]] inline float table_exponent(std::span<const ExponentPoint> t, float rms) {
    if (rms <= t[0].rms) return t[0].exponent;
    for (size_t i = 1; i < t.size(); ++i)
        if (rms <= t[i].rms)
            return t[i - 1].exponent + (rms - t[i - 1].rms) * (t[i].exponent - t[i - 1].exponent) /
                                           (t[i].rms - t[i - 1].rms);
    return t.back().exponent;
}

// Chamber::exponent, inline, for the lanes. The built-in curve's y is always
// finite, so a scale of 0 gives 0.43 + 0 (y - 0.43) = 0.43 exactly: the
// capsules without the scale setting skip the search. Never allocates.
[[gnu::always_inline]] inline float exponent(const Chamber& chamber, float rms) {
    const float k = chamber.exponent_scale;
    return chamber.exponent_table.empty() ? (k == 0.0f ? 0.43f : builtin_exponent(rms, k))
                                          : table_exponent(chamber.exponent_table, rms);
}

// The cells decayed and clipped around drive x; sum[j] is the sum of cells j,
// j + 4, j + 8, j + 12 in that order. The mean is ((sum[0] + sum[1]) +
// (sum[2] + sum[3])) / 16. Never allocates.
[[gnu::always_inline]] inline void step_cells(Chamber& chamber, float x, float sum[4]) {
    auto& cells = chamber.cells;
#if defined(__AVX__)
    // Eight cells at a time, without branches (the clipping is data dependent
    // and would mispredict); the halves added into the partial sums in the
    // order of four at a time.
    const __m256 vx = _mm256_set1_ps(x), decay = _mm256_set1_ps(chamber.cell_decay), tiny = _mm256_set1_ps(1e-20f);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m128 total = _mm_setzero_ps();
    for (size_t i = 0; i < cells.size(); i += 8) {
        __m256 c = _mm256_mul_ps(_mm256_loadu_ps(&cells[i]), decay);
        c = _mm256_and_ps(c, _mm256_cmp_ps(_mm256_and_ps(c, abs_mask), tiny, _CMP_NLT_US));  // relaxed cells to 0, NaN kept
        const __m256 h = _mm256_loadu_ps(&CELL_HALF_WIDTH[i]);
        c = _mm256_max_ps(_mm256_sub_ps(vx, h), c);  // max(c, x - h)
        c = _mm256_min_ps(_mm256_add_ps(vx, h), c);  // min(.., x + h)
        _mm256_storeu_ps(&cells[i], c);
        total = _mm_add_ps(_mm_add_ps(total, _mm256_castps256_ps128(c)), _mm256_extractf128_ps(c, 1));
    }
    _mm_storeu_ps(sum, total);
#elif defined(__SSE2__)
    // Four cells at a time, without branches: the clipping is data dependent
    // and would mispredict.
    const __m128 vx = _mm_set1_ps(x), decay = _mm_set1_ps(chamber.cell_decay), tiny = _mm_set1_ps(1e-20f);
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 total = _mm_setzero_ps();
    for (size_t i = 0; i < cells.size(); i += 4) {
        __m128 c = _mm_mul_ps(_mm_loadu_ps(&cells[i]), decay);
        c = _mm_and_ps(c, _mm_cmpnlt_ps(_mm_and_ps(c, abs_mask), tiny));  // relaxed cells to 0, NaN kept
        const __m128 h = _mm_loadu_ps(&CELL_HALF_WIDTH[i]);
        c = _mm_max_ps(_mm_sub_ps(vx, h), c);  // max(c, x - h)
        c = _mm_min_ps(_mm_add_ps(vx, h), c);  // min(.., x + h)
        _mm_storeu_ps(&cells[i], c);
        total = _mm_add_ps(total, c);
    }
    _mm_storeu_ps(sum, total);
#else
    sum[0] = sum[1] = sum[2] = sum[3] = 0.0f;
    for (size_t i = 0; i < cells.size(); ++i) {
        const float h = CELL_HALF_WIDTH[i];
        float c = cells[i] * chamber.cell_decay;
        if (std::fabs(c) < 1e-20f) c = 0.0f;
        c = std::min(std::max(c, x - h), x + h);
        cells[i] = c;
        sum[i % 4] += c;
    }
#endif
}

}  // namespace solka::chamber_detail
