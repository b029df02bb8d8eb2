#pragma once
// What the editor's frame needs of the plug-in around it: host gestures and the
// plug-in's state (through PresetGuiContext, which applying a preset also
// uses), parameter conversions, the meter, the window size and two requests.
// Called on the GUI thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "editor/presets/presets.h"
#include "engine/params.h"

namespace solka {

struct EditorHost : PresetGuiContext {
    // The normalised value of a parameter's default. Never allocates.
    virtual double default_normalized(size_t index) const;
    // The normalised value of a plain value. Never allocates.
    virtual double normalize(size_t index, double plain) const;
    // The text the value bubble shows for a normalised value: value text and unit. Allocates.
    virtual std::string display_text(size_t index, double normalized) const;

    // The engine's gain reduction in dB (0 or more), one atomic load. Never allocates.
    virtual float meter_db() const = 0;
    // The window's logical size as the plug-in keeps it.
    virtual EditorState editor_state() const = 0;
    // Asks the host to resize the window to width x height logical pixels and
    // keeps that size for the project.
    virtual void request_size(uint32_t width, uint32_t height) = 0;
    // Opens an https address in the system's web browser.
    virtual void open_url(std::string_view https_url) = 0;
};

}  // namespace solka
