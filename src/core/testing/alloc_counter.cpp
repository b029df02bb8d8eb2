// The counters and the replaced operators live in this one object file: a
// static library member is linked only when something refers to it, so any
// test that calls a counting function also gets these operators, and the
// counter it reads is the one in use. Kept apart from the code under test so
// the operators are never inlined into it.
#include "core/testing/alloc_counter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <pthread.h>
#endif

// GCC sees malloc behind new and free behind delete and would warn about the pairing.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

constinit std::atomic<uint64_t> all_allocations{0};
constinit std::array<std::atomic<uint64_t>, solka::test::max_thread_tag + 1> tagged{};
constinit thread_local int current_tag = 0;

// The name rule: written only while no thread reads it in a test's setup, but
// kept atomic so a late change is still well defined.
constinit std::atomic<int> named_tag{0};
constinit std::array<std::atomic<char>, 16> tag_name{};

constinit std::atomic<solka::test::DeleteObserver> delete_observer{nullptr};

void check_tag(int tag) {
    if (tag < 0 || tag > solka::test::max_thread_tag) std::abort();
}

#if defined(__linux__)
bool name_matches() {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return false;
    for (std::size_t i = 0; i < tag_name.size(); ++i) {
        const char c = tag_name[i].load(std::memory_order_relaxed);
        if (c != name[i]) return false;
        if (c == '\0') return true;
    }
    return false;
}
#endif

void note_allocation() {
    all_allocations.fetch_add(1, std::memory_order_relaxed);
#if defined(__linux__)
    // The name is set just after a thread starts, so a "no" is not cached.
    if (current_tag == 0) {
        const int t = named_tag.load(std::memory_order_acquire);
        if (t != 0 && name_matches()) current_tag = t;
    }
#endif
    tagged[static_cast<std::size_t>(current_tag)].fetch_add(1, std::memory_order_relaxed);
}

void note_delete(void* p) noexcept {
    if (const auto observer = delete_observer.load(std::memory_order_acquire)) observer(p);
}

void* allocate(std::size_t size) noexcept {
    note_allocation();
    return std::malloc(size ? size : 1);
}

void* allocate_aligned(std::size_t size, std::align_val_t align) noexcept {
    note_allocation();
    const std::size_t a = static_cast<std::size_t>(align);
    const std::size_t rounded = (size + a - 1) / a * a;  // aligned_alloc wants a multiple
#if defined(_WIN32)
    return _aligned_malloc(rounded ? rounded : a, a);   // msvcrt has no aligned_alloc
#else
    return std::aligned_alloc(a, rounded ? rounded : a);
#endif
}

void* or_throw(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept {
    note_delete(p);
    std::free(p);
}

#if defined(_WIN32)
// _aligned_malloc memory must go back through _aligned_free.
void release_aligned(void* p) noexcept {
    note_delete(p);
    _aligned_free(p);
}
#else
void release_aligned(void* p) noexcept { release(p); }
#endif

}  // namespace

namespace solka::test {

uint64_t allocation_count() { return all_allocations.load(std::memory_order_relaxed); }

int set_thread_tag(int tag) {
    check_tag(tag);
    const int previous = current_tag;
    current_tag = tag;
    return previous;
}

int thread_tag() { return current_tag; }

uint64_t tagged_allocation_count(int tag) {
    check_tag(tag);
    return tagged[static_cast<std::size_t>(tag)].load(std::memory_order_relaxed);
}

void reset_tagged_allocation_count(int tag) {
    check_tag(tag);
    tagged[static_cast<std::size_t>(tag)].store(0, std::memory_order_relaxed);
}

void tag_threads_named(const char* name, int tag) {
    check_tag(tag);
    named_tag.store(0, std::memory_order_release);
    if (name == nullptr || tag == 0) return;
    const std::size_t n = std::min<std::size_t>(std::strlen(name), tag_name.size() - 1);
    for (std::size_t i = 0; i < tag_name.size(); ++i)
        tag_name[i].store(i < n ? name[i] : '\0', std::memory_order_relaxed);
    named_tag.store(tag, std::memory_order_release);
}

void set_delete_observer(DeleteObserver observer) { delete_observer.store(observer, std::memory_order_release); }

}  // namespace solka::test

void* operator new(std::size_t size) { return or_throw(allocate(size)); }
void* operator new[](std::size_t size) { return or_throw(allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return or_throw(allocate_aligned(size, align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return or_throw(allocate_aligned(size, align)); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, align);
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release_aligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release_aligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release_aligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release_aligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release_aligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release_aligned(p); }

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOLKA_ALLOC_COUNTER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(SOLKA_ALLOC_COUNTER_ASAN)
// The replaced operator new hands out malloc memory; objects that the runtime
// libraries allocate with the sanitizer's own operator new then reach our
// delete. Both end in the same heap, so the pairing check only misleads here.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif
