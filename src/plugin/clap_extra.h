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

// Log: the host keeps the plug-in's messages where its user can read them.
static constexpr const char CLAP_EXT_LOG[] = "clap.log";

enum {
    CLAP_LOG_DEBUG = 0,
    CLAP_LOG_INFO = 1,
    CLAP_LOG_WARNING = 2,
    CLAP_LOG_ERROR = 3,
    CLAP_LOG_FATAL = 4,
    CLAP_LOG_HOST_MISBEHAVING = 5,
    CLAP_LOG_PLUGIN_MISBEHAVING = 6,
};
typedef int32_t clap_log_severity;

typedef struct clap_host_log {
    // [thread-safe]
    void(CLAP_ABI* log)(const clap_host_t* host, clap_log_severity severity, const char* msg);
} clap_host_log_t;

// POSIX file descriptors the host watches on its main thread (the editor's X
// connection, so window events arrive between timer ticks).
static constexpr const char CLAP_EXT_POSIX_FD_SUPPORT[] = "clap.posix-fd-support";

enum {
    CLAP_POSIX_FD_READ = 1 << 0,
    CLAP_POSIX_FD_WRITE = 1 << 1,
    CLAP_POSIX_FD_ERROR = 1 << 2,
};
typedef uint32_t clap_posix_fd_flags_t;

typedef struct clap_plugin_posix_fd_support {
    // The descriptor is ready for what flags say. [main-thread]
    void(CLAP_ABI* on_fd)(const clap_plugin_t* plugin, int fd, clap_posix_fd_flags_t flags);
} clap_plugin_posix_fd_support_t;

typedef struct clap_host_posix_fd_support {
    // [main-thread]
    bool(CLAP_ABI* register_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    // [main-thread]
    bool(CLAP_ABI* modify_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    // [main-thread]
    bool(CLAP_ABI* unregister_fd)(const clap_host_t* host, int fd);
} clap_host_posix_fd_support_t;

}  // extern "C"

extern "C" {

// The VST3 information record a CLAP entry's get_factory may answer, for a
// CLAP-to-VST3 layer: who makes the plug-ins, and per plug-in its VST3 class
// identifier and subcategories. "/1" is asked for first, "/0" as the fall-back;
// both carry this layout.
static constexpr const char CLAP_PLUGIN_FACTORY_INFO_VST3[] = "clap.plugin-factory-info-as-vst3/0";
static constexpr const char CLAP_PLUGIN_FACTORY_INFO_VST3_1[] = "clap.plugin-factory-info-as-vst3/1";

typedef uint8_t clap_vst3_component_id_t[16];

typedef struct clap_plugin_info_as_vst3 {
    const char* vendor;                           // null: the factory's vendor
    const clap_vst3_component_id_t* component_id;  // 16 bytes in Windows GUID byte order; null: derived
    const char* features;                         // VST3 subcategories, "Fx|Dynamics"; null: derived
} clap_plugin_info_as_vst3_t;

typedef struct clap_plugin_factory_as_vst3 {
    const char* vendor;
    const char* vendor_url;
    const char* email_contact;
    // The record of the plug-in at this index of the plug-in factory, or null.
    const clap_plugin_info_as_vst3_t*(CLAP_ABI* get_vst3_info)(const struct clap_plugin_factory_as_vst3* factory,
                                                                uint32_t index);
} clap_plugin_factory_as_vst3_t;

}  // extern "C"

extern "C" {

// Tail: how long the plug-in rings on after its input falls silent.
static constexpr const char CLAP_EXT_TAIL[] = "clap.tail";

typedef struct clap_plugin_tail {
    // Samples; INT32_MAX or more means an infinite tail. [main-thread, audio-thread]
    uint32_t(CLAP_ABI* get)(const clap_plugin_t* plugin);
} clap_plugin_tail_t;

typedef struct clap_host_tail {
    void(CLAP_ABI* changed)(const clap_host_t* host);  // [audio-thread]
} clap_host_tail_t;

}  // extern "C"
