#pragma once
// Runs the preamp stage at an internal rate near 48 kHz x 1, 2 or 4, whatever
// the host rate, through 2:1 polyphase halfband stages, and pads every mode of
// one host rate to the same total delay so that switching `os` never moves the
// wet path against the dry one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

namespace solka {

// The five ways of running the preamp relative to the host rate:
// 0 = 1/4, 1 = 1/2, 2 = 1, 3 = 2, 4 = 4 times the host rate. None of these allocates.
struct ResampleMode {
    static constexpr int count = 5;
    // Mode for host rate fs (Hz) and oversampling setting os (<= 0 "OFF", 1 "2x", >= 2 "4x").
    static int select(float fs, int os);
    // Internal rate / host rate of a mode; modes outside 0..4 read as 2 (the preamp alone).
    static float ratio(int mode);
    // Delay of a mode's filters in host samples.
    static int latency(int mode);
};

// Largest latency of the three modes fs's `os` settings use: 45, 79 or 181 host samples.
// Never allocates.
int max_latency(float fs);

// 2:1 halfband filter (Kaiser window, beta 10.06) in polyphase form: 2n odd-phase
// taps plus the centre tap 0.5. Every ring holds its values twice so that each
// output is one dot product over a contiguous window.
struct HalfbandStage {
    static constexpr int max_n = 20;

    explicit HalfbandStage(int n);  // n in 1..20; designs the taps; never allocates (fixed storage)

    // One lower-rate sample in, two higher-rate samples out (first before second); never allocates.
    std::pair<float, float> up(float x);
    // Two consecutive higher-rate samples in time order, one lower-rate sample out; never allocates.
    float down(float older, float newer);
    // Zeroes the rings and their indices; never allocates.
    void clear();

    int n;
    std::array<float, 2 * max_n> taps{};
    std::array<float, 4 * max_n> up_ring{};
    std::array<float, 4 * max_n> newer_ring{};
    std::array<float, 2 * max_n> older_ring{};
    int up_index = 0;
    int newer_index = 0;
    int older_index = 0;
    static constexpr float centre = 0.5f;
};

// One channel's resampler with its pad line.
struct Oversampler {
    explicit Oversampler(float fs);  // sizes the pad line to max_latency(fs); mode of `os` 1; allocates

    // Switches mode (pad length M - latency(mode)) and clears all memory; never allocates.
    void set_mode(int mode);
    // Zeroes filter rings, phase, held values, pad line and its index; never allocates.
    void clear();
    // Read-outs; never allocate.
    int mode() const { return mode_; }
    int pad_length() const { return pad_length_; }
    int total_latency() const { return max_latency_; }

    // One host sample through the preamp P (float(float), called 0, 1, 2 or 4 times)
    // and the pad line; the result is max_latency(fs) host samples late in every mode.
    // Never allocates.
    template <class P>
    float run(float x, P&& preamp);
    // Two channels' host samples x[0], x[1] at once: y[k] is what run(x[k], ...) of
    // that channel gives. Where both call their preamps (same mode, and in the
    // modes below the host rate the same phase) each internal sample of the two
    // goes through pair(const float u[2], float v[2]) once; otherwise each
    // channel runs alone with alone_left / alone_right (float(float)). Never allocates.
    template <class P2, class PL, class PR>
    static void run_pair(Oversampler& left, Oversampler& right, const float x[2], float y[2], P2&& pair,
                         PL&& alone_left, PR&& alone_right);

    HalfbandStage long_stage{20};
    HalfbandStage short_stage{6};

private:
    float pad(float p);

