/*
 * Reads audio files into separate channels and writes them back as 32-bit float WAV.
 * check_outputs() tests the output paths against each other and the inputs without creating
 * anything. check_output() resolves a path into an OutputTarget, which write_audio() then follows:
 * the WAV is built whole in memory and either written into a device or FIFO or put in place
 * through a temporary file and a rename. Failures come back as results whose text names the path
 * as the user gave it.
 */
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "render.h"

namespace solka::render {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

// The absolute path with every symlink on the way resolved, the last one too
// even when its target does not exist yet (a dangling link names the file to create).
Result<fs::path> resolve(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    std::error_code missing;  // a path that does not exist is not a link; not an error here
    for (int hops = 0; !ec && fs::is_symlink(fs::symlink_status(p, missing)); ++hops) {
        // Ends a cycle such as a link to b and b to a, which would otherwise loop for ever.
        if (hops == 40) return fail("too many levels of symbolic links");
        const fs::path target = fs::read_symlink(p, ec);
        // A relative target counts from the link's own folder: /a/link pointing to b.wav gives
        // /a/b.wav.
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    // Resolves the part of the path that exists and only tidies the rest, so a file yet to be
    // created is no error.
    if (!ec) p = fs::weakly_canonical(p, ec);
    if (ec) return fail(ec.message());
    return p;
}

// The header's announced frame count, when libsndfile found the data chunk
// longer than the file ("data : N (should be M)" in its log). 0 when not truncated.
sf_count_t announced_frames(SNDFILE* f, const SF_INFO& info) {
    char log[8192] = {};
    sf_command(f, SFC_GET_LOG_INFO, log, sizeof log);
    const char* data = std::strstr(log, "\ndata : ");
    if (!data || !std::strstr(data, "(should be")) return 0;
    // Skips the 8 characters of the search text, line break included; atoll then stops at the
    // first character after the number.
    const long long bytes = std::atoll(data + 8);
    int width = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: width = 1; break;
        case SF_FORMAT_PCM_16: width = 2; break;
        case SF_FORMAT_PCM_24: width = 3; break;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: width = 4; break;
        case SF_FORMAT_DOUBLE: width = 8; break;
        default: return 0;  // compressed: no fixed frame size
    }
    // Bytes to frames: 1920000 bytes of 24-bit stereo are 1920000 / (3 * 2) = 320000 frames. The
    // channel count must not be zero, which read_audio() checks before it calls.
    return bytes / (width * info.channels);
}

// A growing byte buffer behind libsndfile's virtual I/O, so a WAV can be
// built whole in memory and then put where it belongs in one write.
struct MemoryFile {
    std::string bytes;
    // May lie beyond the end after a seek; read() and write() both allow for that.
    sf_count_t pos = 0;

    static sf_count_t length(void* user) { return static_cast<sf_count_t>(self(user).bytes.size()); }
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        MemoryFile& m = self(user);
        const sf_count_t base = whence == SEEK_CUR ? m.pos : whence == SEEK_END ? length(user) : 0;
        // A position before the start is refused and the old one kept.
        if (base + offset < 0) return -1;
        m.pos = base + offset;
        return m.pos;
    }
    static sf_count_t read(void* ptr, sf_count_t count, void* user) {
        MemoryFile& m = self(user);
        // Clamped to zero, since a position past the end would give a negative count.
        const sf_count_t avail = std::max<sf_count_t>(0, length(user) - m.pos);
        const sf_count_t n = std::min(count, avail);
        std::memcpy(ptr, m.bytes.data() + m.pos, static_cast<size_t>(n));
        m.pos += n;
        return n;
    }
    static sf_count_t write(const void* ptr, sf_count_t count, void* user) {
        MemoryFile& m = self(user);
        const size_t end = static_cast<size_t>(m.pos + count);
        // Grows only when the write passes the end. A write in the middle leaves the rest alone,
        // which the encoder needs when it goes back to complete the header; a gap left by a seek
        // is filled with zeros.
        if (end > m.bytes.size()) m.bytes.resize(end);
        std::memcpy(m.bytes.data() + m.pos, ptr, static_cast<size_t>(count));
        m.pos += count;
        return count;
    }
    static sf_count_t tell(void* user) { return self(user).pos; }
    static MemoryFile& self(void* user) { return *static_cast<MemoryFile*>(user); }
};

