// --stage compressor: the opto compressor alone, input and output in volts.

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>

#include "compressor/opto_compressor.h"
#include "render.h"

namespace solka::render {

namespace {

// Runs each channel of a file through its own opto compressor, sample by sample in double
// precision, and writes the output plus, on request, a second file with the cell resistance. The
// settings start from the defaults in this struct and are overwritten by the --set options, which
// are checked before any audio is read. They are then converted once and used unchanged for the
// whole file. For each sample the side drive is computed first and then passed to process, and the
// resistance is read after that.
struct CompressorKnobs {
    double gain = 2.0;
    double ratio = 6.5;
    double thr = 5.0;
    double time = 3.0;
    int opto = 0;
    bool lmem = true;
    bool fb = true;
};

// Takes the number only if the whole text is consumed and finite, so "3x", "nan" and an empty text
// fail. All four knobs share the scale from 0 to 10, both ends included.
Result<double> parse_knob(const std::string& id, const std::string& text) {
    double v = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
        return fail("'" + id + "' needs a number, got '" + text + "'");
    if (v < 0.0 || v > 10.0) return fail("'" + id + "' must lie in 0 ... 10, got '" + text + "'");
    return v;
}

Result<bool> parse_switch(const std::string& id, const std::string& text) {
    if (text == "on" || text == "true" || text == "1") return true;
    if (text == "off" || text == "false" || text == "0") return false;
    return fail("'" + id + "' needs on or off, got '" + text + "'");
}

// Starts from the defaults and applies the options in order, so a repeated id keeps its last
// value. Ids are compared exactly, and one outside the list is an error rather than being ignored.
Result<CompressorKnobs> parse_knobs(const RenderArgs& args) {
    CompressorKnobs k;
    for (const auto& v : args.values) {
        if (v.kind != ValueOption::Kind::set) return fail("--preset is not used with --stage compressor");
        if (v.id == "gain" || v.id == "ratio" || v.id == "thr" || v.id == "time") {
            auto x = parse_knob(v.id, v.value);
            if (!x) return fail(x.error());
            (v.id == "gain" ? k.gain : v.id == "ratio" ? k.ratio : v.id == "thr" ? k.thr : k.time) = *x;
        } else if (v.id == "lmem" || v.id == "fb") {
            auto x = parse_switch(v.id, v.value);
            if (!x) return fail(x.error());
            (v.id == "lmem" ? k.lmem : k.fb) = *x;
        } else if (v.id == "opto") {
            // -1 marks no match, since 0 is a valid cell index.
            int found = -1;
            for (int i = 0; i < OPTO_CELL_COUNT; ++i)
                if (v.value == OPTO_CELL_IDS[i]) found = i;
            if (found < 0) return fail("unknown opto cell '" + v.value + "'");
            k.opto = found;
        } else {
            return fail("unknown compressor setting '" + v.id +
                        "' (gain, ratio, thr, time, opto, lmem, fb)");
        }
    }
    return k;
}

}  // namespace

// Options that have no effect in this mode are refused at the start, so the user does not get a
// file that silently lacks them.
Status run_compressor_mode(const RenderArgs& args) {
    if (!args.automation.empty()) return fail("--at is not used with --stage compressor");
    if (!args.sidechain_path.empty()) return fail("--sidechain is not used with --stage compressor");
    auto knobs = parse_knobs(args);
    if (!knobs) return fail(knobs.error());
    auto in = read_audio(args.in_path);
    if (!in) return fail(in.error());
    // The negated comparison also catches a NaN rate.
    if (!(in->rate > 0.0)) return fail("'" + args.in_path + "' has no sample rate");

    const CompressorSettings s =
        compressor_settings_from_knobs(knobs->gain, knobs->ratio, knobs->thr, knobs->time, knobs->opto, knobs->lmem);
    const SideDriveMode mode = knobs->fb ? SideDriveMode::feedback : SideDriveMode::feed_forward;
    AudioFile out{in->rate, {}};
    AudioFile meter{in->rate, {}};
    for (const auto& channel : in->channels) {
        // A new compressor per channel means that no state carries over from one channel to the
        // next; the channels are not linked.
        auto comp = std::make_unique<OptoCompressor>(in->rate, s);
        std::vector<float> y(channel.size());
        std::vector<float> r(channel.size());
        for (size_t i = 0; i < channel.size(); ++i) {
            const double u = channel[i];
            // Must come before process for the same sample, because its result is the drive that
            // process takes.
            const double d = comp->side_drive(u, mode);
            y[i] = static_cast<float>(comp->process(u, d));
            // The meter file holds resistance here, not the gain reduction in dB that the chain
            // mode reports.
            r[i] = static_cast<float>(comp->resistance());
        }
        out.channels.push_back(std::move(y));
        meter.channels.push_back(std::move(r));
    }
    // The meter file goes first, so if it cannot be written the audio output is not written
    // either.
    if (!args.meter_path.empty()) {
        Status st = write_audio(args.meter_path, meter);
        if (!st) return st;
    }
    return write_audio(args.out_path, out);
}

}  // namespace solka::render
