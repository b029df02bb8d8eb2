#pragma once
// Global operator new replaced by a counter in this test program.
namespace solka::testing {
long allocation_count();
}