// Encodes the channels into a complete WAV held in a string. The first channel's data and the
// others are read up to file.frames(), so every channel must have at least that many samples.
Result<std::string> wav_bytes(const AudioFile& file) {
    const int nch = static_cast<int>(file.channels.size());
    MemoryFile mem;
    SF_VIRTUAL_IO io{MemoryFile::length, MemoryFile::seek, MemoryFile::read, MemoryFile::write, MemoryFile::tell};
    SF_INFO info{};
    info.samplerate = static_cast<int>(file.rate);
    info.channels = nch;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &mem);
    if (!f) return fail(std::string("cannot encode WAV: ") + sf_strerror(nullptr));
    // 32-bit float data is written as it is: no normalisation, no clipping.
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    const size_t frames = file.frames();
    std::vector<float> interleaved(frames * nch);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < nch; ++c) interleaved[i * nch + c] = file.channels[c][i];
    const sf_count_t put = sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(frames));
    // Closing finishes the header through the callbacks, so mem.bytes is complete only after this,
    // and an error here counts as a failed encoding.
    const int close_err = sf_close(f);
    if (put != static_cast<sf_count_t>(frames) || close_err != 0) return fail("cannot encode WAV");
    // The move is spelled out because a member of a local is not moved on return by itself.
    return std::move(mem.bytes);
}

