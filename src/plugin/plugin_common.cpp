/*
 * Helpers shared by the plug-in's host-facing calls. One stops the program when a call arrives on
 * the wrong thread, in builds with SOLKA_CHECK_THREADS on. One writes the host's parameter events
 * into the plug-in's parameters, and one copies text into a host buffer of fixed size.
 */
#include "plugin/plugin_instance.h"

#include <algorithm>
#include <cstring>

namespace solka::clap_layer {

void expect_thread([[maybe_unused]] const SolkaPlugin* self, [[maybe_unused]] Thread want,
                   [[maybe_unused]] const char* call) {
#if SOLKA_CHECK_THREADS
    const clap_host_thread_check_t* tc = self->thread_check;
    if (!tc) return;
    const bool ok = want == Thread::main ? tc->is_main_thread(self->host) : tc->is_audio_thread(self->host);
    if (!ok) {
        std::fprintf(stderr, "SOLKA: %s called off the %s thread\n", call, want == Thread::main ? "main" : "audio");
        std::abort();
    }
#endif
}

void apply_param_events(SolkaPlugin& self, const clap_input_events_t* in) {
    if (!in || !in->size || !in->get) return;
    const uint32_t n = in->size(in);
    for (uint32_t i = 0; i < n; ++i) {
        const clap_event_header_t* h = in->get(in, i);
        // The size test has to come before the cast below, which reads the larger parameter
        // struct.
        if (!h || h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE ||
            h->size < sizeof(clap_event_param_value_t))
            continue;
        const auto* e = reinterpret_cast<const clap_event_param_value_t*>(h);
        if (const auto index = param_index_from_param_id(e->param_id)) self.params->set(*index, e->value);
    }
}

bool copy_text(const std::string& text, char* out, uint32_t size) {
    if (!out || size == 0) return false;
    size_t n = std::min<size_t>(text.size(), size - 1);
    // text[n] is the first byte left out; while it continues a UTF-8 character, the cut moves
    // back. With size 3, "aé" (61 C3 A9) starts at n = 2, steps back to 1 and gives "a".
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return true;
}

}  // namespace solka::clap_layer
