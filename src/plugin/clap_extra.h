#pragma once
// CLAP extensions the installed SDK headers (CLAP 1.1.1) lack, declared from
// the public ABI. Only what SOLKA uses.

#include <cstdint>

#include "clap/plugin.h"

extern "C" {

// Render: the host says whether it processes in real time or offline.
static constexpr const char CLAP_EXT_RENDER[] = "clap.render";

enum {
    CLAP_RENDER_REALTIME = 0,  // live processing, real-time pressure
    CLAP_RENDER_OFFLINE = 1,   // bouncing: no deadline, may take longer per block
};
typedef int32_t clap_plugin_render_mode;

typedef struct clap_plugin_render {
    // True when the plug-in can only run in real time (a hardware proxy). [main-thread]
    bool(CLAP_ABI* has_hard_realtime_requirement)(const clap_plugin_t* plugin);
    // Returns true when the mode was accepted. [main-thread]
    bool(CLAP_ABI* set)(const clap_plugin_t* plugin, clap_plugin_render_mode mode);
} clap_plugin_render_t;

}  // extern "C"
