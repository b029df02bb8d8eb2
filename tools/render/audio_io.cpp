#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "render.h"

namespace solka::render {

Result<AudioFile> read_audio(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return fail("cannot read '" + path + "': " + sf_strerror(nullptr));
    AudioFile out;
    out.rate = info.samplerate;
    if (info.frames <= 0 || info.channels <= 0) {
        sf_close(f);
        return fail("'" + path + "' holds no audio");
    }
    std::vector<float> interleaved(static_cast<size_t>(info.frames) * info.channels);
    sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    if (got <= 0) return fail("'" + path + "' holds no audio");
    out.channels.assign(info.channels, std::vector<float>(static_cast<size_t>(got)));
    for (sf_count_t i = 0; i < got; ++i)
        for (int c = 0; c < info.channels; ++c) out.channels[c][i] = interleaved[i * info.channels + c];
    return out;
}

Status write_audio(const std::string& path, const AudioFile& file) {
    const int nch = static_cast<int>(file.channels.size());
    if (nch == 0) return fail("nothing to write to '" + path + "'");
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    SF_INFO info{};
    info.samplerate = static_cast<int>(file.rate);
    info.channels = nch;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(tmp.c_str(), SFM_WRITE, &info);
    if (!f) return fail("cannot write '" + path + "': " + sf_strerror(nullptr));
    // 32-bit float data is written as it is: no normalisation, no clipping.
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    const size_t frames = file.frames();
    std::vector<float> interleaved(frames * nch);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < nch; ++c) interleaved[i * nch + c] = file.channels[c][i];
    sf_count_t put = sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(frames));
    int close_err = sf_close(f);
    std::error_code ec;
    if (put != static_cast<sf_count_t>(frames) || close_err != 0) {
        std::filesystem::remove(tmp, ec);
        return fail("cannot write '" + path + "': short write");
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return fail("cannot write '" + path + "': " + ec.message());
    }
    return {};
}

}  // namespace solka::render
