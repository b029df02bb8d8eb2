#include <gtest/gtest.h>
#include "compressor/photocell.h"
TEST(Photocell, Placeholder) { SUCCEED(); }
