#pragma once
// A small CLAP host for tests: loads a built .clap with dlopen and drives its
// plug-ins the way hosts do (main-thread calls on the test's thread, process
// calls on a thread of its own), in the spirit of the public CLAP validator.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/audio-ports.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/ext/thread-check.h"
#include "clap/plugin-factory.h"
#include "clap/plugin.h"
#include "clap/stream.h"

namespace solka::test {

// One loaded plug-in file: dlopen, clap_entry, init; deinit and dlclose when dropped.
struct ClapModule {
    static std::unique_ptr<ClapModule> load(const std::string& path, std::string& error);
    ~ClapModule();

    void* handle = nullptr;
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_factory_t* factory = nullptr;
    std::string path;
};

// The host side every instance talks to: thread-check answers by the thread a
// call is made from, other host extensions are no-ops that count their calls.
struct TestHost {
    TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    clap_host_t host{};
    std::thread::id main_thread;
    std::atomic<int> restart_requests{0};
    std::atomic<int> callback_requests{0};
    std::atomic<int> process_requests{0};
    std::atomic<int> latency_changes{0};
    std::atomic<int> rescans{0};

    // Runs fn on a fresh thread that the thread-check extension reports as the
    // audio thread, and waits for it.
    static void run_on_audio_thread(const std::function<void()>& fn);
    static bool on_audio_thread();
};

// A plug-in instance with the extensions a host looks up; destroyed when dropped.
struct ClapInstance {
    static std::unique_ptr<ClapInstance> create(const ClapModule& module, TestHost& host, uint32_t index,
                                                std::string& error);
    ~ClapInstance();

    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_params_t* params = nullptr;
    const clap_plugin_state_t* state = nullptr;
    const clap_plugin_latency_t* latency = nullptr;
    const clap_plugin_audio_ports_t* ports = nullptr;
    bool active = false;

    bool activate(double rate, uint32_t min_frames, uint32_t max_frames);
    void deactivate();

    std::vector<clap_param_info_t> param_infos() const;  // every parameter's info
    std::vector<clap_audio_port_info_t> port_infos(bool is_input) const;
    double value(clap_id id) const;  // NaN when get_value fails
};

// A parameter event list the host hands to process or flush.
struct EventList {
    EventList();
    void clear() { events.clear(); }
    void add_param(uint32_t time, clap_id id, double value);

    std::vector<clap_event_param_value_t> events;
    clap_input_events_t in{};
};

// Output events: accepted and counted.
struct EventSink {
    EventSink();
    std::atomic<int> pushed{0};
    clap_output_events_t out{};
};

// Memory streams with a limit on how many bytes one call moves, so the
// plug-in's handling of partial reads and writes is exercised.
struct MemoryOStream {
    explicit MemoryOStream(uint64_t max_chunk = UINT64_MAX);
    std::vector<uint8_t> bytes;
    uint64_t max_chunk;
    int64_t fail_after = -1;  // once this many bytes are written, return fail_value
    int64_t fail_value = 0;
    clap_ostream_t stream{};
};
struct MemoryIStream {
    explicit MemoryIStream(std::vector<uint8_t> data, uint64_t max_chunk = UINT64_MAX);
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;
    uint64_t max_chunk;
    int64_t error_at = -1;  // at this position, return -1
    clap_istream_t stream{};
};

// State helpers. save returns false when the plug-in reports failure.
bool save_state(const ClapInstance& inst, std::vector<uint8_t>& out, uint64_t max_chunk = UINT64_MAX);
bool load_state(const ClapInstance& inst, const std::vector<uint8_t>& data, uint64_t max_chunk = UINT64_MAX);

// Audio buffers for every port of an instance (separate inputs and outputs).
struct PortBuffers {
    void allocate(const ClapInstance& inst, uint32_t max_frames);
    // Points the clap buffers at the storage; call after allocate.
    void bind();

    std::vector<std::vector<std::vector<float>>> in_data, out_data;  // port, channel, frame
    std::vector<std::vector<float*>> in_ptrs, out_ptrs;
    std::vector<clap_audio_buffer_t> inputs, outputs;
};

// A process record over every port of buffers with the given event lists
// (frames_count and the rest left for the caller).
clap_process_t process_record(PortBuffers& buffers, const EventList& events, EventSink& sink);

// Summary of one processing run.
struct ProcessReport {
    uint64_t blocks = 0;
    uint64_t frames = 0;
    uint64_t non_finite = 0;
    uint64_t subnormal = 0;
    uint64_t errors = 0;       // CLAP_PROCESS_ERROR returns
    uint64_t allocations = 0;  // operator new calls inside process, audio thread
};

// The plug-in files a run should cover.
std::vector<std::string> installed_clap_files(const std::string& folder);

}  // namespace solka::test
