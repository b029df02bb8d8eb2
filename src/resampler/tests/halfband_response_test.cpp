// The halfband stages' impulse response against the closed form of their
// design: a Kaiser-windowed (beta 10.06) half-band sinc, scaled so that the
// odd phase sums to 1/2, at the higher rate.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "resampler/oversampler.h"

namespace solka {
namespace {

// I0 by its power series, to convergence in double precision.
double bessel_i0(double z) {
    double sum = 1.0, term = 1.0;
    for (int m = 1; m < 200; ++m) {
        term *= (z / (2.0 * m)) * (z / (2.0 * m));
        sum += term;
        if (term < 1e-18 * sum) break;
    }
    return sum;
}

// The 4n - 1 taps of the full filter at the higher rate, times 2 (the gain
// of up-sampling): 1 at the centre, the windowed sinc at odd offsets, 0 at
// the other even ones.
std::vector<double> closed_form(int n) {
    constexpr double BETA = 10.06, PI = std::numbers::pi;
    std::vector<double> h(n);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double x = 2 * i + 1, t = x / (2.0 * n);
        h[i] = std::sin(x * PI / 2) / (x * PI) * bessel_i0(BETA * std::sqrt(1 - t * t)) / bessel_i0(BETA);
        sum += h[i];
    }
    std::vector<double> full(4 * n - 1, 0.0);
    full[2 * n - 1] = 1.0;
    for (int i = 0; i < n; ++i) full[2 * n - 1 - (2 * i + 1)] = full[2 * n - 1 + (2 * i + 1)] = 2 * h[i] * 0.25 / sum;
    return full;
}

TEST(HalfbandStage, ImpulseResponseIsTheKaiserHalfband) {
    for (int n : {20, 6}) {
        HalfbandStage s(n);
        const std::vector<double> expect = closed_form(n);
        // One impulse in, pairs of higher-rate samples out; the response
        // starts one higher-rate sample late (the first of the first pair).
        std::vector<double> got;
        for (int k = 0; k < 2 * n; ++k) {
            const auto [first, second] = s.up(k == 0 ? 1.0f : 0.0f);
            got.push_back(first);
            got.push_back(second);
        }
        ASSERT_EQ(got[0], 0.0f);
        for (int m = 0; m < 4 * n - 1; ++m)
            EXPECT_NEAR(got[m + 1], expect[m], 1e-7) << "n " << n << " tap " << m;
        // The same taps serve down-sampling: the odd phase of an impulse.
        HalfbandStage d(n);
        for (int k = 0; k < 2 * n; ++k) {
            const float y = d.down(0.0f, k == 0 ? 1.0f : 0.0f);
            EXPECT_NEAR(y, 0.5 * expect[2 * (2 * n - 1 - k)], 1e-7) << "n " << n << " down " << k;
        }
    }
}

}  // namespace
}  // namespace solka
