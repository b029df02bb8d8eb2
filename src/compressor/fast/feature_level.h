#pragma once
// The compiled circuit steps and the vector maths under them are built once
// for the baseline and once more for a wider instruction set (fast/steps.h).
// That code lives in an inline namespace named for the level it is built
// for: the same inline function built for two levels then has two names, so
// the linker can never hand a baseline caller the wider build's copy. A
// source built for another level defines this before any include.
#ifndef SOLKA_FEATURE_LEVEL_NS
#define SOLKA_FEATURE_LEVEL_NS level_base
#endif
