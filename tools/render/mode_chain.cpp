// The whole effect on files, through the same engine the plug-in drives:
// parameters by id (--set, --preset, in command-line order), automation at
// block starts (--at), an optional side-chain file, and output aligned with the
// input unless --no-align.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "engine/engine.h"
#include "engine/params.h"
#include "render.h"
#ifdef SOLKA_HAVE_PRESETS
#include "editor/presets/presets.h"
#endif

namespace solka::render {

namespace {

// Runs audio through the engine block by block and writes a stereo result. Option texts become
// pairs of parameter index and plain value: --set and --preset go into a parameter object shared
// with the engine before it is activated, --at goes into a list sorted by position. The block loop
// in run_chain_mode then writes each due change into that object before it processes the block in
// place. Latency is compensated by lengthening the input and cutting the same count from the front
// of the output and the meter track. Errors return as failed results, while notes go to stderr and
// the run continues.
constexpr double MIN_RATE = 8000.0;
constexpr double MAX_RATE = 768000.0;
constexpr double PROGRESS_MIN_SECONDS = 10.0;  // shorter files finish before a bar helps

// Builds the comma-separated list for the unknown-parameter message. The separator is left out
// while the string is still empty, so the first id gets none.
std::string known_ids() {
    std::string s;
    for (const ParamInfo& p : param_infos()) s += std::string(s.empty() ? "" : ", ") + p.id;
    return s;
}

// Accepts the text only if from_chars consumes all of it: "1.5dB" stops at the d and is refused,
// and an empty text fails as well. from_chars also reads "inf" and "nan", which the isfinite test
// turns away.
std::optional<double> parse_number(const std::string& text) {
    double v = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || ptr != end || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string plain_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// A checked change, ready for PluginParams::set. For an enumeration, plain holds the position of
// the variant in its list; for a switch it holds 1.0 or 0.0.
struct Assignment {
    size_t index = 0;
    double plain = 0.0;
};

// ID=VALUE with a plain value: numbers for floats and `os`, the variant id for
// an enumeration, on/off for a switch.
Result<Assignment> parse_assignment(const std::string& id, const std::string& value) {
    auto index = param_index_from_id(id);
    if (!index) return fail("unknown parameter '" + id + "' (" + known_ids() + ")");
    const ParamInfo& info = param_infos()[*index];
    Assignment a{*index, 0.0};
    switch (info.kind) {
        case ParamKind::enumeration: {
            std::string ids;
            // The position in the variant list is the stored value, so naming the third variant
            // gives 2.0. The ids passed on the way are collected for the error message, which is
            // reached only after the whole list was tried and is therefore complete.
            for (size_t i = 0; i < info.variants.size(); ++i) {
                if (value == info.variants[i].id) {
                    a.plain = static_cast<double>(i);
                    return a;
                }
                ids += std::string(i ? ", " : "") + info.variants[i].id;
            }
            return fail("bad value '" + value + "' for " + id + " (" + ids + ")");
        }
        case ParamKind::boolean:
            if (value == "on" || value == "true" || value == "1") {
                a.plain = 1.0;
                return a;
            }
            if (value == "off" || value == "false" || value == "0") {
                a.plain = 0.0;
                return a;
            }
            return fail("bad value '" + value + "' for " + id + " (on or off)");
        case ParamKind::integer:
        case ParamKind::float_linear: {
            std::optional<double> v = parse_number(value);
            // Only an integer parameter gets this second attempt, and only when the text is not a
            // number. A result from here still has to pass the range test below.
            if (!v && info.kind == ParamKind::integer) v = text_to_value(*index, value);  // os: OFF, 2x, 4x
            if (!v) return fail("bad value '" + value + "' for " + id + " (a number)");
            // Both limits are themselves allowed. A value outside them is refused, not clamped, so
            // a typing mistake stops the run instead of rendering something else.
            if (*v < info.min || *v > info.max)
                return fail("value " + value + " for " + id + " lies outside " + plain_text(info.min) + " ... " +
                            plain_text(info.max));
            a.plain = *v;
            return a;
        }
    }
    // Every case above returns, so this is reached only by a kind the switch does not list.
    return fail("bad value '" + value + "' for " + id);
}

// Applies the options one after another, so with a repeated id the later --set wins, and a --set
// placed after a --preset has the last word on its parameter. The first bad option ends the loop
// with the earlier ones already written to params; the caller gives up the run in that case.
Status apply_values(const RenderArgs& args, PluginParams& params) {
    for (const ValueOption& v : args.values) {
        if (v.kind == ValueOption::Kind::set) {
            auto a = parse_assignment(v.id, v.value);
            if (!a) return fail(a.error());
            params.set(a->index, a->plain);
            continue;
        }
#ifdef SOLKA_HAVE_PRESETS
        auto preset = read_preset_file(v.value);
        if (!preset) return fail("'" + v.value + "': " + preset.error());
        apply_preset_to_params(*preset, params);
#else
        return fail("this build has no preset support (--preset " + v.value + ")");
#endif
    }
    return {};
}

// One --at change. The position is fractional because seconds times rate need not land on a
// sample: 0.0001s at 44100 Hz is 4.41.
struct Event {
    double position = 0.0;  // host samples
    Assignment change;
    std::string text;       // as given, for messages
};

// POS: a sample index ("96000") or seconds ("1.5s").
Result<double> parse_position(const std::string& text, double rate) {
    // A trailing s selects seconds: "1.5s" at 48000 Hz becomes 72000. A lone "s" leaves an empty
    // number, which parse_number refuses, and negative times are refused here.
    if (!text.empty() && text.back() == 's') {
        auto seconds = parse_number(text.substr(0, text.size() - 1));
        if (!seconds || *seconds < 0.0) return fail("bad position '" + text + "' (a sample index or seconds like 1.5s)");
        return *seconds * rate;
    }
    uint64_t index = 0;
    const char* end = text.data() + text.size();
    // Reading into an unsigned integer makes from_chars reject a minus sign and report an index
    // too large for 64 bits. "1.5" without the s stops at the point and fails the ptr test.
    auto [ptr, ec] = std::from_chars(text.data(), end, index);
    if (ec != std::errc() || ptr != end || text.empty())
        return fail("bad position '" + text + "' (a sample index or seconds like 1.5s)");
    return static_cast<double>(index);
}

// Needs the rate of the input file to convert seconds, so it can run only after that file was
// read. All values are checked here, before any audio is processed, and the sorted result lets the
// block loop walk the list with a single index.
Result<std::vector<Event>> parse_events(const RenderArgs& args, double rate) {
    std::vector<Event> events;
    for (const AutomationOption& a : args.automation) {
        auto pos = parse_position(a.position, rate);
        if (!pos) return fail(pos.error());
        auto change = parse_assignment(a.id, a.value);
        if (!change) return fail("--at " + a.position + ": " + change.error());
        events.push_back({*pos, *change, a.position + ":" + a.id + "=" + a.value});
    }
    // Command-line order among changes at the same position.
    std::stable_sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.position < y.position; });
    return events;
}

// Percentage bar on stderr that redraws itself with a carriage return. The caller sets shown;
// while it is false both methods do nothing.
struct Progress {
    bool shown = false;
    int last = -1;
    void update(size_t done, size_t total) {
        if (!shown) return;
        int pct = static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total));
        // Redraws only when the whole percentage changes, which limits the output to about a
        // hundred lines however many blocks there are. Starting last at -1 lets 0 % be drawn too.
        if (pct == last) return;
        last = pct;
        constexpr int WIDTH = 40;
        // At 25 % this gives 10 of 40 cells: the precision in the format below prints 10 marks and
        // the field width adds 30 blanks. A larger WIDTH would need a longer string of marks.
        int filled = pct * WIDTH / 100;
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", WIDTH - filled,
                     "", pct);
        std::fflush(stderr);
    }
    void finish() {
        // The bar takes 47 columns, so 48 blanks cover it, and the final carriage return lets the
        // next message start at the left edge.
        if (shown) std::fprintf(stderr, "\r%*s\r", 48, "");
    }
};

}  // namespace

