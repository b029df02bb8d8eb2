/*
 * Replaces the global operator new and delete so that allocations can be tallied per thread. The
 * throwing and nothrow forms of new, plain or aligned, end in one of two helpers that bump the
 * calling thread's counter while its switch is on, then ask the C allocator for memory. The
 * switch, the reading and the reset act on the calling thread alone, so they must be called on the
 * thread being measured.
 */
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
// Thread-local, so allocations made by other threads meanwhile stay out of the tally and no lock
// is needed.
thread_local bool counting = false;
thread_local std::size_t count = 0;

void* allocate(std::size_t size) {
    // Counted before the attempt, so a failed allocation is included.
    if (counting) ++count;
    // malloc(0) may return null, which would look like exhausted memory here, so one byte is
    // requested instead.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    if (counting) ++count;
    const std::size_t a = static_cast<std::size_t>(align);
    // Rounds up to a multiple of the alignment for aligned_alloc: 100 bytes at 64 give 163 / 64 *
    // 64 = 128. Size 0 stays 0, so the next line asks for one full alignment unit.
    const std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded ? rounded : a)) return p;
    throw std::bad_alloc();
}
}  // namespace

namespace solka::test {
void set_alloc_counting(bool on) { counting = on; }
std::size_t counted_allocs() { return count; }
void reset_alloc_count() { count = 0; }
}  // namespace solka::test

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // An exception leaving a noexcept function would end the process, so the helper's bad_alloc
    // becomes null.
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(size, align);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(size, align);
    } catch (...) {
        return nullptr;
    }
}

// free releases memory from both malloc and aligned_alloc, so size and alignment can be ignored
// throughout.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
