#pragma once
// The granule cells' step of a chamber update, shared by the plain update
// (capsule.cpp) and the chambers' lanes (chamber_lanes.cpp).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "preamp/capsule.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace solka::chamber_detail {

// Half-widths of the 16 granule cells, (i + 0.5) / 16.
inline constexpr std::array<float, 16> CELL_HALF_WIDTH = [] {
    std::array<float, 16> h{};
    for (size_t i = 0; i < h.size(); ++i) h[i] = (static_cast<float>(i) + 0.5f) / 16.0f;
    return h;
}();

// The cells decayed and clipped around drive x; sum[j] is the sum of cells j,
// j + 4, j + 8, j + 12 in that order. The mean is ((sum[0] + sum[1]) +
// (sum[2] + sum[3])) / 16. Never allocates.
[[gnu::always_inline]] inline void step_cells(Chamber& chamber, float x, float sum[4]) {
    auto& cells = chamber.cells;
#if defined(__SSE2__)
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
