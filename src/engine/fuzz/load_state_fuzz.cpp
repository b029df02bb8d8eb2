// libFuzzer target: the saved-state reader, as the plug-in reads a host's
// stream (length word, then the text), must never crash, whatever the blob
// holds or claims. A blob it refuses changes nothing; one it accepts gives
// values inside their ranges, and saving them and loading that again gives the
// same values bit for bit and the same blob.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/saved_state.h"
#include "plugin/state_io.h"

namespace {

struct Stream {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

int64_t read(const clap_istream_t* s, void* buffer, uint64_t size) {
    auto* st = static_cast<Stream*>(s->ctx);
    const uint64_t n = std::min<uint64_t>(size, st->size - st->pos);
    if (n == 0) return 0;
    std::copy_n(st->data + st->pos, n, static_cast<uint8_t*>(buffer));
    st->pos += n;
    return static_cast<int64_t>(n);
}

bool same_values(const solka::PluginParams& a, const solka::PluginParams& b) {
    for (size_t i = 0; i < solka::PARAM_COUNT; ++i)
        if (std::bit_cast<uint64_t>(a.get(i)) != std::bit_cast<uint64_t>(b.get(i))) return false;
    return a.editor_state() == b.editor_state();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace solka;
    Stream source{data, size};
    const clap_istream_t stream{&source, &read};
    const PluginParams defaults;
    PluginParams params;
    const auto blob = read_state_blob(stream);
    const bool loaded = blob && load_state(*blob, params).ok();
    // The same bytes handed over directly, with whatever their length word claims.
    PluginParams direct;
    const bool direct_loaded = load_state(std::span<const uint8_t>(data, size), direct).ok();
    if (direct_loaded != loaded && size <= 8 + MAX_STATE_TEXT_BYTES) std::abort();
    if (!loaded) {
        if (!same_values(params, defaults)) std::abort();  // a refused blob changes nothing
        return 0;
    }
    if (!same_values(params, direct)) std::abort();
    for (size_t i = 0; i < PARAM_COUNT; ++i) {
        const ParamInfo& info = param_infos()[i];
        const double v = params.get(i);
        if (!(v >= info.min && v <= info.max)) std::abort();
        if (info.kind == ParamKind::float_linear && v != static_cast<double>(static_cast<float>(v))) std::abort();
    }
    const std::vector<uint8_t> saved = save_state(params);
    PluginParams again;
    if (!load_state(saved, again).ok() || !same_values(again, params) || save_state(again) != saved) std::abort();
    return 0;
}
