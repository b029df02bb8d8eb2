/*
 * Implements the test host in three layers: C callbacks handed to the plug-in, owners for the
 * loaded library and its instances, and helpers that build events, streams and audio buffers. The
 * callbacks are plain functions that find their object through the context pointer its constructor
 * stored, so those objects must stay at one address while the plug-in may call back. A test loads
 * a module, creates a host and an instance, activates it, fills buffers and events, and calls
 * process with the assembled record. Teardown runs the other way: instances go before their host
 * and module.
 */
#include "clap_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace solka::test {

namespace {

// Set only on the threads run_on_audio_thread starts. It is never cleared, because it disappears
// with its thread.
thread_local bool audio_thread_flag = false;

TestHost* host_of(const clap_host_t* h) { return static_cast<TestHost*>(h->host_data); }

// A thread that is neither the one that built the host nor a marked one gets false from both
// checks.
bool host_is_main_thread(const clap_host_t* h) {
    return !audio_thread_flag && std::this_thread::get_id() == host_of(h)->main_thread;
}
bool host_is_audio_thread(const clap_host_t*) { return audio_thread_flag; }
const clap_host_thread_check_t thread_check{host_is_main_thread, host_is_audio_thread};

void host_params_rescan(const clap_host_t* h, clap_param_rescan_flags) { ++host_of(h)->rescans; }
void host_params_clear(const clap_host_t*, clap_id, clap_param_clear_flags) {}
// Shares its counter with request_process, so a test sees the sum of both kinds of request.
void host_params_request_flush(const clap_host_t* h) { ++host_of(h)->process_requests; }
const clap_host_params_t host_params{host_params_rescan, host_params_clear, host_params_request_flush};

void host_latency_changed(const clap_host_t* h) { ++host_of(h)->latency_changes; }
const clap_host_latency_t host_latency{host_latency_changed};

void host_state_mark_dirty(const clap_host_t*) {}
const clap_host_state_t host_state{host_state_mark_dirty};

bool host_ports_flag_supported(const clap_host_t*, uint32_t) { return false; }
void host_ports_rescan(const clap_host_t*, uint32_t) {}
const clap_host_audio_ports_t host_ports{host_ports_flag_supported, host_ports_rescan};

// The returned tables are constants at namespace scope, so a plug-in may keep the pointers. An
// unknown id gives null, which tells the plug-in the extension is not offered.
const void* host_get_extension(const clap_host_t*, const char* id) {
    if (!id) return nullptr;
    if (!std::strcmp(id, CLAP_EXT_THREAD_CHECK)) return &thread_check;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &host_params;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &host_latency;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &host_state;
    if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &host_ports;
    return nullptr;
}
void host_request_restart(const clap_host_t* h) { ++host_of(h)->restart_requests; }
void host_request_process(const clap_host_t* h) { ++host_of(h)->process_requests; }
void host_request_callback(const clap_host_t* h) { ++host_of(h)->callback_requests; }

uint32_t events_size(const clap_input_events_t* list) {
    return static_cast<uint32_t>(static_cast<const EventList*>(list->ctx)->events.size());
}
// The header is the first member of each stored event, so the plug-in can cast it back to the full
// parameter event. The pointer leads into the vector and is invalid once the list is cleared or
// has to grow.
const clap_event_header_t* events_get(const clap_input_events_t* list, uint32_t index) {
    const auto* self = static_cast<const EventList*>(list->ctx);
    return index < self->events.size() ? &self->events[index].header : nullptr;
}
bool sink_push(const clap_output_events_t* list, const clap_event_header_t*) {
    ++static_cast<EventSink*>(list->ctx)->pushed;
    return true;
}

int64_t ostream_write(const clap_ostream_t* s, const void* buffer, uint64_t size) {
    auto* self = static_cast<MemoryOStream*>(s->ctx);
    // A negative fail_after turns failure off. Otherwise the limit is tested before anything is
    // stored, so the call that reaches it still succeeds and the following one fails.
    if (self->fail_after >= 0 && self->bytes.size() >= static_cast<uint64_t>(self->fail_after))
        return self->fail_value;
    uint64_t n = std::min(size, self->max_chunk);
    // Cuts the write at the limit: with fail_after 10, 8 bytes held and 6 offered, 2 are taken,
    // and the next call returns fail_value.
    if (self->fail_after >= 0) n = std::min<uint64_t>(n, self->fail_after - self->bytes.size());
    const auto* p = static_cast<const uint8_t*>(buffer);
    self->bytes.insert(self->bytes.end(), p, p + n);
    return static_cast<int64_t>(n);
}
int64_t istream_read(const clap_istream_t* s, void* buffer, uint64_t size) {
    auto* self = static_cast<MemoryIStream*>(s->ctx);
    if (self->error_at >= 0 && self->pos >= static_cast<uint64_t>(self->error_at)) return -1;
    // At the end of the data nothing is left, so n becomes 0, the CLAP sign for end of stream.
    uint64_t n = std::min({size, self->max_chunk, self->bytes.size() - self->pos});
    if (self->error_at >= 0) n = std::min<uint64_t>(n, self->error_at - self->pos);
    // An empty vector's data() may be null, which memcpy does not allow even for a zero count.
    if (n) std::memcpy(buffer, self->bytes.data() + self->pos, n);
    self->pos += n;
    return static_cast<int64_t>(n);
}

}  // namespace

