// The compiled steps as this build's own flags make them: a build for a
// fixed feature level (the loader's per-level builds) runs the widest code
// its level allows.
#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512DQ__) && defined(__AVX512BW__)
#define SOLKA_STEPS_LEVEL 4
#elif defined(__AVX2__) && defined(__FMA__)
#define SOLKA_STEPS_LEVEL 3
#elif defined(__SSE4_2__) && defined(__POPCNT__)
#define SOLKA_STEPS_LEVEL 2
#else
#define SOLKA_STEPS_LEVEL 1
#endif
#define SOLKA_STEPS_TABLE tube_steps_native
#include "compressor/fast/steps_table.h"

namespace solka {

namespace {

// Whether this processor runs code built for x86-64 feature level `level`,
// with the operating system saving the wide registers (the compiler's
// library checks that too).
[[maybe_unused]] bool runs_level(int level) {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (level == 3) return __builtin_cpu_supports("x86-64-v3") != 0;
    if (level == 4) return __builtin_cpu_supports("x86-64-v4") != 0;
#endif
    (void)level;
    return false;
}

}  // namespace

const TubeSteps* tube_steps_at_level(int level) {
    if (level == tube_steps_native().level) return &tube_steps_native();
#if defined(SOLKA_STEPS_V3)
    if (level == 3 && runs_level(3)) return &tube_steps_x86_64_v3();
#endif
#if defined(SOLKA_STEPS_V4)
    if (level == 4 && runs_level(4)) return &tube_steps_x86_64_v4();
#endif
    return nullptr;
}

const TubeSteps& tube_steps() {
    static const TubeSteps* const best = [] {
        for (int level = 4; level > tube_steps_native().level; --level)
            if (const TubeSteps* s = tube_steps_at_level(level)) return s;
        return &tube_steps_native();
    }();
    return *best;
}

}  // namespace solka
