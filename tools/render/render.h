#pragma once
// solka-render: runs SOLKA's stages or the whole effect on audio files.

#include <string>
#include <vector>

#include "core/result.h"

namespace solka::render {

// One option that changes a value, kept in command-line order so that a later
// option overrides an earlier one (a --set after --preset wins).
struct ValueOption {
    enum class Kind { set, preset };
    Kind kind = Kind::set;
    std::string id;     // parameter id for --set
    std::string value;  // value text for --set, file path for --preset
};

// --at POS:ID=VALUE
struct AutomationOption {
    std::string position;  // sample index, or seconds with an "s" suffix
    std::string id;
    std::string value;
};

struct RenderArgs {
    std::string stage;  // "", "preamp" or "compressor"
    std::vector<ValueOption> values;
    std::vector<AutomationOption> automation;
    std::string sidechain_path;
    std::string meter_path;
    unsigned block = 512;
    bool align = true;
    bool realtime = false;
    std::string in_path;
    std::string out_path;
};

// Planar audio, one vector per channel.
struct AudioFile {
    double rate = 0.0;
    std::vector<std::vector<float>> channels;
    size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

Result<RenderArgs> parse_args(int argc, char** argv);

// Reads any file libsndfile reads; an empty file is an error.
Result<AudioFile> read_audio(const std::string& path);
// Writes 32-bit float WAV through a temporary file and a rename, so that a
// failure never leaves a half-written OUT behind.
Status write_audio(const std::string& path, const AudioFile& file);

// Each mode checks its own options and returns a one-line error on failure.
Status run_preamp_mode(const RenderArgs& args);
Status run_compressor_mode(const RenderArgs& args);
Status run_chain_mode(const RenderArgs& args);

}  // namespace solka::render
