// The test host's objects.
#include "vst3_test_host.h"

#include <algorithm>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <poll.h>
#endif

namespace solka::vst3::test {

uint32_t V3_API no_ref(void*) { return 1; }

namespace {

v3_result V3_API no_query(void* self, const v3_tuid iid, void** obj) {
    // Only FUnknown itself: enough for the objects below except where they say.
    if (same_iid(iid, v3_funknown_iid)) {
        *obj = self;
        return V3_OK;
    }
    *obj = nullptr;
    return RESULT_NO_INTERFACE;
}

}  // namespace

std::string native_path(const std::string& path) {
#if defined(_WIN32)
    // Under wine a POSIX path is reached through the drive that maps the root.
    if (!path.empty() && path[0] == '/') {
        std::string p = "Z:" + path;
        std::replace(p.begin(), p.end(), '/', '\\');
        return p;
    }
#endif
    return path;
}

std::unique_ptr<LoadedModule> LoadedModule::load(const std::string& path, std::string& error) {
    namespace fs = std::filesystem;
    std::string file = native_path(path);
    auto m = std::make_unique<LoadedModule>();
#if defined(_WIN32)
    const std::wstring wide = fs::path(file).wstring();
    HMODULE lib = LoadLibraryW(wide.c_str());
    if (!lib) {
        error = "LoadLibrary failed: " + std::to_string(GetLastError());
        return nullptr;
    }
    m->handle = lib;
    auto entry = reinterpret_cast<bool(V3_API*)()>(reinterpret_cast<void*>(GetProcAddress(lib, "InitDll")));
    m->module_exit = reinterpret_cast<bool(V3_API*)()>(reinterpret_cast<void*>(GetProcAddress(lib, "ExitDll")));
    auto get_factory =
        reinterpret_cast<void*(V3_API*)()>(reinterpret_cast<void*>(GetProcAddress(lib, "GetPluginFactory")));
    if (!entry || !m->module_exit || !get_factory) {
        error = "missing InitDll, ExitDll or GetPluginFactory";
        return nullptr;
    }
    if (!entry()) {
        error = "InitDll failed";
        m->module_exit = nullptr;
        return nullptr;
    }
#else
    if (fs::is_directory(file)) {
        const fs::path dir = fs::path(file) / "Contents" / "x86_64-linux";
        file = (dir / (fs::path(file).stem().string() + ".so")).string();
    }
    m->handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->handle) {
        error = std::string("dlopen: ") + dlerror();
        return nullptr;
    }
    auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(m->handle, "ModuleEntry"));
    m->module_exit = reinterpret_cast<bool (*)()>(dlsym(m->handle, "ModuleExit"));
    auto get_factory = reinterpret_cast<void* (*)()>(dlsym(m->handle, "GetPluginFactory"));
    if (!entry || !m->module_exit || !get_factory) {
        error = "missing ModuleEntry, ModuleExit or GetPluginFactory";
        return nullptr;
    }
    if (!entry(m->handle)) {
        error = "ModuleEntry failed";
        m->module_exit = nullptr;
        return nullptr;
    }
#endif
    m->factory = static_cast<v3_funknown**>(get_factory());
    if (!m->factory) error = "GetPluginFactory returned null";
    return m->factory ? std::move(m) : nullptr;
}

LoadedModule::~LoadedModule() {
    if (factory) release(factory);
    if (module_exit) module_exit();
#if defined(_WIN32)
    if (handle) FreeLibrary(static_cast<HMODULE>(handle));
#else
    if (handle) dlclose(handle);
#endif
}

Factory::Factory(v3_funknown** f) : unknown(f) {
    void* p = nullptr;
    if (query(f, v3_plugin_factory_iid, &p) == V3_OK) f1 = static_cast<v3_plugin_factory**>(p);
    if (query(f, v3_plugin_factory_2_iid, &p) == V3_OK) f2 = static_cast<v3_plugin_factory_2**>(p);
    if (query(f, v3_plugin_factory_3_iid, &p) == V3_OK) f3 = static_cast<v3_plugin_factory_3**>(p);
}

