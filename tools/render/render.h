#pragma once
// solka-render: runs SOLKA's stages or the whole effect on audio files.

#include <cstdint>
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
    bool help = false;  // --help: print the usage and stop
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

// The whole usage for --help: options, every parameter with its range,
// default and unit (from the engine, where this build has one), and examples.
std::string help_text();
// The parameter part of the usage; empty in a build without the engine.
std::string parameter_help();

// Where an output goes, checked before anything is rendered. A symlink is
// followed (its target is replaced); a device or FIFO is written into as it is.
struct OutputTarget {
    std::string given;     // as on the command line, for messages
    std::string path;      // absolute, symlinks resolved
    bool exists = false;
    bool regular = true;   // false: a device or FIFO, written in place
    uint64_t device = 0;   // of an existing file
    uint64_t inode = 0;
};

// Checks that an output can be written: not a folder, its folder exists and is
// writable, an existing file is writable. Allocates.
Result<OutputTarget> check_output(const std::string& path);
// True when `other_path` names the same file as the output (same path, or same
// device and inode).
bool same_file(const OutputTarget& out, const std::string& other_path);
// Checks OUT and the --meter file before rendering: each writable, and none
// the same file as an input (IN, --sidechain) or as the other output.
Status check_outputs(const RenderArgs& args);

// An empty file is an error.
Result<AudioFile> read_audio(const std::string& path);
// Reads any file libsndfile reads; a file shorter than its header announces is
// read as far as it goes, with a warning naming the frames read.
// Writes 32-bit float WAV: a regular file through a temporary file beside it
// and a rename, so that a failure never leaves a half-written file behind; a
// device or FIFO directly.
Status write_audio(const std::string& path, const AudioFile& file);
Status write_audio(const OutputTarget& target, const AudioFile& file);

// Each mode checks its own options and returns a one-line error on failure.
Status run_preamp_mode(const RenderArgs& args);
Status run_compressor_mode(const RenderArgs& args);
Status run_chain_mode(const RenderArgs& args);

}  // namespace solka::render