// Gives null and a message on failure. Each early return drops the half-built module, whose
// destructor undoes just the steps that had succeeded.
std::unique_ptr<ClapModule> ClapModule::load(const std::string& path, std::string& error) {
    auto m = std::make_unique<ClapModule>();
    m->path = path;
    // RTLD_NOW makes an unresolved function fail here, with a message, rather than at its first
    // call in the middle of a test.
    m->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->handle) {
        error = dlerror();
        return nullptr;
    }
    m->entry = static_cast<const clap_plugin_entry_t*>(dlsym(m->handle, "clap_entry"));
    if (!m->entry) {
        error = "no clap_entry";
        return nullptr;
    }
    if (!clap_version_is_compatible(m->entry->clap_version)) {
        error = "incompatible CLAP version";
        // The destructor takes a non-null entry to mean that init succeeded, so it is cleared here
        // to keep deinit from being called without a matching init.
        m->entry = nullptr;
        return nullptr;
    }
    if (!m->entry->init(path.c_str())) {
        error = "entry init failed";
        m->entry = nullptr;
        return nullptr;
    }
    m->factory = static_cast<const clap_plugin_factory_t*>(m->entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    // The entry stays set on this path, since init has succeeded and deinit is owed.
    if (!m->factory) {
        error = "no plug-in factory";
        return nullptr;
    }
    return m;
}

ClapModule::~ClapModule() {
    // deinit is code inside the library, so it has to run before dlclose unmaps it.
    if (entry) entry->deinit();
    if (handle) dlclose(handle);
}

// The constructing thread becomes the main thread for the thread check, so build the host on the
// thread that runs the test.
TestHost::TestHost() : main_thread(std::this_thread::get_id()) {
    host.clap_version = CLAP_VERSION;
    host.host_data = this;
    host.name = "solka-test-host";
    host.vendor = "solka tests";
    host.url = "https://example.invalid";
    host.version = "1.0";
    host.get_extension = host_get_extension;
    host.request_restart = host_request_restart;
    host.request_process = host_request_process;
    host.request_callback = host_request_callback;
}

void TestHost::run_on_audio_thread(const std::function<void()>& fn) {
    std::thread t([&] {
        audio_thread_flag = true;
        fn();
    });
    // Waiting here means that whatever fn wrote through its captures is complete and visible to
    // the caller, and that fn may refer to the caller's locals.
    t.join();
}

bool TestHost::on_audio_thread() { return audio_thread_flag; }

std::unique_ptr<ClapInstance> ClapInstance::create(const ClapModule& module, TestHost& host, uint32_t index,
                                                   std::string& error) {
    const clap_plugin_descriptor_t* desc = module.factory->get_plugin_descriptor(module.factory, index);
    if (!desc || !desc->id) {
        error = "no descriptor";
        return nullptr;
    }
    auto inst = std::make_unique<ClapInstance>();
    // The plug-in receives the address of the host's struct, so the host has to outlive the
    // instance.
    inst->plugin = module.factory->create_plugin(module.factory, &host.host, desc->id);
    if (!inst->plugin) {
        error = "create_plugin failed";
        return nullptr;
    }
    if (!inst->plugin->init(inst->plugin)) {
        error = "init failed";
        return nullptr;  // the drop destroys the plug-in
    }
    auto ext = [&](const char* id) { return inst->plugin->get_extension(inst->plugin, id); };
    inst->params = static_cast<const clap_plugin_params_t*>(ext(CLAP_EXT_PARAMS));
    inst->state = static_cast<const clap_plugin_state_t*>(ext(CLAP_EXT_STATE));
    inst->latency = static_cast<const clap_plugin_latency_t*>(ext(CLAP_EXT_LATENCY));
    inst->ports = static_cast<const clap_plugin_audio_ports_t*>(ext(CLAP_EXT_AUDIO_PORTS));
    return inst;
}

ClapInstance::~ClapInstance() {
    if (!plugin) return;
    // CLAP allows destroy only on a deactivated plug-in.
    if (active) deactivate();
    plugin->destroy(plugin);
}

bool ClapInstance::activate(double rate, uint32_t min_frames, uint32_t max_frames) {
    // A refused activation leaves active false, so the destructor will not send an unmatched
    // deactivate.
    active = plugin->activate(plugin, rate, min_frames, max_frames);
    return active;
}

void ClapInstance::deactivate() {
    plugin->deactivate(plugin);
    active = false;
}

std::vector<clap_param_info_t> ClapInstance::param_infos() const {
    std::vector<clap_param_info_t> out;
    if (!params) return out;
    const uint32_t n = params->count(plugin);
    for (uint32_t i = 0; i < n; ++i) {
        clap_param_info_t info{};
        // Indices the plug-in refuses are skipped, so the result can be shorter than count and a
        // position in it need not be the plug-in's index.
        if (params->get_info(plugin, i, &info)) out.push_back(info);
    }
    return out;
}

