// The compiled steps built for x86-64-v4 (this file alone is compiled with
// -march=x86-64-v4; tube_steps chooses it only on processors that run it).
#define SOLKA_FEATURE_LEVEL_NS level_x86_64_v4
#define SOLKA_STEPS_TABLE tube_steps_x86_64_v4
#define SOLKA_STEPS_LEVEL 4
#include "compressor/fast/steps_table.h"
