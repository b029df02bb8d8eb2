#include "engine/tests/realtime_probe.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace {

std::atomic<uint64_t> audio_count{0};
std::atomic<uint64_t> worker_count{0};
thread_local bool audio_thread_marked = false;
thread_local bool known_worker = false;

bool on_worker_thread() {
    if (known_worker) {
        return true;
    }
#if defined(__linux__)
    // The name is set just after the thread starts, so a "no" is not cached.
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "solka-worker") == 0) {
        known_worker = true;
    }
#endif
    return known_worker;
}

void note_allocation() {
    if (audio_thread_marked) {
        audio_count.fetch_add(1, std::memory_order_relaxed);
    } else if (on_worker_thread()) {
        worker_count.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

void* operator new(std::size_t n) {
    note_allocation();
    if (void* p = std::malloc(n ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

void* operator new(std::size_t n, std::align_val_t align) {
    note_allocation();
    const std::size_t a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) {
        return p;
    }
    throw std::bad_alloc();
}

#if defined(__SANITIZE_ADDRESS__)
// The replacements pair malloc with free; AddressSanitizer, which sees the
// operators' names, would report every pairing as a mismatch.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace solka::test {

uint64_t audio_allocations() { return audio_count.load(std::memory_order_relaxed); }
uint64_t worker_allocations() { return worker_count.load(std::memory_order_relaxed); }
void count_allocations_here(bool on) { audio_thread_marked = on; }

void StereoSource::fill(float* left, float* right, uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i, ++n) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(static_cast<int32_t>(seed)) * (1.0f / 2147483648.0f);
        const float t = static_cast<float>(n) / 48000.0f;
        const float tone = 0.5f * std::sin(2.0f * 3.14159265f * 220.0f * t);
        left[i] = tone + 0.1f * noise;
        right[i] = 0.7f * std::sin(2.0f * 3.14159265f * 331.0f * t) - 0.1f * noise;
    }
}

}  // namespace solka::test