std::string parameter_help() {
    std::string text = "parameters (--set ID=VALUE, plain values):\n";
    char line[512];
    // p has to stay a reference: its address minus data() yields the parameter index that
    // value_to_text needs. With a copy that subtraction would be meaningless.
    for (const ParamInfo& p : param_infos()) {
        std::string range;
        switch (p.kind) {
            case ParamKind::float_linear:
            case ParamKind::integer:
                range = plain_text(p.min) + " ... " + plain_text(p.max);
                if (p.kind == ParamKind::integer && std::string_view(p.id) == "os") range += " (or OFF, 2x, 4x)";
                break;
            case ParamKind::boolean: range = "on | off"; break;
            case ParamKind::enumeration: range = "a variant id, below"; break;
        }
        // The default of an enumeration is stored as a position, so it is used to look up the
        // variant id, the same text that --set accepts.
        std::string def = p.kind == ParamKind::boolean       ? (p.def != 0.0 ? "on" : "off")
                          : p.kind == ParamKind::enumeration ? p.variants[static_cast<size_t>(p.def)].id
                                                             : plain_text(p.def);
        // The host's text of the default shows the unit and any display scale (mix 0.785 is 78.5 %).
        const size_t index = static_cast<size_t>(&p - param_infos().data());
        const std::string shown = p.kind == ParamKind::float_linear ? ", shown " + value_to_text(index, p.def, true) : "";
        std::snprintf(line, sizeof line, "  %-8s %-20s %-26s default %s%s\n", p.id, p.name, range.c_str(), def.c_str(),
                      shown.c_str());
        text += line;
    }
    // The variants follow in a second pass so that the parameter table above stays one line per
    // entry.
    for (const ParamInfo& p : param_infos()) {
        if (p.kind != ParamKind::enumeration) continue;
        text += std::string("\n") + p.id + " variants:\n";
        for (const EnumVariant& v : p.variants) {
            std::snprintf(line, sizeof line, "  %-10s %s\n", v.id, v.name);
            text += line;
        }
    }
    return text;
}

