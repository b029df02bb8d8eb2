// A stand-in engine build for the loader's tests: a CLAP entry that counts
// the calls it gets and says which level it was built as.
#include <cstdint>

#include "clap/entry.h"
#include "probe_info.h"

namespace {

solka::loader::test::ProbeInfo info{PROBE_LEVEL, 0, 0, 0};

bool CLAP_ABI init(const char* path) {
    ++info.inits;
    return path != nullptr;
}
void CLAP_ABI deinit() { ++info.deinits; }
const void* CLAP_ABI get_factory(const char* id) {
    ++info.factory_calls;
    return id && std::char_traits<char>::compare(id, solka::loader::test::PROBE_FACTORY_ID, 12) == 0 ? &info : nullptr;
}

}  // namespace

#if defined(PROBE_NO_ENTRY)
extern "C" CLAP_EXPORT const clap_plugin_entry_t not_the_entry = {CLAP_VERSION_INIT, init, deinit, get_factory};
#else
extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {CLAP_VERSION_INIT, init, deinit, get_factory};
#endif