namespace {
Handler* handler_of(void* self) { return owner_of<HandlerVtbl, Handler>(self); }
v3_result V3_API handler_query(void* self, const v3_tuid iid, void** obj) {
    Handler* h = handler_of(self);
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_component_handler_iid)) {
        *obj = &h->face;
        return V3_OK;
    }
    if (same_iid(iid, v3_component_handler2_iid)) {
        *obj = &h->face2;
        return V3_OK;
    }
    *obj = nullptr;
    return RESULT_NO_INTERFACE;
}
const HandlerVtbl handler_vtbl{
    {handler_query, no_ref, no_ref},
    {[](void* s, v3_param_id id) -> v3_result {
         handler_of(s)->edits.push_back({'b', id, 0.0});
         return V3_OK;
     },
     [](void* s, v3_param_id id, double v) -> v3_result {
         handler_of(s)->edits.push_back({'p', id, v});
         return V3_OK;
     },
     [](void* s, v3_param_id id) -> v3_result {
         handler_of(s)->edits.push_back({'e', id, 0.0});
         return V3_OK;
     },
     [](void* s, int32_t flags) -> v3_result {
         handler_of(s)->restarts.push_back(flags);
         return V3_OK;
     }},
};
const Handler2Vtbl handler2_vtbl{
    {handler_query, no_ref, no_ref},
    {[](void* s, v3_bool) -> v3_result {
         ++handler_of(s)->dirty;
         return V3_OK;
     },
     [](void*, const char*) -> v3_result { return RESULT_NOT_IMPLEMENTED; },
     [](void*) -> v3_result { return RESULT_NOT_IMPLEMENTED; }, [](void*) -> v3_result { return RESULT_NOT_IMPLEMENTED; }},
};
}  // namespace

Handler::Handler() : face{&handler_vtbl, this}, face2{&handler2_vtbl, this} {}

namespace {
MemoryStream* stream_of(void* self) { return owner_of<StreamVtbl, MemoryStream>(self); }
bool stream_fails(MemoryStream* s, int64_t upto) { return s->fail_after >= 0 && upto > s->fail_after; }
const StreamVtbl stream_vtbl{
    {no_query, no_ref, no_ref},
    {[](void* self, void* buf, int32_t n, int32_t* got) -> v3_result {
         MemoryStream* s = stream_of(self);
         if (got) *got = 0;
         if (n < 0) return RESULT_INVALID_ARG;
         if (s->max_chunk > 0) n = std::min(n, s->max_chunk);
         const int64_t avail = static_cast<int64_t>(s->data.size()) - s->pos;
         const int32_t k = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(n, avail)));
         if (k > 0 && stream_fails(s, s->pos + k)) return V3_FALSE;
         std::memcpy(buf, s->data.data() + s->pos, static_cast<size_t>(k));
         s->pos += k;
         if (got) *got = k;
         return V3_OK;
     },
     [](void* self, void* buf, int32_t n, int32_t* wrote) -> v3_result {
         MemoryStream* s = stream_of(self);
         if (wrote) *wrote = 0;
         if (n < 0) return RESULT_INVALID_ARG;
         if (s->max_chunk > 0) n = std::min(n, s->max_chunk);
         if (stream_fails(s, s->pos + n)) return V3_FALSE;
         if (s->data.size() < static_cast<size_t>(s->pos + n)) s->data.resize(static_cast<size_t>(s->pos + n));
         std::memcpy(s->data.data() + s->pos, buf, static_cast<size_t>(n));
         s->pos += n;
         if (wrote) *wrote = n;
         return V3_OK;
     },
     [](void* self, int64_t pos, int32_t mode, int64_t* result) -> v3_result {
         MemoryStream* s = stream_of(self);
         const int64_t base = mode == V3_SEEK_SET ? 0 : mode == V3_SEEK_CUR ? s->pos : static_cast<int64_t>(s->data.size());
         if (base + pos < 0) return RESULT_INVALID_ARG;
         s->pos = base + pos;
         if (result) *result = s->pos;
         return V3_OK;
     },
     [](void* self, int64_t* pos) -> v3_result {
         if (pos) *pos = stream_of(self)->pos;
         return V3_OK;
     }},
};
}  // namespace

MemoryStream::MemoryStream() : face{&stream_vtbl, this} {}

