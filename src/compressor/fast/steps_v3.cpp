// The compiled steps built for x86-64-v3 (this file alone is compiled with
// -march=x86-64-v3; tube_steps chooses it only on processors that run it).
#define SOLKA_FEATURE_LEVEL_NS level_x86_64_v3
#define SOLKA_STEPS_TABLE tube_steps_x86_64_v3
#define SOLKA_STEPS_LEVEL 3
#include "compressor/fast/steps_table.h"
