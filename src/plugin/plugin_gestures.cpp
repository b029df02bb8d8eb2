// The editor's gestures as the host's own controls send them: gesture begin,
// parameter values, gesture end, from process() or params.flush().
#include "plugin/plugin_instance.h"

namespace solka::clap_layer {

void send_gestures(SolkaPlugin& self, const clap_output_events_t* out) {
    if (!out || !out->try_push) return;
    while (const GestureEvent* g = self.gestures.peek()) {
        const clap_id id = param_infos()[g->index].param_id;
        bool pushed = false;
        if (g->kind == GestureEvent::Kind::value) {
            clap_event_param_value_t e{};
            e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
            e.param_id = id;
            e.cookie = nullptr;
            e.note_id = -1;
            e.port_index = -1;
            e.channel = -1;
            e.key = -1;
            e.value = g->plain;
            pushed = out->try_push(out, &e.header);
        } else {
            clap_event_param_gesture_t e{};
            const uint16_t type =
                g->kind == GestureEvent::Kind::begin ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END;
            e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, type, 0};
            e.param_id = id;
            pushed = out->try_push(out, &e.header);
        }
        // A host queue that is full takes the rest at the next call.
        if (!pushed) return;
        self.gestures.pop();
    }
}

}  // namespace solka::clap_layer
