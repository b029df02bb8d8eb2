#pragma once
// Runs the preamp stage at an internal rate near 48 kHz x 1, 2 or 4, whatever
// the host rate, through 2:1 polyphase halfband stages, and pads every mode of
// one host rate to the same total delay so that switching `os` never moves the
// wet path against the dry one.

#include <array>
#include <cstddef>
#include <cstdint>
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

}  // namespace solka
