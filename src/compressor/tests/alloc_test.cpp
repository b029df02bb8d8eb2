// Proves that the per-sample path never allocates: the global operator new is
// replaced by a counting one for this executable.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "compressor/opto_compressor.h"
#include "test_signals.h"

namespace {
std::atomic<long> g_allocations{0};
}

// GCC sees malloc behind new and free behind delete and would warn about the pairing.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace solka {
namespace {

TEST(CompressorAllocation, ProcessSettingsAndResetNeverAllocate) {
    const auto music = test::music_like(48000.0, 0.5, 8.0);
    const CompressorSettings a = compressor_settings_from_knobs(2, 6.5, 5, 3, 0, true);
    const CompressorSettings b = compressor_settings_from_knobs(7, 2, 8, 9, 5, false);
    OptoCompressor comp(48000.0, a);
    const long before = g_allocations.load();
    double sum = 0.0;
    for (size_t i = 0; i < music.size(); ++i) {
        if (i == 6000) comp.set_settings(b);  // a knob move: one refactorisation
        if (i == 12000) comp.set_gain_pot(3000.0);
        if (i == 18000) comp.reset();
        const double u = music[i] * (i % 4000 < 50 ? 12.0 : 1.0);  // some hard hits for sub-steps
        sum += comp.process(u, comp.side_drive(u, SideDriveMode::feedback));
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_TRUE(std::isfinite(sum));
}

}  // namespace
}  // namespace solka