namespace {
using Queue = ParamChanges::Queue;
Queue* queue_of(void* self) { return owner_of<ParamQueueVtbl, Queue>(self); }
const ParamQueueVtbl queue_vtbl{
    {no_query, no_ref, no_ref},
    {[](void* self) -> v3_param_id { return queue_of(self)->id; },
     [](void* self) -> int32_t { return static_cast<int32_t>(queue_of(self)->points.size()); },
     [](void* self, int32_t idx, int32_t* offset, double* value) -> v3_result {
         Queue* q = queue_of(self);
         if (idx < 0 || static_cast<size_t>(idx) >= q->points.size()) return RESULT_INVALID_ARG;
         *offset = q->points[idx].first;
         *value = q->points[idx].second;
         return V3_OK;
     },
     [](void* self, int32_t offset, double value, int32_t* idx) -> v3_result {
         Queue* q = queue_of(self);
         q->points.emplace_back(offset, value);
         if (idx) *idx = static_cast<int32_t>(q->points.size() - 1);
         return V3_OK;
     }},
};
ParamChanges* changes_of(void* self) { return owner_of<ParamChangesVtbl, ParamChanges>(self); }
const ParamChangesVtbl changes_vtbl{
    {no_query, no_ref, no_ref},
    {[](void* self) -> int32_t { return static_cast<int32_t>(changes_of(self)->queues.size()); },
     [](void* self, int32_t idx) -> v3_param_value_queue** {
         ParamChanges* c = changes_of(self);
         if (idx < 0 || static_cast<size_t>(idx) >= c->queues.size()) return nullptr;
         return reinterpret_cast<v3_param_value_queue**>(&c->queues[idx]->face);
     },
     [](void* self, v3_param_id* id, int32_t* index) -> v3_param_value_queue** {
         ParamChanges* c = changes_of(self);
         if (!id) return nullptr;
         c->add(*id, 0, 0.0);
         for (size_t i = 0; i < c->queues.size(); ++i)
             if (c->queues[i]->id == *id) {
                 c->queues[i]->points.pop_back();
                 if (index) *index = static_cast<int32_t>(i);
                 return reinterpret_cast<v3_param_value_queue**>(&c->queues[i]->face);
             }
         return nullptr;
     }},
};
}  // namespace

ParamChanges::ParamChanges() : face{&changes_vtbl, this} {}

void ParamChanges::add(v3_param_id id, int32_t offset, double normalised) {
    for (auto& q : queues)
        if (q->id == id) {
            q->points.emplace_back(offset, normalised);
            return;
        }
    auto q = std::make_unique<Queue>();
    q->face = {&queue_vtbl, q.get()};
    q->id = id;
    q->points.emplace_back(offset, normalised);
    queues.push_back(std::move(q));
}

namespace {
Frame* frame_of(void* self) { return owner_of<FrameVtbl, Frame>(self); }
Frame* loop_frame_of(void* self) { return owner_of<RunLoopVtbl, Frame>(self); }
v3_result V3_API frame_query(void* self, const v3_tuid iid, void** obj) {
    Frame* f = static_cast<Face<FrameVtbl, Frame>*>(self)->owner;
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_plugin_frame_iid)) {
        *obj = &f->face;
        return V3_OK;
    }
    if (same_iid(iid, v3_run_loop_iid)) {
        *obj = &f->loop_face;
        return V3_OK;
    }
    *obj = nullptr;
    return RESULT_NO_INTERFACE;
}
const FrameVtbl frame_vtbl{
    {frame_query, no_ref, no_ref},
    {[](void* self, v3_plugin_view** view, v3_view_rect* r) -> v3_result {
        frame_of(self)->resizes.push_back(*r);
        if (frame_of(self)->refuse_resizes) return V3_FALSE;
        if (!frame_of(self)->answer_resizes) return V3_OK;
        return vtbl_of<ViewVtbl>(view).view.on_size(view, r);
    }},
};
const RunLoopVtbl loop_vtbl{
    {frame_query, no_ref, no_ref},
    {[](void* self, v3_event_handler** h, int fd) -> v3_result {
         vtbl_of<v3_funknown>(h).ref(h);
         loop_frame_of(self)->fds.push_back({h, fd});
         return V3_OK;
     },
     [](void* self, v3_event_handler** h) -> v3_result {
         auto& fds = loop_frame_of(self)->fds;
         for (auto it = fds.begin(); it != fds.end(); ++it)
             if (it->handler == h) {
                 fds.erase(it);
                 release(h);
                 return V3_OK;
             }
         return RESULT_INVALID_ARG;
     },
     [](void* self, v3_timer_handler** h, uint64_t ms) -> v3_result {
         vtbl_of<v3_funknown>(h).ref(h);
         loop_frame_of(self)->timers.push_back({h, ms});
         return V3_OK;
     },
     [](void* self, v3_timer_handler** h) -> v3_result {
         auto& timers = loop_frame_of(self)->timers;
         for (auto it = timers.begin(); it != timers.end(); ++it)
             if (it->handler == h) {
                 timers.erase(it);
                 release(h);
                 return V3_OK;
             }
         return RESULT_INVALID_ARG;
     }},
};
}  // namespace