// Loops because write() may take only part of the data. An interrupted call is repeated, and a
// result of 0 is reported as an I/O error so the loop cannot spin.
Status write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(os_error(n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Result<AudioFile> read_audio(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return fail("cannot read '" + path + "': " + sf_strerror(nullptr));
    AudioFile out;
    out.rate = info.samplerate;
    // Checked before announced_frames(), which divides by the channel count, and before the buffer
    // is sized.
    if (info.frames <= 0 || info.channels <= 0) {
        sf_close(f);
        return fail("'" + path + "' holds no audio");
    }
    // Has to come before sf_close(), as the log is read from the open handle.
    const sf_count_t announced = announced_frames(f, info);
    std::vector<float> interleaved(static_cast<size_t>(info.frames) * info.channels);
    sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    if (got <= 0) return fail("'" + path + "' holds no audio");
    // A truncated file is a warning, not an error: the frames that could be read are used.
    if (announced > got)
        std::fprintf(stderr, "solka-render: warning: '%s' is truncated: its header announces %lld frames, %lld were read\n",
                     path.c_str(), static_cast<long long>(announced), static_cast<long long>(got));
    out.channels.assign(info.channels, std::vector<float>(static_cast<size_t>(got)));
    // Interleaved to separate channels: in stereo, frame 10 of the second channel is at 10 * 2 + 1
    // = 21.
    for (sf_count_t i = 0; i < got; ++i)
        for (int c = 0; c < info.channels; ++c) out.channels[c][i] = interleaved[i * info.channels + c];
    return out;
}

// Finds out whether and how a path can be written, without touching it, so a bad path can be
// reported before any work is done.
Result<OutputTarget> check_output(const std::string& path) {
    if (path.empty()) return fail("an output path is empty");
    OutputTarget t;
    t.given = path;
    // A symlink is followed: its target is what gets replaced, in the target's folder.
    auto resolved_path = resolve(path);
    if (!resolved_path) return fail("cannot write '" + path + "': " + resolved_path.error());
    const fs::path resolved = *resolved_path;
    t.path = resolved.string();
    struct stat st{};
    if (::stat(t.path.c_str(), &st) == 0) {
        t.exists = true;
        t.device = st.st_dev;
        t.inode = st.st_ino;
        if (S_ISDIR(st.st_mode)) return fail("cannot write '" + path + "': is a directory");
        // Decides the way of writing in write_audio(). Anything not regular returns early, because
        // no temporary file is made and the folder does not matter.
        t.regular = S_ISREG(st.st_mode);
        if (!t.regular) {
            // A device or a FIFO is written into as it stands, never renamed over.
            if (::access(t.path.c_str(), W_OK) != 0) return fail("cannot write '" + path + "': " + os_error(errno));
            return t;
        }
        // A rename needs rights on the folder only, so without this test a write-protected file
        // would be replaced.
        if (::access(t.path.c_str(), W_OK) != 0) return fail("cannot write '" + path + "': " + os_error(errno));
    }
    const fs::path folder = resolved.parent_path();
    struct stat dir{};
    if (::stat(folder.c_str(), &dir) != 0)
        return fail("cannot write '" + path + "': folder '" + folder.string() + "' does not exist");
    if (!S_ISDIR(dir.st_mode)) return fail("cannot write '" + path + "': '" + folder.string() + "' is not a folder");
    // The temporary file is created in this folder, which takes both write and search permission.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return fail("cannot write '" + path + "': folder '" + folder.string() + "' is not writable");
    return t;
}

// Two tests, as each covers what the other misses: equal resolved paths also match when the file
// does not exist yet, and device with inode also matches hard links under different names.
bool same_file(const OutputTarget& out, const std::string& other_path) {
    auto other = resolve(other_path);
    if (other && other->string() == out.path) return true;
    struct stat st{};
    return out.exists && ::stat(other_path.c_str(), &st) == 0 && st.st_dev == out.device && st.st_ino == out.inode;
}

// Refuses an output that would overwrite an input or the other output. The meter file is optional
// and checked only when given.
Status check_outputs(const RenderArgs& args) {
    auto out = check_output(args.out_path);
    if (!out) return fail(out.error());
    auto refuse = [](const std::string& output, const std::string& other, const char* what) {
        return fail("'" + output + "' is the same file as " + what + " '" + other + "'; choose another output");
    };
    if (same_file(*out, args.in_path)) return refuse(args.out_path, args.in_path, "the input");
    if (!args.sidechain_path.empty() && same_file(*out, args.sidechain_path))
        return refuse(args.out_path, args.sidechain_path, "the side chain");
    if (args.meter_path.empty()) return {};
    auto meter = check_output(args.meter_path);
    if (!meter) return fail(meter.error());
    if (same_file(*meter, args.in_path)) return refuse(args.meter_path, args.in_path, "the input");
    if (!args.sidechain_path.empty() && same_file(*meter, args.sidechain_path))
        return refuse(args.meter_path, args.sidechain_path, "the side chain");
    // Asked in both directions, so that each target's own device and inode are compared with the
    // other path.
    if (same_file(*meter, args.out_path) || same_file(*out, args.meter_path))
        return refuse(args.meter_path, args.out_path, "the output");
    return {};
}

Status write_audio(const OutputTarget& target, const AudioFile& file) {
    const std::string& path = target.given;
    if (file.channels.empty()) return fail("nothing to write to '" + path + "'");
    auto bytes = wav_bytes(file);
    if (!bytes) return fail("cannot write '" + path + "': " + bytes.error());
    // A FIFO cannot seek, which is no obstacle here because the bytes are already complete.
    if (target.exists && !target.regular) {
        const int fd = ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return fail("cannot write '" + path + "': " + os_error(errno));
        Status st = write_fd(fd, *bytes);
        ::close(fd);
        if (!st) return fail("cannot write '" + path + "': " + st.error());
        return {};
    }
    // A regular file is replaced whole: a temporary beside it, flushed, then
    // renamed over it, so a failure never leaves a half-written file behind.
    const fs::path final_path(target.path);
    // For /a/out.wav and process 123 this is /a/.out.wav.tmp123. The same folder keeps the rename
    // within one file system, where it replaces the file in one step.
    const std::string tmp = (final_path.parent_path() / ("." + final_path.filename().string() + ".tmp" +
                                                         std::to_string(::getpid()))).string();
    // O_EXCL makes the call fail if the name is taken, so no other file is overwritten.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail("cannot write '" + path + "': " + os_error(errno));
    Status st = write_fd(fd, *bytes);
    // Flushed before the rename, so the final name does not come to stand for data that is not on
    // disk yet.
    if (st && ::fsync(fd) != 0) st = fail(os_error(errno));
    // The descriptor is closed whatever happened before, but an earlier error is the one that is
    // kept.
    if (::close(fd) != 0 && st) st = fail(os_error(errno));
    if (st && ::rename(tmp.c_str(), target.path.c_str()) != 0) st = fail(os_error(errno));
    if (!st) {
        ::unlink(tmp.c_str());
        return fail("cannot write '" + path + "': " + st.error());
    }
    return {};
}

Status write_audio(const std::string& path, const AudioFile& file) {
    auto target = check_output(path);
    if (!target) return fail(target.error());
    return write_audio(*target, file);
}

}  // namespace solka::render
