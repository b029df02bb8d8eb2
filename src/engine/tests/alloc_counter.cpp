#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace solka::test {
std::atomic<bool> AllocCounter::armed{false};
std::atomic<uint64_t> AllocCounter::count{0};
}  // namespace solka::test

namespace {
void* counted_alloc(std::size_t size) {
    if (solka::test::AllocCounter::armed.load(std::memory_order_relaxed))
        solka::test::AllocCounter::count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* counted_aligned(std::size_t size, std::align_val_t al) {
    if (solka::test::AllocCounter::armed.load(std::memory_order_relaxed))
        solka::test::AllocCounter::count.fetch_add(1, std::memory_order_relaxed);
    std::size_t a = static_cast<std::size_t>(al);
    std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded ? rounded : a)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t al) { return counted_aligned(size, al); }
void* operator new[](std::size_t size, std::align_val_t al) { return counted_aligned(size, al); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#if defined(__SANITIZE_ADDRESS__)
// The replaced operator new hands out malloc memory; objects that the runtime
// libraries allocate with the sanitizer's own operator new then reach our
// delete. Both end in the same heap, so the pairing check only misleads here.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif
