#define SOLKA_STEPS_TABLE tube_steps_baseline
#define SOLKA_STEPS_LEVEL 1
#include "compressor/fast/steps_table.h"

namespace solka {

namespace {

bool runs_x86_64_v3() {
#if defined(__x86_64__) && defined(__GNUC__)
    // Every feature x86-64-v3 names, with the operating system saving the
    // wide registers (the compiler's library checks that too).
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v3") != 0;
#else
    return false;
#endif
}

}  // namespace

const TubeSteps* tube_steps_at_level(int level) {
    if (level == 1) return &tube_steps_baseline();
#if defined(SOLKA_STEPS_V3)
    if (level == 3 && runs_x86_64_v3()) return &tube_steps_x86_64_v3();
#endif
    return nullptr;
}

const TubeSteps& tube_steps() {
    static const TubeSteps* const best = [] {
        const TubeSteps* v3 = tube_steps_at_level(3);
        return v3 != nullptr ? v3 : &tube_steps_baseline();
    }();
    return *best;
}

}  // namespace solka
