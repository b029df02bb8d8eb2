#pragma once
// The pieces of the VST3 binary interface every object of the layer shares:
// interface faces (a vtable pointer and the owner behind it), class
// identifiers, result codes and UTF-16 text.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "travesty/audio_processor.h"
#include "travesty/component.h"
#include "travesty/edit_controller.h"
#include "travesty/factory.h"
#include "travesty/host.h"
#include "travesty/message.h"
#include "travesty/view.h"

namespace solka::vst3 {

// Result codes. On COM platforms the error codes are HRESULTs above
// INT32_MAX as the enumeration spells them; these are the same bits as a
// v3_result without the narrowing in every return.
inline constexpr v3_result RESULT_OK = V3_OK;
inline constexpr v3_result RESULT_FALSE = V3_FALSE;
inline constexpr v3_result RESULT_INVALID_ARG = static_cast<v3_result>(V3_INVALID_ARG);
inline constexpr v3_result RESULT_NO_INTERFACE = static_cast<v3_result>(V3_NO_INTERFACE);
inline constexpr v3_result RESULT_NOT_IMPLEMENTED = static_cast<v3_result>(V3_NOT_IMPLEMENTED);
inline constexpr v3_result RESULT_INTERNAL_ERR = static_cast<v3_result>(V3_INTERNAL_ERR);
inline constexpr v3_result RESULT_NOT_INITIALIZED = static_cast<v3_result>(V3_NOT_INITIALIZED);
inline constexpr v3_result RESULT_NOMEM = static_cast<v3_result>(V3_NOMEM);

// One interface of an object as the host holds it: the first word points at
// the vtable (FUnknown first), the second at the object that owns the face.
template <class Vtbl, class Owner>
struct Face {
    const Vtbl* vtbl;
    Owner* owner;
};

template <class Vtbl, class Owner>
inline Owner* owner_of(void* self) {
    return static_cast<Face<Vtbl, Owner>*>(self)->owner;
}

// Vtables as the host sees them: FUnknown, then the interface's own functions
// (and IPluginBase where the interface derives from it).
struct FactoryVtbl {
    v3_funknown unknown;
    v3_plugin_factory f1;
    v3_plugin_factory_2 f2;
    v3_plugin_factory_3 f3;
};
struct ComponentVtbl {
    v3_funknown unknown;
    v3_plugin_base base;
    v3_component comp;
};
struct ProcessorVtbl {
    v3_funknown unknown;
    v3_audio_processor proc;
};
struct ControllerVtbl {
    v3_funknown unknown;
    v3_plugin_base base;
    v3_edit_controller ctrl;
};
struct ConnectionVtbl {
    v3_funknown unknown;
    v3_connection_point point;
};
struct ContextReqVtbl {
    v3_funknown unknown;
    v3_process_context_requirements req;
};
struct ViewVtbl {
    v3_funknown unknown;
    v3_plugin_view view;
};
struct ContentScaleVtbl {
    v3_funknown unknown;
    v3_plugin_view_content_scale scale;
};
struct TimerHandlerVtbl {
    v3_funknown unknown;
    v3_timer_handler timer;
};
struct EventHandlerVtbl {
    v3_funknown unknown;
    v3_event_handler handler;
};

// Host-side interfaces the layer calls.
struct HandlerVtbl {
    v3_funknown unknown;
    v3_component_handler h;
};
struct Handler2Vtbl {
    v3_funknown unknown;
    v3_component_handler2 h;
};
struct StreamVtbl {
    v3_funknown unknown;
    v3_bstream s;
};
struct FrameVtbl {
    v3_funknown unknown;
    v3_plugin_frame f;
};
struct RunLoopVtbl {
    v3_funknown unknown;
    v3_run_loop loop;
};
struct ParamChangesVtbl {
    v3_funknown unknown;
    v3_param_changes c;
};
struct ParamQueueVtbl {
    v3_funknown unknown;
    v3_param_value_queue q;
};

inline bool same_iid(const v3_tuid a, const v3_tuid b) { return std::memcmp(a, b, sizeof(v3_tuid)) == 0; }

// What query_interface answers once it has chosen one of its object's faces
// (null: the interface is not one of ours): the face into *obj, and a
// reference counted for the caller.
template <class Count>
inline v3_result answer_query(void* face, void** obj, Count& refs) {
    *obj = face;
    if (!face) return RESULT_NO_INTERFACE;
    ++refs;
    return V3_OK;
}

// Calls through a host-side interface pointer (T** as VST3 hands them out).
template <class Vtbl, class T>
inline const Vtbl& vtbl_of(T** obj) {
    return **reinterpret_cast<const Vtbl* const*>(obj);
}
template <class T>
inline v3_result query(T** obj, const v3_tuid iid, void** out) {
    return vtbl_of<v3_funknown>(obj).query_interface(obj, iid, out);
}
template <class T>
inline uint32_t release(T** obj) {
    return vtbl_of<v3_funknown>(obj).unref(obj);
}

// A class identifier kept in Windows GUID byte order (as a record or a .def
// file writes it) turned into this platform's TUID layout: COM platforms keep
// the GUID's memory order, the others the order of its text. Never allocates.
inline void tuid_from_guid_bytes(const uint8_t guid[16], v3_tuid out) {
#if V3_COM_COMPAT
    std::memcpy(out, guid, 16);
#else
    static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) out[i] = guid[order[i]];
#endif
}

// UTF-8 into a zero-terminated UTF-16 buffer of `size` units, cut at a whole
// character. Invalid bytes become U+FFFD. Never allocates.
void utf8_to_utf16(std::string_view in, int16_t* out, size_t size);
// A zero-terminated UTF-16 text (at most `max` units) as UTF-8; allocates.
std::string utf16_to_utf8(const int16_t* in, size_t max);
// Copies a text into a zero-terminated char buffer, cut at a whole UTF-8 character.
void copy_utf8(std::string_view in, char* out, size_t size);

}  // namespace solka::vst3
