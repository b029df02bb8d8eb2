#pragma once
// The editor's view of the plug-in: gestures go to the host through the
// gesture queue (and straight into the plug-in's own parameters), values and
// the meter are read from the engine's atomics, the window size lives in
// EditorState. GUI thread only.

#include <cstdint>
#include <optional>
#include <string_view>

#include "editor/editor_host.h"
#include "engine/params.h"

namespace solka::clap_layer {

struct SolkaPlugin;

// The two window sizes the editor offers, in logical pixels.
bool is_offered_size(EditorState s);
// A saved size that is neither of them opens at 100 %.
EditorState offered_size(EditorState s);

class PluginEditorHost final : public EditorHost {
public:
    explicit PluginEditorHost(SolkaPlugin& self) : self_(self) {}

    SavedState current_state() const override;  // allocates
    double normalized_value(size_t index) const override;
    void begin_set(size_t index) override;
    void set_normalized(size_t index, double normalized) override;
    void end_set(size_t index) override;

    float meter_db() const override;
    EditorState editor_state() const override;
    // Kept until the frame is over; the gui asks the host then (take_size_request).
    void request_size(uint32_t width, uint32_t height) override;
    // Only the maker's own https address is opened; anything else is ignored.
    void open_url(std::string_view https_url) override;

    std::optional<EditorState> take_size_request();
    // After a frame: when gestures were queued and the host is not processing,
    // asks it for a params.flush. Never allocates.
    void after_frame();

private:
    SolkaPlugin& self_;
    std::optional<EditorState> size_request_;
    bool queued_ = false;
};

// Opens https_url in the system's web browser without waiting for it
// (xdg-open on Linux, the shell on Windows). False when it could not be started.
bool open_in_browser(std::string_view https_url);

}  // namespace solka::clap_layer
