// --stage preamp: the capsule, its supply and the transistor preamp alone,
// built as the signal chain builds them, at the file's rate.

#include <memory>
#include <string>
#include <vector>

#include "preamp/capsule.h"
#include "preamp/preamp_stage.h"
#include "preamp/supply.h"
#include "render.h"

namespace solka::render {

namespace {

// Renders a file through the preamp alone, with the capsule and supply chosen by id. The two
// lookup functions turn ids into indices, which fill the settings that each channel's stage is
// built from. Options are all checked before the input is read, and the output keeps the input's
// rate, channel count and length.
Result<uint8_t> capsule_from_id(const std::string& id) {
    for (uint8_t i = 0; i < CAPSULE_COUNT; ++i)
        if (id == capsule_spec(i).id) return i;
    std::string known;
    for (uint8_t i = 0; i < CAPSULE_COUNT; ++i) known += std::string(i ? ", " : "") + capsule_spec(i).id;
    return fail("unknown capsule '" + id + "' (" + known + ")");
}

// Searches the supply table for an exact id and returns its index. The list of known ids is put
// together only after the search has failed.
Result<uint8_t> feed_from_id(const std::string& id) {
    for (uint8_t i = 0; i < SUPPLY_COUNT; ++i)
        if (id == supply_spec(i).id) return i;
    std::string known;
    for (uint8_t i = 0; i < SUPPLY_COUNT; ++i) known += std::string(i ? ", " : "") + supply_spec(i).id;
    return fail("unknown feed '" + id + "' (" + known + ")");
}

}  // namespace

Status run_preamp_mode(const RenderArgs& args) {
    PreampSettings settings;  // the parameters' defaults: fe56001 on v60
    // Later options overwrite earlier ones, so the last caps and the last feed count. Any other id
    // is refused, even if it is a parameter of the full chain.
    for (const ValueOption& v : args.values) {
        if (v.kind != ValueOption::Kind::set) return fail("--preset is not available with --stage preamp");
        if (v.id == "caps") {
            auto c = capsule_from_id(v.value);
            if (!c) return fail(c.error());
            settings.capsule = *c;
        } else if (v.id == "feed") {
            auto f = feed_from_id(v.value);
            if (!f) return fail(f.error());
            settings.feed = *f;
        } else {
            return fail("--stage preamp takes only caps and feed, got '" + v.id + "'");
        }
    }
    if (!args.automation.empty()) return fail("--at is not available with --stage preamp");
    if (!args.sidechain_path.empty()) return fail("--sidechain is not available with --stage preamp");
    // This mode produces no meter signal, so the option is refused instead of leaving the user
    // without the expected file.
    if (!args.meter_path.empty()) return fail("--meter is not available with --stage preamp");

    auto in = read_audio(args.in_path);
    if (!in) return fail(in.error());
    AudioFile out;
    out.rate = in->rate;
    // Sized up front so that the loop can fill each output channel by the same index as its
    // source; an input without samples gives empty channels.
    out.channels.resize(in->channels.size());
    const float rate = static_cast<float>(in->rate);
    for (size_t c = 0; c < in->channels.size(); ++c) {
        // Each channel gets its own stage, so the second does not start from the state the first
        // ended in.
        auto stage = std::make_unique<PreampStage>(rate, settings);
        stage->set_rate(rate);
        const auto& src = in->channels[c];
        auto& dst = out.channels[c];
        dst.resize(src.size());
        // Samples go through strictly in order, one out for each one in, and no latency is trimmed
        // here as it is in the chain mode.
        for (size_t i = 0; i < src.size(); ++i) dst[i] = stage->process(src[i]);
    }
    return write_audio(args.out_path, out);
}

}  // namespace solka::render
