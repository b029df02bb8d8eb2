#pragma once
// The tube opto compressor: a two-stage triode amplifier attenuated by a
// photocell, and a tube side chain that rectifies the drive, holds it on a
// timing capacitor and lights the photocell's LED. Both circuits are stepped
// once per host sample; the photocell couples them with a one-sample lag.

#include <cmath>

#include "compressor/compressor_settings.h"
#include "compressor/photocell.h"
#include "compressor/tube_circuit.h"
#include "compressor/fast/steps.h"

namespace solka {

enum class SideDriveMode { feed_forward, feedback };

struct OptoCompressor {
    TubeCircuit audio;   // 14 nodes; the photocell resistor is var_r[1]
    TubeCircuit side;    // 18 nodes; the LED sits on node 1
    Photocell photocell;
    double sc_gain = 1.0;
    double fb_exponent = 1.0;
    double fs = 48000.0;
    // Both channels' linear parts, lane by lane, when this is the left
    // channel of process_pair.
    TubeLaneCache audio_lanes, side_lanes;
    // The compiled steps this compressor runs (the processor's best build;
    // a pair runs the left channel's).
    const TubeSteps* steps = &tube_steps();

    // Builds both circuits at the host rate fs and settles them; allocates.
    OptoCompressor(double fs, const CompressorSettings& s);

    // Applies new values between samples without re-settling; never allocates.
    // A moved knob costs one refactorisation of that circuit's linear part at
    // the next step.
    void set_settings(const CompressorSettings& s);
    // GAIN pot in ohms (at least 1) from the next step on; never allocates.
    void set_gain_pot(double ohms);
    // Re-settles both circuits and forces the photocell to the settled light;
    // the light memory is left alone. Returns whether both searches converged.
    // Never allocates.
    bool reset();

    // Side-chain drive for the internal modes: feed-forward passes u, feedback
    // weights it by the photocell's present transmission. Never allocates.
    double side_drive(double u, SideDriveMode mode) const {
        if (mode == SideDriveMode::feed_forward || fb_exponent == 0.0) return u;
        const double g = photocell.relative_transmission();
        // The default ratio weights by g itself, the lowest by g squared; the
        // power would give both exactly, at the price of a power.
        if (fb_exponent == 1.0) return u * g;
        if (fb_exponent == 2.0) return u * (g * g);
        return u * std::pow(g, fb_exponent);
    }
    // left.side_drive(u[0], mode[0]) and right.side_drive(u[1], mode[1]) into
    // d, the two weights g^fb_exponent in the lanes of one vector register when
    // both need a power (to within the rounding of the vector exp and log).
    // Never allocates.
    static void side_drive_pair(const OptoCompressor& left, const OptoCompressor& right, const double u[2],
                                const SideDriveMode mode[2], double d[2]);
    // One host sample: u at the input (volts), d the side-chain drive before
    // sc_gain (volts); returns the output node voltage. Never allocates.
    double process(double u, double d);
    // One host sample of two channels at once: the same as left.process(u[0],
    // d[0]) and right.process(u[1], d[1]), with both channels' circuits solved
    // side by side in the lanes of one vector register. Never allocates.
    static void process_pair(OptoCompressor& left, OptoCompressor& right, const double u[2], const double d[2],
                             double y[2]);

    double resistance() const { return photocell.resistance; }            // ohms
    double relative_transmission() const { return photocell.relative_transmission(); }  // 0 ... 1
    double r_ref() const { return photocell.r_ref(); }                    // ohms
};

}  // namespace solka
