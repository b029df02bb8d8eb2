/*
 * Settles one or two compressor channels and then runs them sample by sample. A sample solves the
 * audio and side circuits, feeds the side circuit's LED voltage to the photocell and stores the
 * resulting resistance in the audio circuit, where the next solve finds it. Settling takes the
 * side circuit first instead. Circuits on the compiled plans are stepped together; otherwise each
 * circuit takes its own step function.
 */
#include "compressor/opto_compressor.h"

#include <cfloat>
#include <cmath>

#include "compressor/fast/circuit_plans.h"
#include "compressor/fast/kernel.h"
#include "compressor/fast/simd.h"

namespace solka {

namespace {

constexpr double THRESHOLD_POT = 50000.0;   // ohms
constexpr double TIMING_CAP = 1e-7;         // farads (selector 4)
constexpr double MIN_POT = 1.0;             // ohms
constexpr double MIN_RELEASE = 1000.0;      // ohms

// Whether circuit c runs the straight-line sparse solve of plan P, which the
// compiled step (fast/steps.h) takes over, for one channel or two.
template <const SparsePlan& P>
bool runs_plan(const TubeCircuit& c) {
    return c.method == SolveMethod::sparse && c.sparse_kernel == &sparse_target_fixed<P>;
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Largest of v and lo; a NaN value reads as lo, so a broken record cannot
// poison the circuits.
double at_least(double v, double lo) { return std::fmax(v, lo); }

}  // namespace

OptoCompressor::OptoCompressor(double rate, const CompressorSettings& s)
    : audio(TubeCircuit::compile(audio_components(), AUDIO_NODES, rate, {AUDIO_PHOTOCELL})),
      side(TubeCircuit::compile(side_components(), SIDE_NODES, rate, {})),
      photocell(rate),
      fs(rate) {
    audio.use_kernel(AUDIO_PLAN, &sparse_target_fixed<AUDIO_PLAN>);
    side.use_kernel(SIDE_PLAN, &sparse_target_fixed<SIDE_PLAN>);
    // set_settings writes this resistor only when the cell changes, so for cell 0 the starting
    // value has to come from here.
    audio.var_r[AUDIO_PHOTOCELL] = photocell.resistance;
    set_settings(s);
    // The side circuit holds no photocell resistor, so it can settle first; its LED voltage then
    // fixes the resistance that the audio circuit settles with.
    side.operating_point();
    photocell.update(side.v(SIDE_LED_NODE), true);
    audio.var_r[AUDIO_PHOTOCELL] = photocell.resistance;
    audio.operating_point();
    photocell.settle_memory();
    photocell.update(side.v(SIDE_LED_NODE), true);
    audio.var_r[AUDIO_PHOTOCELL] = photocell.resistance;
}

void OptoCompressor::set_settings(const CompressorSettings& s) {
    audio.var_r[AUDIO_GAIN_POT] = at_least(s.gain_r, MIN_POT);
    side.var_r[0] = at_least(s.ratio_r, MIN_POT);
    // The wiper splits the pot in two: a position of 0.25 gives 37500 ohms here and 12500 ohms
    // below, and at either end the vanishing part is held at 1 ohm.
    side.var_r[2] = at_least((1.0 - s.thr_pos) * THRESHOLD_POT, MIN_POT);
    side.var_r[3] = at_least(s.thr_pos * THRESHOLD_POT, MIN_POT);
    side.var_c[0] = TIMING_CAP;
    side.var_r[1] = s.coupling_r;
    side.var_c[1] = s.coupling_c;
    side.var_r[7] = at_least(s.release_r, MIN_RELEASE);
    sc_gain = s.sc_gain;
    fb_exponent = s.fb_exponent;
    photocell.set_memory(s.memory);
    const uint8_t cell = s.cell < OPTO_CELL_COUNT ? s.cell : 0;
    audio.var_r[AUDIO_INPUT_R] = OPTO_CELLS[cell].r_series;
    // An unchanged cell keeps its illumination and memory. A new one puts its resistance into the
    // audio circuit at once, together with the new series resistor, so that the next sample does
    // not divide by a mismatched pair.
    if (cell != photocell.cell_index) {
        photocell.select_cell(cell);
        audio.var_r[AUDIO_PHOTOCELL] = photocell.resistance;
    }
    side.var_r[4] = s.drive_series;
    side.var_r[5] = s.drive_led;
    side.var_r[6] = s.drive_shunt;
}

void OptoCompressor::set_gain_pot(double ohms) { audio.var_r[AUDIO_GAIN_POT] = at_least(ohms, MIN_POT); }

bool OptoCompressor::reset() {
    const bool side_ok = side.operating_point();
    photocell.update(side.v(SIDE_LED_NODE), true);
    audio.var_r[AUDIO_PHOTOCELL] = photocell.resistance;
    const bool audio_ok = audio.operating_point();
    // Both searches have already run here, so a side circuit that fails to converge does not keep
    // the audio circuit from being settled.
    return side_ok && audio_ok;
}

void OptoCompressor::side_drive_pair(const OptoCompressor& left, const OptoCompressor& right, const double u[2],
                                     const SideDriveMode mode[2], double d[2]) {
    auto needs_power = [](const OptoCompressor& c, SideDriveMode m) {
        // Feed-forward and the exponents 0, 1 and 2 have cheaper forms in side_drive, so the
        // vector path is taken only when both channels lack one.
        return m == SideDriveMode::feedback && c.fb_exponent != 0.0 && c.fb_exponent != 1.0 && c.fb_exponent != 2.0;
    };
    if (!needs_power(left, mode[0]) || !needs_power(right, mode[1])) {
        d[0] = left.side_drive(u[0], mode[0]);
        d[1] = right.side_drive(u[1], mode[1]);
        return;
    }
    using simd::f64x2;
    // g is 0 ... 1 (a NaN resistance reads as 1); the floor keeps a cell with
    // no resistance left inside the logarithm's domain.
    const f64x2 g = simd::vmax(f64x2{left.relative_transmission(), right.relative_transmission()},
                               f64x2{DBL_MIN, DBL_MIN});
    // g^e is worked out as exp(e ln g): a transmission of 0.5 with exponent 1.5 gives a weight of
    // about 0.354.
    const f64x2 w = simd::vexp(f64x2{left.fb_exponent, right.fb_exponent} * simd::vlog(g));
    d[0] = u[0] * w[0];
    d[1] = u[1] * w[1];
}

double OptoCompressor::process(double u, double d) {
    // A non-finite sample would send both circuits through every sub-step
    // for nothing; it enters as silence.
    if (!std::isfinite(u)) u = 0.0;
    if (!std::isfinite(d)) d = 0.0;
    const double us = sc_gain * d;
    if (runs_plan<AUDIO_PLAN>(audio) && runs_plan<SIDE_PLAN>(side)) {
        TubeCircuit* a[1] = {&audio};
        TubeCircuit* s[1] = {&side};
        steps->joint_one(a, &u, nullptr, s, &us, nullptr);
    } else {
        audio.step(u);
        side.step(us);
    }
    photocell.update(side.v(SIDE_LED_NODE), false);
    // The audio circuit is already solved for this sample, so the new resistance acts from the
    // next one.
    audio.var_r[AUDIO_PHOTOCELL] = photocell.resistance;
    return audio.v(AUDIO_OUTPUT_NODE);
}

void OptoCompressor::process_pair(OptoCompressor& left, OptoCompressor& right, const double u[2], const double d[2],
                                  double y[2]) {
    // One circuit off its plan sends both channels through process, which replaces non-finite
    // input itself, so the raw values are passed on.
    if (!runs_plan<AUDIO_PLAN>(left.audio) || !runs_plan<AUDIO_PLAN>(right.audio) ||
        !runs_plan<SIDE_PLAN>(left.side) || !runs_plan<SIDE_PLAN>(right.side)) {
        y[0] = left.process(u[0], d[0]);
        y[1] = right.process(u[1], d[1]);
        return;
    }
    OptoCompressor* ch[2] = {&left, &right};
    const double ua[2] = {finite_or_zero(u[0]), finite_or_zero(u[1])};
    const double us[2] = {left.sc_gain * finite_or_zero(d[0]), right.sc_gain * finite_or_zero(d[1])};
    TubeCircuit* audio[2] = {&left.audio, &right.audio};
    TubeCircuit* side[2] = {&left.side, &right.side};
    left.steps->joint_pair(audio, ua, &left.audio_lanes, side, us, &left.side_lanes);
    Photocell::update_pair(left.photocell, right.photocell, left.side.v(SIDE_LED_NODE), right.side.v(SIDE_LED_NODE));
    for (int l = 0; l < 2; ++l) {
        OptoCompressor& c = *ch[l];
        c.audio.var_r[AUDIO_PHOTOCELL] = c.photocell.resistance;
        y[l] = c.audio.v(AUDIO_OUTPUT_NODE);
    }
}

}  // namespace solka
