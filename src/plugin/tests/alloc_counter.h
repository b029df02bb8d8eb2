#pragma once
// Counts global operator new calls made on the current thread while counting
// is on. A plug-in loaded with dlopen shares this process's operator new, so
// its allocations on the host's audio thread are seen here too.

#include <cstddef>

namespace solka::test {

// Starts or stops counting on the calling thread. Never allocates.
void set_alloc_counting(bool on);
// Allocations counted on the calling thread since the last reset. Never allocates.
std::size_t counted_allocs();
void reset_alloc_count();

// Counts for the scope's lifetime.
struct AllocCountScope {
    AllocCountScope() { set_alloc_counting(true); }
    ~AllocCountScope() { set_alloc_counting(false); }
    AllocCountScope(const AllocCountScope&) = delete;
    AllocCountScope& operator=(const AllocCountScope&) = delete;
};

}  // namespace solka::test
