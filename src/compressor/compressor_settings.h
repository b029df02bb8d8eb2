#pragma once
// What the signal chain hands the compressor: circuit values derived from the
// front-panel knobs. Plain data; comparing two records tells the chain whether
// anything must be applied.

#include <cstdint>

namespace solka {

struct CompressorSettings {
    double gain_r = 0.0;        // GAIN pot, ohms (0 ... 1 MOhm, logarithmic)
    double ratio_r = 0.0;       // RATIO pot, ohms (0 ... 5 MOhm, logarithmic)
    double thr_pos = 0.5;       // THRESHOLD pot wiper position (0 = ground end)
    uint64_t timing_cap = 4;    // timing capacitor selector; 4 = 0.1 uF
    double coupling_r = 100000.0;   // side-chain coupling resistor, ohms
    double coupling_c = 4.7e-7;     // side-chain coupling capacitor, farads
    double drive_series = 6520.0;   // LED drive network of the cell, ohms
    double drive_led = 180.0;
    double drive_shunt = 531.0;
    double release_r = 220000.0;    // RELEASE resistor on the timing capacitor, ohms
    double sc_gain = 1.0;           // side-chain drive factor
    double fb_exponent = 1.0;       // exponent of the feedback weighting
    uint8_t cell = 0;               // OptoCell index 0 ... 7
    bool memory = true;             // light memory switch

    // Field-wise floating-point equality: a NaN field makes two records unequal.
    bool operator==(const CompressorSettings&) const = default;
};

// Builds the record from the knob positions (0 ... 10), the OptoCell index
// (out of range reads as 0) and the light-memory switch; the LED drive
// resistors come from the photocell table. Never allocates.
CompressorSettings compressor_settings_from_knobs(double gain, double ratio, double thr, double time,
                                                  int opto_index, bool lmem);

}  // namespace solka