Status run_chain_mode(const RenderArgs& args) {
    // A block of zero would keep the processing loop from advancing and would divide by zero when
    // the last block start is worked out.
    if (args.block == 0) return fail("--block must be at least 1");
    auto params = std::make_shared<PluginParams>();
    // Before activation, as if loaded from a saved state.
    Status values = apply_values(args, *params);
    if (!values) return values;

    auto in = read_audio(args.in_path);
    if (!in) return fail(in.error());
    const double rate = in->rate;
    // Written as a negated range test so that a NaN rate, for which every comparison is false, is
    // refused too.
    if (!(rate >= MIN_RATE && rate <= MAX_RATE))
        return fail("'" + args.in_path + "' has a sample rate of " + plain_text(rate) + " Hz (8000 ... 768000 supported)");
    // The processing loop hands the engine exactly two channels, left and right, so there is no
    // place for a third.
    if (in->channels.size() > 2)
        return fail("'" + args.in_path + "' has " + std::to_string(in->channels.size()) + " channels (mono or stereo)");

    auto events = parse_events(args, rate);
    if (!events) return fail(events.error());

    std::optional<AudioFile> side;
    if (!args.sidechain_path.empty()) {
        auto sc = read_audio(args.sidechain_path);
        if (!sc) return fail(sc.error());
        // Input and side chain are read at the same sample offset in each block and nothing here
        // resamples, so different rates would let them drift apart.
        if (sc->rate != rate)
            return fail("'" + args.sidechain_path + "' runs at " + plain_text(sc->rate) + " Hz, '" + args.in_path +
                        "' at " + plain_text(rate) + " Hz");
        // The pointer array in the block loop has two entries, and this limit keeps its index
        // within them.
        if (sc->channels.size() > 2)
            return fail("'" + args.sidechain_path + "' has " + std::to_string(sc->channels.size()) +
                        " channels (mono or stereo)");
        side = std::move(*sc);
        if (!params->get_bool(param::ext))
            std::fprintf(stderr, "solka-render: note: ext is off, so the side chain is not used\n");
    } else if (params->get_bool(param::ext)) {
        std::fprintf(stderr, "solka-render: note: ext is on but no --sidechain was given, so the compressor "
                             "hears silence as its side chain\n");
    }

    EngineOptions options;
    Engine engine(params, options);
    // The buffers below depend on the latency returned here, so activation comes before they are
    // sized. The block size passed in is also the largest n the loop hands over.
    const uint32_t latency = engine.activate(rate, args.block, !args.realtime);

    // With alignment the input is followed by `latency` samples of silence and
    // the first `latency` output samples are dropped.
    const size_t frames = in->frames();
    // With 1000 frames and a latency of 100, total is 1100 and the samples from 100 to 1099 are
    // kept, again 1000. Without alignment lead is 0 and the output starts with the engine's delay.
    const size_t lead = args.align ? latency : 0;
    const size_t total = frames + lead;
    std::vector<float> left(total, 0.0f), right(total, 0.0f);
    std::copy(in->channels[0].begin(), in->channels[0].end(), left.begin());
    const auto& src_right = in->channels.size() > 1 ? in->channels[1] : in->channels[0];  // mono feeds both
    std::copy(src_right.begin(), src_right.end(), right.begin());
    // Frees the input samples once they are copied. src_right still refers to one of these
    // vectors, so it must not be read after this line.
    in.value().channels.clear();

    std::vector<std::vector<float>> sc_channels;
    if (side) {
        for (auto& ch : side->channels) {
            std::vector<float> padded(total, 0.0f);
            // A short side chain continues as silence and a long one is cut at total. Each channel
            // ends up with total samples, so the block offsets below are valid for it.
            std::copy_n(ch.begin(), std::min(ch.size(), total), padded.begin());
            sc_channels.push_back(std::move(padded));
        }
    }
    std::vector<float> meter_track;
    const bool want_meter = !args.meter_path.empty();
    if (want_meter) meter_track.assign(total, 0.0f);

    Progress progress;
    // Drawn only when stderr is a terminal, which keeps carriage returns out of log files. At
    // 48000 Hz the bar needs more than 480000 samples.
    progress.shown = ::isatty(::fileno(stderr)) != 0 && static_cast<double>(total) > PROGRESS_MIN_SECONDS * rate;

    float largest_reduction = 0.0f;
    size_t next_event = 0;
    for (size_t start = 0; start < total; start += args.block) {
        // A change reaches the engine at the start of the first block at or after its position.
        while (next_event < events->size() && (*events)[next_event].position <= static_cast<double>(start)) {
            const Assignment& a = (*events)[next_event].change;
            params->set(a.index, a.plain);
            ++next_event;
        }
        // The last block may be shorter: 1100 samples in blocks of 512 run as 512, 512 and 76.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(args.block, total - start));
        float* io[2] = {left.data() + start, right.data() + start};
        const float* sc[2] = {nullptr, nullptr};
        for (size_t c = 0; c < sc_channels.size(); ++c) sc[c] = sc_channels[c].data() + start;
        engine.process(io, 2, sc_channels.empty() ? nullptr : sc, static_cast<uint32_t>(sc_channels.size()), n);
        // The meter is read once after each block, so the meter track is a staircase with one
        // level per block and its resolution depends on --block.
        const float gr = engine.meter();
        largest_reduction = std::max(largest_reduction, gr);
        if (want_meter) std::fill_n(meter_track.begin() + static_cast<std::ptrdiff_t>(start), n, gr);
        progress.update(start + n, total);
    }
    progress.finish();
    // Integer division rounds down to a block boundary: 2000 samples in blocks of 512 give 1999 /
    // 512 = 3, hence 1536. The test for zero prevents total - 1 from wrapping around.
    const size_t last_block_start = total == 0 ? 0 : (total - 1) / args.block * args.block;
    for (size_t i = next_event; i < events->size(); ++i)
        std::fprintf(stderr,
                     "solka-render: note: --at %s lies past the start of the last block (sample %zu) and was not "
                     "applied; changes take effect at block starts\n",
                     (*events)[i].text.c_str(), last_block_start);

    AudioFile out;
    out.rate = rate;
    // Cutting lead samples from the front leaves as many frames as the input had. Both channels
    // are always written, even for a mono input.
    out.channels.emplace_back(left.begin() + static_cast<std::ptrdiff_t>(lead), left.end());
    out.channels.emplace_back(right.begin() + static_cast<std::ptrdiff_t>(lead), right.end());
    Status written = write_audio(args.out_path, out);
    if (!written) return written;
    if (want_meter) {
        AudioFile m;
        m.rate = rate;
        // Trimmed by the same lead as the audio, so sample i of the meter file belongs to sample i
        // of the output file.
        m.channels.emplace_back(meter_track.begin() + static_cast<std::ptrdiff_t>(lead), meter_track.end());
        Status st = write_audio(args.meter_path, m);
        if (!st) return st;
    }

    std::printf("latency: %u samples (%.3f ms)\n", latency, 1000.0 * latency / rate);
    std::printf("largest gain reduction: %.2f dB\n", static_cast<double>(largest_reduction));
    // The meter shows the compressor's work even where none of it reaches OUT.
    if (!params->get_bool(param::power))
        std::printf("note: power is off, so the gain reduction was not heard (OUT is the dry input)\n");
    else if (params->get(param::mix) == 0.0)
        std::printf("note: mix is 0, so the gain reduction was not heard (OUT is the dry input)\n");
    return {};
}

}  // namespace solka::render