Frame::Frame() : face{&frame_vtbl, this}, loop_face{&loop_vtbl, this} {}

void Frame::pump() {
    // Copies: a handler may unregister itself (or another) while it runs.
    const auto ts = timers;
    for (const Timer& t : ts) {
        struct V {
            v3_funknown u;
            v3_timer_handler t;
        };
        vtbl_of<V>(t.handler).t.on_timer(t.handler);
        ++timer_calls;
    }
#if !defined(_WIN32)
    const auto fs = fds;
    for (const Fd& f : fs) {
        pollfd p{f.fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            struct V {
                v3_funknown u;
                v3_event_handler h;
            };
            vtbl_of<V>(f.handler).h.on_fd_is_set(f.handler, f.fd);
        }
    }
#endif
}

std::unique_ptr<Instance> Instance::create(const Factory& f, int32_t index, Handler* handler, std::string& error) {
    v3_class_info info{};
    if (!f.f1 || f.vtbl().f1.get_class_info(f.f1, index, &info) != V3_OK) {
        error = "no class at this index";
        return nullptr;
    }
    auto in = std::make_unique<Instance>();
    void* obj = nullptr;
    if (f.vtbl().f1.create_instance(f.f1, info.class_id, v3_component_iid, &obj) != V3_OK || !obj) {
        error = "createInstance failed";
        return nullptr;
    }
    in->component = static_cast<v3_component**>(obj);
    if (in->comp().base.initialize(in->component, nullptr) != V3_OK) {
        error = "initialize failed";
        return nullptr;
    }
    if (query(in->component, v3_audio_processor_iid, &obj) != V3_OK) {
        error = "no IAudioProcessor";
        return nullptr;
    }
    in->processor = static_cast<v3_audio_processor**>(obj);
    if (query(in->component, v3_edit_controller_iid, &obj) == V3_OK) {
        in->controller = static_cast<v3_edit_controller**>(obj);
    } else {
        // A separate controller class, as plug-ins of other makers have.
        v3_tuid cid{};
        if (in->comp().comp.get_controller_class_id(in->component, cid) != V3_OK ||
            f.vtbl().f1.create_instance(f.f1, cid, v3_edit_controller_iid, &obj) != V3_OK) {
            error = "no edit controller";
            return nullptr;
        }
        in->controller = static_cast<v3_edit_controller**>(obj);
        in->ctrl().base.initialize(in->controller, nullptr);
        // Connect the two halves so the controller hears the processor.
        void *a = nullptr, *b = nullptr;
        if (query(in->component, v3_connection_point_iid, &a) == V3_OK &&
            query(in->controller, v3_connection_point_iid, &b) == V3_OK) {
            auto* ca = static_cast<v3_connection_point**>(a);
            auto* cb = static_cast<v3_connection_point**>(b);
            vtbl_of<ConnectionVtbl>(ca).point.connect(ca, cb);
            vtbl_of<ConnectionVtbl>(cb).point.connect(cb, ca);
            release(ca);
            release(cb);
        }
        // And give the controller the component's state, as hosts do.
        MemoryStream s;
        if (in->comp().comp.get_state(in->component, s.ptr()) == V3_OK) {
            s.pos = 0;
            in->ctrl().ctrl.set_component_state(in->controller, s.ptr());
        }
    }
    if (handler) in->ctrl().ctrl.set_component_handler(in->controller, handler->ptr());
    return in;
}

