#pragma once
// pugl from Debian's dpf-source, seen from C++: its headers declare plain C
// functions without an extern "C" block of their own.

extern "C" {
#include "pugl/pugl.h"
}
