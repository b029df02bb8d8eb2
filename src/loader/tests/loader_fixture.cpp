/*
 * Implements the helpers that give the tests a table of loadable images, scratch space and child
 * processes. ProbeTable reads and hashes the images, then builds rows that point into them, so a
 * test that alters an image calls rebuild_rows before using the table again. Environment changes
 * must come before run_children, since a child receives the environment as it stands at its start.
 */
#include "loader_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "loader/sha256.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves the declaration of this variable to the program; posix_spawn below passes it on to
// the child.
extern char** environ;
#endif

namespace solka::loader::test {

// A file that cannot be opened yields an empty vector, not an error.
std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ProbeTable::ProbeTable() {
    // Highest level first, because rebuild_rows numbers the images from 4 downwards by position.
    for (const char* path : {PROBE_V4, PROBE_V3, PROBE_V2, PROBE_V1}) {
        ProbeImage image;
        image.bytes = read_bytes(path);
        image.digest = sha256_hex(image.bytes.data(), image.bytes.size());
        images.push_back(std::move(image));
    }
    rebuild_rows();
}

// Rows borrow the digest text and bytes owned by images. Changing or moving an image can leave
// those pointers dangling until the rows are built again.
void ProbeTable::rebuild_rows() {
    rows.clear();
    uint8_t level = 4;
    for (const ProbeImage& image : images)
        rows.push_back({image.digest.c_str(), image.digest.size(), image.bytes.data(), image.bytes.size(), level--});
}

uint8_t detect_fake() { return fake_level; }

const ProbeInfo* loaded_probe(Loader& loader) {
    return static_cast<const ProbeInfo*>(loader.get_factory(PROBE_FACTORY_ID));
}

void set_env(const char* name, const std::optional<std::string>& value) {
#if defined(_WIN32)
    // Widens character by character, which is correct only for ASCII names.
    const std::wstring wide_name(name, name + std::strlen(name));
    if (!value) {
        SetEnvironmentVariableW(wide_name.c_str(), nullptr);
        return;
    }
    // The first call measures and the second converts. The length is passed explicitly, so no
    // terminator is counted in n.
    const int n = MultiByteToWideChar(CP_UTF8, 0, value->data(), static_cast<int>(value->size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, value->data(), static_cast<int>(value->size()), wide.data(), n);
    SetEnvironmentVariableW(wide_name.c_str(), wide.c_str());
#else
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
#endif
}

ScratchFolder::ScratchFolder() {
    // Separates folders made by one process within the same clock tick; the process id separates
    // processes that run side by side.
    static std::atomic<int> serial{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
#if defined(_WIN32)
    const auto pid = GetCurrentProcessId();
#else
    const auto pid = ::getpid();
#endif
    path = fs::temp_directory_path() /
           ("solka-loader-" + std::to_string(pid) + "-" + std::to_string(stamp) + "-" + std::to_string(serial++));
    fs::create_directories(path);
}

ScratchFolder::~ScratchFolder() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::vector<int> run_children(const std::vector<std::vector<std::string>>& runs) {
    // A child that could not be started keeps -1, which differs from the codes the child program
    // returns.
    std::vector<int> codes(runs.size(), -1);
#if defined(_WIN32)
    std::vector<PROCESS_INFORMATION> started(runs.size());
    // All children are started before the first wait, so that they can overlap; waiting inside
    // this loop would run them one by one.
    for (size_t i = 0; i < runs.size(); ++i) {
        std::wstring line = L"\"" + fs::path(LOADER_CHILD).wstring() + L"\"";
        for (const auto& a : runs[i]) line += L" \"" + fs::path(a).wstring() + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &started[i]))
            started[i].hProcess = nullptr;
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        if (!started[i].hProcess) continue;
        WaitForSingleObject(started[i].hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(started[i].hProcess, &code);
        codes[i] = static_cast<int>(code);
        CloseHandle(started[i].hProcess);
        CloseHandle(started[i].hThread);
    }
#else
    std::vector<pid_t> started(runs.size(), -1);
    for (size_t i = 0; i < runs.size(); ++i) {
        std::vector<std::string> args{LOADER_CHILD};
        args.insert(args.end(), runs[i].begin(), runs[i].end());
        // The pointers refer to the strings in args, so they are taken only once args is complete
        // and will not reallocate. The list must end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&started[i], LOADER_CHILD, nullptr, nullptr, argv.data(), environ) != 0) started[i] = -1;
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        int status = 0;
        // A child ended by a signal has no exit code and also keeps -1.
        if (started[i] > 0 && waitpid(started[i], &status, 0) == started[i] && WIFEXITED(status))
            codes[i] = WEXITSTATUS(status);
    }
#endif
    return codes;
}

}  // namespace solka::loader::test
