// The VST3 module's exports. The module's own path (UTF-8) is what the
// entry's init gets; deinit runs when the host says the module is done, or at
// unload when it never says so.
#include <string>

#include "vst3/layer.h"
#include "vst3/module_entry.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#if defined(_WIN32)
#define SOLKA_VST3_EXPORT extern "C" __declspec(dllexport)
#else
#define SOLKA_VST3_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

solka::vst3::Module& the_module() {
    static solka::vst3::Module module(&solka::vst3::module_entry());
    return module;
}

std::string module_path() {
#if defined(_WIN32)
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&module_path), &self))
        return {};
    std::wstring wide(32768, L'\0');
    const DWORD n = GetModuleFileNameW(self, wide.data(), static_cast<DWORD>(wide.size()));
    if (n == 0 || n >= wide.size()) return {};
    wide.resize(n);
    const int len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(n), out.data(), len, nullptr, nullptr);
    return out;
#else
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&module_path), &info) || !info.dli_fname) return {};
    return info.dli_fname;
#endif
}

}  // namespace

SOLKA_VST3_EXPORT void* V3_API GetPluginFactory() { return the_module().factory(module_path()); }

#if defined(_WIN32)
SOLKA_VST3_EXPORT bool V3_API InitDll() {
    the_module().enter(module_path());
    return true;  // a failed init offers no class; the module itself loads
}
SOLKA_VST3_EXPORT bool V3_API ExitDll() {
    the_module().exit();
    return true;
}
#else
SOLKA_VST3_EXPORT bool ModuleEntry(void*) {
    the_module().enter(module_path());
    return true;
}
SOLKA_VST3_EXPORT bool ModuleExit() {
    the_module().exit();
    return true;
}
#endif
