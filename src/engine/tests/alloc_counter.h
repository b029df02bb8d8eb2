#pragma once
// Counts global operator new calls while armed, on every thread.

#include <atomic>
#include <cstdint>

namespace solka::test {

struct AllocCounter {
    static std::atomic<bool> armed;
    static std::atomic<uint64_t> count;
};

// Arms the counter for its lifetime; count() is the number of allocations since.
struct AllocScope {
    AllocScope() {
        AllocCounter::count.store(0);
        AllocCounter::armed.store(true);
    }
    ~AllocScope() { AllocCounter::armed.store(false); }
    uint64_t count() const { return AllocCounter::count.load(); }
};

}  // namespace solka::test