Instance::~Instance() {
    if (component) {
        comp().comp.set_active(component, 0);
    }
    if (controller) {
        ctrl().ctrl.set_component_handler(controller, nullptr);
        if (static_cast<void*>(controller) != nullptr) {
            // Terminate the controller when it is its own object; a combined
            // object counts initialise calls, so terminating twice is safe.
            ctrl().base.terminate(controller);
        }
        release(controller);
    }
    if (processor) release(processor);
    if (component) {
        comp().base.terminate(component);
        release(component);
    }
}

v3_result Instance::activate(double rate, int32_t max_block, int32_t mode) {
    v3_process_setup setup{mode, V3_SAMPLE_32, max_block, rate};
    const v3_result r = proc().proc.setup_processing(processor, &setup);
    if (r != V3_OK) return r;
    return comp().comp.set_active(component, 1);
}

void Instance::deactivate() {
    proc().proc.set_processing(processor, 0);
    comp().comp.set_active(component, 0);
}

std::vector<v3_param_info> Instance::params() const {
    std::vector<v3_param_info> out;
    const int32_t n = ctrl().ctrl.get_parameter_count(controller);
    for (int32_t i = 0; i < n; ++i) {
        v3_param_info info{};
        if (ctrl().ctrl.get_parameter_info(controller, i, &info) == V3_OK) out.push_back(info);
    }
    return out;
}

std::vector<uint8_t> Instance::save(bool* ok) const {
    MemoryStream s;
    const bool good = comp().comp.get_state(component, s.ptr()) == V3_OK;
    if (ok) *ok = good;
    return s.data;
}

bool Instance::load(const std::vector<uint8_t>& blob) const {
    MemoryStream s;
    s.data = blob;
    if (comp().comp.set_state(component, s.ptr()) != V3_OK) return false;
    s.pos = 0;
    return ctrl().ctrl.set_component_state(controller, s.ptr()) == V3_OK;
}

void Instance::make_audio(Audio& a, int32_t frames) const {
    for (int dir : {V3_INPUT, V3_OUTPUT}) {
        auto& bufs = dir == V3_INPUT ? a.in : a.out;
        auto& ptrs = dir == V3_INPUT ? a.in_ptrs : a.out_ptrs;
        auto& vb = dir == V3_INPUT ? a.in_bufs : a.out_bufs;
        const int32_t n = comp().comp.get_bus_count(component, V3_AUDIO, dir);
        bufs.assign(n, {});
        ptrs.assign(n, {});
        vb.assign(n, v3_audio_bus_buffers{});
        for (int32_t b = 0; b < n; ++b) {
            v3_bus_info info{};
            comp().comp.get_bus_info(component, V3_AUDIO, dir, b, &info);
            bufs[b].assign(info.channel_count, std::vector<float>(std::max(frames, 1), 0.0f));
            for (auto& ch : bufs[b]) ptrs[b].push_back(ch.data());
            vb[b].num_channels = info.channel_count;
            vb[b].channel_buffers_32 = ptrs[b].data();
        }
    }
}

v3_result Instance::process(Audio& a, int32_t frames, ParamChanges* changes, int32_t mode) {
    v3_process_data d{};
    d.process_mode = mode;
    d.symbolic_sample_size = V3_SAMPLE_32;
    d.nframes = frames;
    d.num_input_buses = static_cast<int32_t>(a.in_bufs.size());
    d.num_output_buses = static_cast<int32_t>(a.out_bufs.size());
    d.inputs = a.in_bufs.empty() ? nullptr : a.in_bufs.data();
    d.outputs = a.out_bufs.empty() ? nullptr : a.out_bufs.data();
    d.input_params = changes ? changes->ptr() : nullptr;
    output_changes.clear();
    d.output_params = output_changes.ptr();
    return proc().proc.process(processor, &d);
}

std::string text_of(const int16_t* s, size_t max) { return utf16_to_utf8(s, max); }

}  // namespace solka::vst3::test