    int mode_ = 2;
    int phase_ = 0;
    float h0_ = 0.0f, h1_ = 0.0f, h2_ = 0.0f, h3_ = 0.0f, h4_ = 0.0f;
    int max_latency_ = 0;
    std::vector<float> pad_line_;
    int pad_length_ = 0;
    int pad_index_ = 0;
};

inline float Oversampler::pad(float p) {
    if (pad_length_ <= 0) return p;
    float out = pad_line_[static_cast<std::size_t>(pad_index_)];
    pad_line_[static_cast<std::size_t>(pad_index_)] = p;
    if (++pad_index_ >= pad_length_) pad_index_ = 0;
    return out;
}

template <class P>
float Oversampler::run(float x, P&& preamp) {
    float p = 0.0f;
    switch (mode_) {
        case 3: {
            auto [a, c] = long_stage.up(x);
            float pa = preamp(a);
            float pc = preamp(c);
            p = long_stage.down(pa, pc);
            break;
        }
        case 4: {
            auto [a, c] = long_stage.up(x);
            auto [a1, a2] = short_stage.up(a);
            float pa1 = preamp(a1);
            float pa2 = preamp(a2);
            float r1 = short_stage.down(pa1, pa2);
            auto [c1, c2] = short_stage.up(c);
            float pc1 = preamp(c1);
            float pc2 = preamp(c2);
            float r2 = short_stage.down(pc1, pc2);
            p = long_stage.down(h0_, r1);
            h0_ = r2;
            break;
        }
        case 1: {
            if (phase_ == 0) {
                h0_ = x;
                p = h1_;
                phase_ = 1;
            } else {
                float y = long_stage.down(h0_, x);
                auto [c1, c2] = long_stage.up(preamp(y));
                p = c1;
                h1_ = c2;
                phase_ = 0;
            }
            break;
        }
        case 0: {
            switch (phase_) {
                case 0:
                    h0_ = x;
                    p = h1_;
                    break;
                case 1:
                    h4_ = short_stage.down(h0_, x);
                    p = h2_;
                    break;
                case 2:
                    h0_ = x;
                    p = h3_;
                    break;
                default: {
                    float y = long_stage.down(h4_, short_stage.down(h0_, x));
                    auto [c, e] = long_stage.up(preamp(y));
                    auto [o0, o1] = short_stage.up(c);
                    auto [o2, o3] = short_stage.up(e);
                    p = o0;
                    h1_ = o1;
                    h2_ = o2;
                    h3_ = o3;
                    break;
                }
            }
            phase_ = (phase_ + 1) & 3;
            break;
        }
        default:
            p = preamp(x);
            break;
    }
    return pad(p);
}

template <class P2, class PL, class PR>
void Oversampler::run_pair(Oversampler& left, Oversampler& right, const float x[2], float y[2], P2&& pair,
                           PL&& alone_left, PR&& alone_right) {
    const int mode = left.mode_;
    // Modes 0 and 1 call the preamp at one phase of their cycle only; at the
    // others (and whenever the two channels are out of step) each runs alone.
    const bool calls = mode >= 2 || (mode == 1 ? left.phase_ == 1 : left.phase_ == 3);
    if (right.mode_ != mode || right.phase_ != left.phase_ || !calls) {
        y[0] = left.run(x[0], alone_left);
        y[1] = right.run(x[1], alone_right);
        return;
    }
    Oversampler* const os[2] = {&left, &right};
    float p[2];
    switch (mode) {
        case 3: {
            float a[2], c[2], pa[2], pc[2];
            for (int k = 0; k < 2; ++k) std::tie(a[k], c[k]) = os[k]->long_stage.up(x[k]);
            pair(a, pa);
            pair(c, pc);
            for (int k = 0; k < 2; ++k) p[k] = os[k]->long_stage.down(pa[k], pc[k]);
            break;
        }
        case 4: {
            float a[2], c[2], a1[2], a2[2], c1[2], c2[2], pa1[2], pa2[2], pc1[2], pc2[2], r1[2];
            for (int k = 0; k < 2; ++k) {
                std::tie(a[k], c[k]) = os[k]->long_stage.up(x[k]);
                std::tie(a1[k], a2[k]) = os[k]->short_stage.up(a[k]);
            }
            pair(a1, pa1);
            pair(a2, pa2);
            for (int k = 0; k < 2; ++k) {
                r1[k] = os[k]->short_stage.down(pa1[k], pa2[k]);
                std::tie(c1[k], c2[k]) = os[k]->short_stage.up(c[k]);
            }
            pair(c1, pc1);
            pair(c2, pc2);
            for (int k = 0; k < 2; ++k) {
                const float r2 = os[k]->short_stage.down(pc1[k], pc2[k]);
                p[k] = os[k]->long_stage.down(os[k]->h0_, r1[k]);
                os[k]->h0_ = r2;
            }
            break;
        }
        case 1: {
            float u[2], v[2];
            for (int k = 0; k < 2; ++k) u[k] = os[k]->long_stage.down(os[k]->h0_, x[k]);
            pair(u, v);
            for (int k = 0; k < 2; ++k) {
                auto [c1, c2] = os[k]->long_stage.up(v[k]);
                p[k] = c1;
                os[k]->h1_ = c2;
                os[k]->phase_ = 0;
            }
            break;
        }
        case 0: {
            float u[2], v[2];
            for (int k = 0; k < 2; ++k)
                u[k] = os[k]->long_stage.down(os[k]->h4_, os[k]->short_stage.down(os[k]->h0_, x[k]));
            pair(u, v);
            for (int k = 0; k < 2; ++k) {
                Oversampler& o = *os[k];
                auto [c, e] = o.long_stage.up(v[k]);
                auto [o0, o1] = o.short_stage.up(c);
                auto [o2, o3] = o.short_stage.up(e);
                p[k] = o0;
                o.h1_ = o1;
                o.h2_ = o2;
                o.h3_ = o3;
                o.phase_ = (o.phase_ + 1) & 3;
            }
            break;
        }
        default:
            pair(x, p);
            break;
    }
    y[0] = left.pad(p[0]);
    y[1] = right.pad(p[1]);
}

}  // namespace solka
