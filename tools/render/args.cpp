/*
 * Turns the command line into a RenderArgs and builds the help text. parse_args() walks the
 * arguments once from left to right, takes an option's value from the following argument and stops
 * at the first error. Two arguments that are not options must remain, input then output. Parameter
 * ids, values and positions are passed on as text, unchecked, and no file is opened here.
 */
#include <charconv>
#include <cstring>
#include <string_view>

#include "render.h"

namespace solka::render {

namespace {

// The line break is significant: help_text() takes only what stands before it, while the usage
// error shows both lines.
const char* const USAGE =
    "usage: solka-render [--stage preamp|compressor] [--preset FILE.json] [--set ID=VALUE ...] "
    "[--at POS:ID=VALUE ...] [--sidechain SC.wav] [--meter M.wav] [--block N] [--no-align] "
    "[--realtime] IN.wav OUT.wav\n(solka-render --help for every option and parameter)";

const char* const OPTIONS =
    "Puts audio files through SOLKA outside any host. OUT is 32-bit float WAV at IN's rate;\n"
    "mono input comes out stereo.\n"
    "\n"
    "options:\n"
    "  --set ID=VALUE        set a parameter by id with a plain value (later options win)\n"
    "  --preset FILE.json    apply a preset file over the defaults of \"Init\"\n"
    "  --at POS:ID=VALUE     change a parameter from the first block that starts at POS\n"
    "                        (a sample index, or seconds like 1.5s)\n"
    "  --sidechain SC.wav    the external side chain (heard with --set ext=on)\n"
    "  --meter M.wav         also write the gain reduction in dB per sample (with --stage\n"
    "                        compressor: the photocell's resistance in ohms)\n"
    "  --block N             block size in samples, 1 ... 1048576 (default 512)\n"
    "  --no-align            keep the plug-in's latency in OUT (default: OUT lines up with IN)\n"
    "  --realtime            the real-time path: background model builds, the right channel\n"
    "                        on a worker thread, so capsule-change fades sound as in a host\n"
    "  --stage preamp        the preamp alone (caps and feed only), samples at full scale\n"
    "  --stage compressor    the opto compressor alone (gain, ratio, thr, time, opto, lmem,\n"
    "                        fb), samples in volts\n"
    "  --help                this text\n";

const char* const EXAMPLES =
    "examples:\n"
    "  solka-render --set caps=mk16 --set thr=7 --set mix=0.5 vocal.wav vocal-solka.wav\n"
    "  solka-render --preset ~/presets/drums.json --at 1.5s:thr=8 drums.wav out.wav\n"
    "  solka-render --set ext=on --sidechain kick.wav bass.wav bass-ducked.wav\n";

// Splits at the first equals sign, so "a=b=c" gives "a" and "b=c". An empty value, as in "thr=",
// passes; an empty id, as in "=7", does not.
Result<std::pair<std::string, std::string>> split_assignment(std::string_view text) {
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0)
        return fail("expected ID=VALUE, got '" + std::string(text) + "'");
    return std::pair{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

}  // namespace

std::string help_text() {
    std::string text = std::string(USAGE).substr(0, std::string_view(USAGE).find('\n')) + "\n\n" + OPTIONS;
    // May be empty, in which case the parameter section and its blank line are left out.
    const std::string params = parameter_help();
    if (!params.empty()) text += "\n" + params;
    return text + "\n" + EXAMPLES;
}

// On success either help is set, and the paths may then be empty, or both paths are filled in.
Result<RenderArgs> parse_args(int argc, char** argv) {
    RenderArgs args;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Moves the loop's own index forward, so the value is not read again as an argument. It
        // takes whatever comes next, even text that starts with a dash.
        auto next = [&](std::string_view name) -> Result<std::string> {
            if (i + 1 >= argc) return fail(std::string(name) + " needs a value");
            return std::string(argv[++i]);
        };
        if (a == "--help" || a == "-h") {
            // Returns at once, so help works without the two paths and ignores whatever follows.
            // An error earlier on the line is still reported first.
            args.help = true;
            return args;
        } else if (a == "--stage") {
            auto v = next(a);
            if (!v) return fail(v.error());
            if (*v != "preamp" && *v != "compressor")
                return fail("unknown stage '" + *v + "' (preamp or compressor)");
            args.stage = *v;
        } else if (a == "--set") {
            auto v = next(a);
            if (!v) return fail(v.error());
            auto kv = split_assignment(*v);
            if (!kv) return fail(kv.error());
            // Assignments and presets share one list in command-line order. That order is what
            // lets a later option win over an earlier one, so they must not be split into two
            // lists.
            args.values.push_back({ValueOption::Kind::set, kv->first, kv->second});
        } else if (a == "--preset") {
            auto v = next(a);
            if (!v) return fail(v.error());
            args.values.push_back({ValueOption::Kind::preset, "", *v});
        } else if (a == "--at") {
            auto v = next(a);
            if (!v) return fail(v.error());
            // The first colon ends the position: "1.5s:thr=8" becomes "1.5s", "thr" and "8". A
            // missing or leading colon is refused.
            auto colon = v->find(':');
            if (colon == std::string::npos || colon == 0)
                return fail("expected POS:ID=VALUE, got '" + *v + "'");
            auto kv = split_assignment(std::string_view(*v).substr(colon + 1));
            if (!kv) return fail(kv.error());
            args.automation.push_back({v->substr(0, colon), kv->first, kv->second});
        } else if (a == "--sidechain") {
            auto v = next(a);
            if (!v) return fail(v.error());
            args.sidechain_path = *v;
        } else if (a == "--meter") {
            auto v = next(a);
            if (!v) return fail(v.error());
            args.meter_path = *v;
        } else if (a == "--block") {
            auto v = next(a);
            if (!v) return fail(v.error());
            unsigned n = 0;
            auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
            // The whole text must be used up, so "512x" fails although 512 was read. A minus sign
            // or a number too large for unsigned is reported through ec, and 1u << 20 is the
            // 1048576 of the message.
            if (ec != std::errc() || end != v->data() + v->size() || n == 0 || n > 1u << 20)
                return fail("--block needs a whole number from 1 to 1048576, got '" + *v + "'");
            args.block = n;
        } else if (a == "--no-align") {
            args.align = false;
        } else if (a == "--realtime") {
            args.realtime = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // Reached only by arguments longer than one character, so a lone "-" counts as a path.
            // It keeps a mistyped option from being taken for a file name.
            return fail("unknown option '" + std::string(a) + "'");
        } else {
            positional.emplace_back(a);
        }
    }
    if (positional.size() != 2) return fail(USAGE);
    args.in_path = positional[0];
    args.out_path = positional[1];
    return args;
}

}  // namespace solka::render
