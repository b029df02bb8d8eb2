// Windows: the cache under VOK_SIMD_CACHE or %LOCALAPPDATA%\VOK\simd. A
// proven file stays open with readers allowed and writers and deleters shut
// out until LoadLibraryExW has mapped it, so the bytes checked are the bytes
// loaded.
#include "loader/cache_file.h"

#include <windows.h>

#include <vector>

#include "loader/sha256.h"

namespace solka::loader {

namespace {

HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::optional<std::wstring> environment_wide(const wchar_t* name) {
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(0);
        const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);   // n counts the terminating zero here
    }
}

// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate.
std::optional<std::string> to_utf8(const std::wstring& w) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), nullptr,
                                      0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

// Opens path for reading with other readers allowed, writers and deleters
// shut out. A sharing violation is mostly brief: another process renaming its
// copy over this one, or a virus scanner looking at a file just written. Such
// an open is tried again for up to about half a second before it counts as a
// failure, so that processes starting together all load the same build.
HANDLE open_shared_for_reading(const NativePath& path) {
    constexpr int tries = 40;
    for (int i = 0;; ++i) {
        const HANDLE h =
            CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        const DWORD err = GetLastError();
        if ((err != ERROR_SHARING_VIOLATION && err != ERROR_LOCK_VIOLATION) || i + 1 == tries) return h;
        Sleep(i < 10 ? 1 : 15);
    }
}

}  // namespace

void HeldFile::close() {
    if (handle != -1) CloseHandle(as_handle(handle));
    handle = -1;
}

std::string os_error_text(uint32_t code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    std::string text = to_utf8(message).value_or("");
    if (text.empty()) text = "Unknown error " + std::to_string(code);
    return text + " (os error " + std::to_string(code) + ")";
}

std::optional<std::string> environment_text(const char* name) {
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    const auto value = environment_wide(wide_name.c_str());
    if (!value) return std::nullopt;
    return to_utf8(*value);
}

std::optional<NativePath> cache_folder() {
    // An empty value names no folder (it would put the cache in the host's
    // working directory).
    if (auto v = environment_wide(L"VOK_SIMD_CACHE"); v && !v->empty()) return NativePath(*v);
    if (auto v = environment_wide(L"LOCALAPPDATA"); v && !v->empty()) return NativePath(*v) / L"VOK" / L"simd";
    return std::nullopt;
}

std::string_view library_extension() { return "dll"; }

std::optional<HeldFile> prove_file(const NativePath& path, std::string_view digest) {
    HeldFile file(reinterpret_cast<intptr_t>(open_shared_for_reading(path)));
    if (as_handle(file.handle) == INVALID_HANDLE_VALUE) {
        file.handle = -1;
        return std::nullopt;
    }

    Sha256 hash;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(as_handle(file.handle), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
            return std::nullopt;
        if (n == 0) break;
        hash.update(buffer.data(), n);
    }
    if (hex_digest(hash.finish()) != digest) return std::nullopt;
    return file;
}

Result<void> create_folders(const NativePath& folder) {
    NativePath so_far;
    for (const auto& part : folder) {
        so_far /= part;
        if (so_far == so_far.root_path() || so_far == so_far.root_name()) continue;
        if (CreateDirectoryW(so_far.c_str(), nullptr)) continue;
        const DWORD err = GetLastError();
        const DWORD attributes = GetFileAttributesW(so_far.c_str());
        if (err == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;   // a drive root or a folder we may not create in but that exists
        return fail(os_error_text(err));
    }
    return {};
}

Result<void> write_replacing(const NativePath& target, std::span<const uint8_t> bytes) {
    const NativePath temp = target.parent_path() / (L"." + target.filename().wstring() + L"." +
                                                    std::to_wstring(GetCurrentProcessId()) + L".tmp");
    const auto failed = [&](DWORD err) -> Result<void> {
        DeleteFileW(temp.c_str());
        return fail(os_error_text(err));
    };
    const HANDLE file =
        CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failed(GetLastError());
    size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 24));
        DWORD n = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &n, nullptr) || n == 0) {
            const DWORD err = n == 0 && GetLastError() == 0 ? ERROR_WRITE_FAULT : GetLastError();
            CloseHandle(file);
            return failed(err);
        }
        done += n;
    }
    if (!FlushFileBuffers(file)) {
        const DWORD err = GetLastError();
        CloseHandle(file);
        return failed(err);
    }
    if (!CloseHandle(file)) return failed(GetLastError());
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return failed(GetLastError());
    return {};
}

Result<const clap_plugin_entry_t*> load_proven(const NativePath& path, HeldFile proof) {
    const std::wstring wide = path.wstring();   // zero-terminated by c_str()
    const HMODULE library = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD err = GetLastError();
    proof.close();   // only now: the file could not be replaced before it was mapped
    if (!library) return fail("LoadLibrary: chyba " + std::to_string(err));
    const auto entry = reinterpret_cast<const clap_plugin_entry_t*>(GetProcAddress(library, "clap_entry"));
    if (!entry) return fail("verzia nemá clap_entry");
    return entry;
}

void append_log(std::string_view text) {
    const auto path = environment_wide(L"VOK_SIMD_LOG");
    if (!path || path->empty()) return;
    const HANDLE file = CreateFileW(path->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD n = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(file);
}

}  // namespace solka::loader
