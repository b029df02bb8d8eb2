/*
 * Carries the editor's edits to the plug-in and its host. An edit changes the plug-in's parameters
 * at once and is also queued as a gesture; after the frame, an idle host is asked to fetch the
 * queue. Size requests wait in a single slot until they are taken. Parameter values and the meter
 * are read on demand, so the editor keeps no copy here that could go stale.
 */
#include "plugin/plugin_editor_host.h"

#include <string>

#include "editor/editor.h"
#include "engine/saved_state.h"
#include "plugin/plugin_instance.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace solka::clap_layer {

bool is_offered_size(EditorState s) {
    return (s.width == EDITOR_WIDTH && s.height == EDITOR_HEIGHT) ||
           (s.width == EDITOR_SMALL_WIDTH && s.height == EDITOR_SMALL_HEIGHT);
}

EditorState offered_size(EditorState s) { return is_offered_size(s) ? s : EditorState{EDITOR_WIDTH, EDITOR_HEIGHT}; }

SavedState PluginEditorHost::current_state() const { return saved_state_from_params(*self_.params); }

double PluginEditorHost::normalized_value(size_t index) const {
    return index < PARAM_COUNT ? plain_to_normalized(index, self_.params->get(index)) : 0.0;
}

void PluginEditorHost::begin_set(size_t index) {
    if (index >= PARAM_COUNT) return;
    self_.gestures.begin(index);
    queued_ = true;
}

void PluginEditorHost::set_normalized(size_t index, double normalized) {
    if (index >= PARAM_COUNT) return;
    // The limits are applied to the plain value, so the parameters and the host get the same
    // number. When constrain_plain gives no value, neither of them changes.
    const auto plain = constrain_plain(index, normalized_to_plain(index, normalized));
    if (!plain) return;
    // The plug-in's own parameters take the value now (the next block hears
    // it); the host learns it from the output event.
    self_.params->set(index, *plain);
    // The result is not needed: if the queue drops the value, the parameter already holds it.
    self_.gestures.value(index, *plain);
    queued_ = true;
}

void PluginEditorHost::end_set(size_t index) {
    if (index >= PARAM_COUNT) return;
    self_.gestures.end(index);
    queued_ = true;
}

float PluginEditorHost::meter_db() const { return self_.engine ? self_.engine->meter() : 0.0f; }

EditorState PluginEditorHost::editor_state() const { return self_.params->editor_state(); }

void PluginEditorHost::request_size(uint32_t width, uint32_t height) {
    const EditorState s{width, height};
    // Other sizes are ignored without disturbing a waiting request; a second valid one in the same
    // frame replaces the first.
    if (is_offered_size(s)) size_request_ = s;
}

std::optional<EditorState> PluginEditorHost::take_size_request() {
    // Copied before the reset, so each request is handed out once.
    auto r = size_request_;
    size_request_.reset();
    return r;
}

void PluginEditorHost::after_frame() {
    if (!queued_) return;
    // Cleared before asking, so one request covers all edits of the frame. Without host_params the
    // entries simply stay in the ring.
    queued_ = false;
    // While processing, the next process() call sends them anyway.
    if (!self_.processing.load(std::memory_order_acquire) && self_.host_params && self_.host_params->request_flush)
        self_.host_params->request_flush(self_.host);
}

void PluginEditorHost::open_url(std::string_view https_url) {
    if (https_url != PLUGIN_URL || !https_url.starts_with("https://")) return;
    open_in_browser(https_url);
}

bool open_in_browser(std::string_view https_url) {
    // A string_view need not end in a null, but both launch calls need a C string.
    const std::string url(https_url);
#if defined(_WIN32)
    const auto r = reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteA reports success as a value above 32, not as a real handle.
    return r > 32;
#else
    // No shell: the address is one argument of xdg-open. The child is reaped
    // at the next call, so no zombie outlives the one after it.
    static pid_t last = 0;
    if (last > 0) waitpid(last, nullptr, WNOHANG);
    char prog[] = "xdg-open";
    char* argv[] = {prog, const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns an error number directly. Zero means the program was started, not that
    // a page opened.
    if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) return false;
    last = pid;
    return true;
#endif
}

}  // namespace solka::clap_layer
