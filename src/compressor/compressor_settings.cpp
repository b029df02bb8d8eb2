/*
 * Maps the knob positions to ohms, farads and factors in one stateless pass, choosing the LED
 * drive resistors by cell.
 */
#include "compressor/compressor_settings.h"

#include <cmath>

#include "compressor/photocell.h"

namespace solka {

namespace {

// 0 ... 1; a NaN knob reads as 0.
double clamp01(double v) { return std::fmin(std::fmax(v, 0.0), 1.0); }

}  // namespace

CompressorSettings compressor_settings_from_knobs(double gain, double ratio, double thr, double time,
                                                  int opto_index, bool lmem) {
    CompressorSettings s;
    // Knob 5 gives (9 - 1) / 80, a tenth of the track: 100 kOhm.
    s.gain_r = (std::pow(81.0, clamp01(gain / 10.0)) - 1.0) / 80.0 * 1000000.0;
    s.ratio_r = (std::pow(81.0, clamp01(ratio / 10.0)) - 1.0) / 80.0 * 5000000.0;
    s.thr_pos = thr / 10.0;
    s.timing_cap = 4;
    s.coupling_r = 100000.0;
    s.coupling_c = 4.7e-7;
    const int cell = (opto_index >= 0 && opto_index < OPTO_CELL_COUNT) ? opto_index : 0;
    s.drive_series = OPTO_CELLS[cell].drive_series;
    s.drive_led = OPTO_CELLS[cell].drive_led;
    s.drive_shunt = OPTO_CELLS[cell].drive_shunt;
    s.release_r = 220000.0 * std::pow(100.0, clamp01(time / 10.0));
    // 2.4 dB per knob unit around 5: factor 1 there, +12 dB at 10.
    s.sc_gain = std::pow(10.0, (thr - 5.0) * 2.4 / 20.0);
    // Both branches meet at 1 for ratio 6.5; the ends give 2 at 0 and 0 at 10.
    const double k = ratio <= 6.5 ? 2.0 - ratio / 6.5 : (10.0 - ratio) / 3.5;
    s.fb_exponent = std::fmin(std::fmax(k, 0.0), 2.0);
    s.cell = static_cast<uint8_t>(cell);
    s.memory = lmem;
    return s;
}

}  // namespace solka
