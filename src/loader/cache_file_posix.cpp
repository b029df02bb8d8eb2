// Linux: the cache under VOK_SIMD_CACHE, $XDG_CACHE_HOME/VOK/simd or
// $HOME/.cache/VOK/simd. A proven file is loaded through the descriptor that
// was hashed, so the bytes checked are the bytes mapped even if the name is
// replaced meanwhile (cache files are only ever replaced, never rewritten).
#include "loader/cache_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "loader/cpu_level.h"
#include "loader/sha256.h"

namespace solka::loader {

void HeldFile::close() {
    if (handle != -1) ::close(static_cast<int>(handle));
    handle = -1;
}

std::string os_error_text(uint32_t code) {
    return std::string(std::strerror(static_cast<int>(code))) + " (os error " + std::to_string(code) + ")";
}

std::optional<std::string> environment_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<NativePath> cache_folder() {
    // An empty value names no folder (it would put the cache in the host's
    // working directory); XDG ignores relative paths.
    if (auto v = environment_text("VOK_SIMD_CACHE"); v && !v->empty()) return NativePath(*v);
    if (auto v = environment_text("XDG_CACHE_HOME"); v && !v->empty() && (*v)[0] == '/')
        return NativePath(*v) / "VOK" / "simd";
    if (auto v = environment_text("HOME"); v && !v->empty()) return NativePath(*v) / ".cache" / "VOK" / "simd";
    return std::nullopt;
}

std::string_view library_extension() { return "so"; }

std::optional<HeldFile> prove_file(const NativePath& path, std::string_view digest) {
    // Non-blocking open: a foreign pipe by this name must not hang the host.
    HeldFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.open()) return std::nullopt;
    struct stat st {};
    if (::fstat(static_cast<int>(file.handle), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    ::fcntl(static_cast<int>(file.handle), F_SETFL, 0);
    Sha256 hash;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(file.handle), buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        hash.update(buffer.data(), static_cast<size_t>(n));
    }
    if (hex_digest(hash.finish()) != digest) return std::nullopt;
    return file;
}

Result<void> create_folders(const NativePath& folder) {
    NativePath so_far;
    for (const auto& part : folder) {
        so_far /= part;
        if (so_far == so_far.root_path()) continue;
        if (::mkdir(so_far.c_str(), 0755) == 0) continue;
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail(os_error_text(static_cast<uint32_t>(err)));
    }
    return {};
}

Result<void> write_replacing(const NativePath& target, std::span<const uint8_t> bytes) {
    const NativePath temp =
        target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
    const auto failed = [&](int err) -> Result<void> {
        ::unlink(temp.c_str());
        return fail(os_error_text(static_cast<uint32_t>(err)));
    };
    // Read-only for everyone: a library mapped into a running host must never
    // be rewritten in place, only replaced. A stale temporary file of a
    // process with our number goes first, whatever its mode.
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0) return failed(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return failed(err);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(err);
    }
    if (::close(fd) != 0) return failed(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return failed(errno);
    return {};
}

Result<const clap_plugin_entry_t*> load_proven(const NativePath&, HeldFile proof) {
    // The dynamic loader knows libraries by name before it looks at the file:
    // a descriptor path that an earlier library was loaded by (the number
    // reused since) would hand back that library. Each load therefore names
    // the descriptor in a way never used before in this process ("./" steps
    // added); the same file loaded twice is still found by its identity.
    static std::atomic<unsigned> serial{0};
    std::string name = "/proc/self/";
    for (unsigned i = serial.fetch_add(1); i > 0; --i) name += "./";
    name += "fd/" + std::to_string(proof.handle);
    void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library) {
        const char* why = ::dlerror();
        return fail(std::string("dlopen: chyba ") + (why ? why : "?"));
    }
    proof.close();
    const auto* entry = static_cast<const clap_plugin_entry_t*>(::dlsym(library, "clap_entry"));
    if (!entry) return fail("verzia nemá clap_entry");
    return entry;
}

void append_log(std::string_view text) {
    const auto path = environment_text("VOK_SIMD_LOG");
    if (!path || path->empty()) return;
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return;
    // One write: lines of processes starting together do not interleave.
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace solka::loader
