#pragma once
// What a stand-in build tells its test through get_factory(PROBE_FACTORY_ID).

#include <string>

namespace solka::loader::test {

inline constexpr char PROBE_FACTORY_ID[] = "solka.probe";   // 11 characters and the zero

struct ProbeInfo {
    int level;
    int inits;
    int deinits;
    int factory_calls;
};

}  // namespace solka::loader::test