std::vector<clap_audio_port_info_t> ClapInstance::port_infos(bool is_input) const {
    std::vector<clap_audio_port_info_t> out;
    if (!ports) return out;
    const uint32_t n = ports->count(plugin, is_input);
    for (uint32_t i = 0; i < n; ++i) {
        clap_audio_port_info_t info{};
        if (ports->get(plugin, i, is_input, &info)) out.push_back(info);
    }
    return out;
}

double ClapInstance::value(clap_id id) const {
    double v = 0;
    // NaN compares unequal to everything, so an equality check on a failed lookup cannot pass by
    // accident.
    return params && params->get_value(plugin, id, &v) ? v : std::nan("");
}

EventList::EventList() {
    in.ctx = this;
    in.size = events_size;
    in.get = events_get;
    // The first 256 events go in without reallocating, and clear() keeps the capacity for the next
    // block.
    events.reserve(256);
}

// Events keep the order in which they are added, and CLAP wants them sorted by time, so add them
// with rising times.
void EventList::add_param(uint32_t time, clap_id id, double value) {
    clap_event_param_value_t e{};
    e.header.size = sizeof(e);
    e.header.time = time;
    e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    e.header.type = CLAP_EVENT_PARAM_VALUE;
    e.header.flags = 0;
    e.param_id = id;
    e.cookie = nullptr;
    // In CLAP, -1 in the note, port, channel and key fields matches everything, so the value
    // applies to the parameter as a whole.
    e.note_id = -1;
    e.port_index = -1;
    e.channel = -1;
    e.key = -1;
    e.value = value;
    events.push_back(e);
}

EventSink::EventSink() {
    out.ctx = this;
    out.try_push = sink_push;
}

MemoryOStream::MemoryOStream(uint64_t chunk) : max_chunk(chunk) {
    stream.ctx = this;
    stream.write = ostream_write;
}

MemoryIStream::MemoryIStream(std::vector<uint8_t> data, uint64_t chunk) : bytes(std::move(data)), max_chunk(chunk) {
    stream.ctx = this;
    stream.read = istream_read;
}

bool save_state(const ClapInstance& inst, std::vector<uint8_t>& out, uint64_t max_chunk) {
    MemoryOStream s(max_chunk);
    const bool ok = inst.state && inst.state->save(inst.plugin, &s.stream);
    // out is replaced even when saving fails; it then holds whatever the plug-in wrote before
    // that.
    out = std::move(s.bytes);
    return ok;
}

bool load_state(const ClapInstance& inst, const std::vector<uint8_t>& data, uint64_t max_chunk) {
    MemoryIStream s(data, max_chunk);
    return inst.state && inst.state->load(inst.plugin, &s.stream);
}

void PortBuffers::allocate(const ClapInstance& inst, uint32_t max_frames) {
    auto make = [&](bool is_input, auto& data) {
        data.clear();
        for (const auto& p : inst.port_infos(is_input))
            data.emplace_back(p.channel_count, std::vector<float>(max_frames, 0.0f));
    };
    make(true, in_data);
    make(false, out_data);
    // Comes after both sides are filled, because the linked pointers lead into the vectors made
    // above.
    bind();
}

// Rebuilds the pointer tables from the storage: a stereo port gets two channel pointers and
// channel_count 2. Repeat it after anything that resizes or replaces the sample vectors, or the
// plug-in would be given stale addresses.
void PortBuffers::bind() {
    auto link = [](auto& data, auto& ptrs, auto& bufs) {
        ptrs.assign(data.size(), {});
        bufs.assign(data.size(), clap_audio_buffer_t{});
        for (size_t p = 0; p < data.size(); ++p) {
            for (auto& ch : data[p]) ptrs[p].push_back(ch.data());
            // Taken once the port's pointers are all in, since push_back can move the array.
            bufs[p].data32 = ptrs[p].data();
            bufs[p].data64 = nullptr;
            bufs[p].channel_count = static_cast<uint32_t>(data[p].size());
            bufs[p].latency = 0;
            bufs[p].constant_mask = 0;
        }
    };
    link(in_data, in_ptrs, inputs);
    link(out_data, out_ptrs, outputs);
}

// The record only borrows from its arguments, so they must outlive the process call. A steady_time
// of -1 means that no steady clock is available, and frames_count stays 0 until the caller sets
// it.
clap_process_t process_record(PortBuffers& buffers, const EventList& events, EventSink& sink) {
    clap_process_t proc{};
    proc.steady_time = -1;
    proc.audio_inputs = buffers.inputs.data();
    proc.audio_outputs = buffers.outputs.data();
    proc.audio_inputs_count = static_cast<uint32_t>(buffers.inputs.size());
    proc.audio_outputs_count = static_cast<uint32_t>(buffers.outputs.size());
    proc.in_events = &events.in;
    proc.out_events = &sink.out;
    return proc;
}

std::vector<std::string> installed_clap_files(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload, a folder that cannot be opened yields an empty list rather
    // than an exception.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".clap") out.push_back(e.path().string());
    // Directory order is unspecified; sorting gives the same order on each run.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace solka::test
