#include "resampler/oversampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace solka {

namespace {

constexpr float RATE_ROW_2 = 66000.0f;   // from here the preamp runs at half the host rate for "OFF"
constexpr float RATE_ROW_3 = 132000.0f;  // from here at a quarter
constexpr double KAISER_BETA = 10.06;

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double z) {
    double sum = 1.0;
    double term = 1.0;
    for (int m = 1; m < 1000; ++m) {
        double q = z / (2.0 * m);
        term *= q * q;
        sum += term;
        if (!(term > 1e-17 * sum)) break;
    }
    return sum;
}

// Sums in ascending k, in single precision; a fixed length lets the compiler unroll.
template <int L>
inline float dot_fixed(const float* taps, const float* window) {
    float s = 0.0f;
    for (int k = 0; k < L; ++k) s += taps[k] * window[k];
    return s;
}

inline float dot(int length, const float* taps, const float* window) {
    switch (length) {
        case 40: return dot_fixed<40>(taps, window);
        case 12: return dot_fixed<12>(taps, window);
        default: {
            float s = 0.0f;
            for (int k = 0; k < length; ++k) s += taps[k] * window[k];
            return s;
        }
    }
}

// The same sum in four interleaved partial sums (taps k, k + 4, ... in each),
// added pairwise at the end: the products of dot, one vector a step, the
// additions in another order. For the decimators only: their output leaves
// the chain as it is, so the order moves it by a rounding of the float sum;
// an interpolator's output drives the preamp, which feels every ulp, so the
// interpolators keep dot's order.
template <int L>
inline float dot_split_fixed(const float* taps, const float* window) {
    static_assert(L % 4 == 0);
    float s[4] = {};
    for (int k = 0; k < L; k += 4)
        for (int j = 0; j < 4; ++j) s[j] += taps[k + j] * window[k + j];
    return (s[0] + s[1]) + (s[2] + s[3]);
}

inline float dot_split(int length, const float* taps, const float* window) {
    switch (length) {
        case 40: return dot_split_fixed<40>(taps, window);
        case 12: return dot_split_fixed<12>(taps, window);
        default: return dot(length, taps, window);
    }
}

}  // namespace

int ResampleMode::select(float fs, int os) {
    int setting = os <= 0 ? 0 : (os == 1 ? 1 : 2);
    int base = fs < RATE_ROW_2 ? 2 : (fs < RATE_ROW_3 ? 1 : 0);
    return base + setting;
}

float ResampleMode::ratio(int mode) {
    switch (mode) {
        case 0: return 0.25f;
        case 1: return 0.5f;
        case 3: return 2.0f;
        case 4: return 4.0f;
        default: return 1.0f;
    }
}

int ResampleMode::latency(int mode) {
    switch (mode) {
        case 0: return 181;
        case 1: return 79;
        case 3: return 39;
        case 4: return 45;
        default: return 0;
    }
}

int max_latency(float fs) {
    if (fs < RATE_ROW_2) return 45;
    if (fs < RATE_ROW_3) return 79;
    return 181;
}

HalfbandStage::HalfbandStage(int length) : n(std::clamp(length, 1, max_n)) {
    std::array<double, max_n> h{};
    const double i0_beta = bessel_i0(KAISER_BETA);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        double x = 2.0 * i + 1.0;
        double t = x / (2.0 * n);
        double w = bessel_i0(KAISER_BETA * std::sqrt(1.0 - t * t)) / i0_beta;
        h[static_cast<std::size_t>(i)] = std::sin(x * std::numbers::pi / 2.0) / (x * std::numbers::pi) * w;
        sum += h[static_cast<std::size_t>(i)];
    }
    for (int i = 0; i < n; ++i) h[static_cast<std::size_t>(i)] *= 0.25 / sum;
    for (int j = 0; j < 2 * n; ++j) {
        int i = std::abs(2 * n - 1 - 2 * j) / 2;
        taps[static_cast<std::size_t>(j)] = static_cast<float>(2.0 * h[static_cast<std::size_t>(i)]);
    }
}

std::pair<float, float> HalfbandStage::up(float x) {
    const int period = 2 * n;
    up_ring[static_cast<std::size_t>(up_index)] = x;
    up_ring[static_cast<std::size_t>(up_index + period)] = x;
    if (++up_index >= period) up_index = 0;
    const float* w = up_ring.data() + up_index;
    return {w[n - 1], dot(period, taps.data(), w)};
}

float HalfbandStage::down(float older, float newer) {
    const int period = 2 * n;
    newer_ring[static_cast<std::size_t>(newer_index)] = newer;
    newer_ring[static_cast<std::size_t>(newer_index + period)] = newer;
    older_ring[static_cast<std::size_t>(older_index)] = older;
    older_ring[static_cast<std::size_t>(older_index + n)] = older;
    if (++newer_index >= period) newer_index = 0;
    if (++older_index >= n) older_index = 0;
    float odd = dot_split(period, taps.data(), newer_ring.data() + newer_index);
    return centre * (older_ring[static_cast<std::size_t>(older_index)] + odd);
}

void HalfbandStage::clear() {
    up_ring.fill(0.0f);
    newer_ring.fill(0.0f);
    older_ring.fill(0.0f);
    up_index = newer_index = older_index = 0;
}

Oversampler::Oversampler(float fs)
    : max_latency_(max_latency(fs)), pad_line_(static_cast<std::size_t>(max_latency(fs)), 0.0f) {
    mode_ = ResampleMode::select(fs, 1);
    pad_length_ = max_latency_ - ResampleMode::latency(mode_);
}

void Oversampler::set_mode(int mode) {
    mode_ = std::clamp(mode, 0, ResampleMode::count - 1);
    pad_length_ = std::min(std::max(max_latency_ - ResampleMode::latency(mode_), 0), max_latency_);
    clear();
}

void Oversampler::clear() {
    long_stage.clear();
    short_stage.clear();
    phase_ = 0;
    h0_ = h1_ = h2_ = h3_ = h4_ = 0.0f;
    std::fill(pad_line_.begin(), pad_line_.end(), 0.0f);
    pad_index_ = 0;
}

}  // namespace solka
