// libFuzzer target: read_preset must never crash, whatever the file holds, and
// whatever it accepts must write out and read back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "editor/presets/presets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto preset = solka::read_preset(text);
    if (preset) {
        std::string written = solka::preset_file_text(*preset);
        auto again = solka::read_preset(written);
        if (!again || solka::preset_file_text(*again) != written) std::abort();
        solka::PluginParams params;
        solka::apply_preset_to_params(*preset, params);
    }
    (void)solka::safe_file_name(text);
    return 0;
}
