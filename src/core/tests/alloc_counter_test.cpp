// The counting operator new must be the one in use, see every form of
// allocation, and keep the threads' tags apart.

#include "core/testing/alloc_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace solka::test {
namespace {

// A store the optimiser cannot drop, so a new/delete pair is not elided
// (atomic: several threads store to it).
std::atomic<void*> sink{nullptr};
void keep(void* p) { sink.store(p, std::memory_order_relaxed); }

TEST(AllocCounter, CountsEveryFormOfOperatorNew) {
    // Alignment 64 exceeds the default new alignment on common platforms, so plain new expressions
    // on this type select the align_val_t overloads.
    struct alignas(64) Wide {
        char c[64];
    };
    struct Case {
        const char* name;
        void (*run)();
    };
    const Case cases[] = {
        {"new int", [] { int* p = new int(1); keep(p); delete p; }},
        {"new int[]", [] { int* p = new int[3]; keep(p); delete[] p; }},
        {"nothrow", [] { int* p = new (std::nothrow) int(2); keep(p); delete p; }},
        {"nothrow[]", [] { int* p = new (std::nothrow) int[3]; keep(p); delete[] p; }},
        {"aligned", [] { Wide* p = new Wide; keep(p); delete p; }},
        {"aligned[]", [] { Wide* p = new Wide[3]; keep(p); delete[] p; }},
        {"aligned nothrow", [] { Wide* p = new (std::nothrow) Wide; keep(p); delete p; }},
        {"operator new", [] { void* p = ::operator new(10); keep(p); ::operator delete(p, 10); }},
        {"aligned operator new", [] {
             // 100 bytes at alignment 256 become (100 + 255) / 256 * 256 = 256 bytes.
             void* p = ::operator new(100, std::align_val_t{256});  // size rounded up for aligned_alloc
             keep(p);
             EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);
             ::operator delete(p, std::align_val_t{256});
         }},
    };
    for (const Case& c : cases) {
        // The counter is program-wide and never reset, so each case is judged by the difference;
        // deletes do not add to it.
        const uint64_t before = allocation_count();
        c.run();
        EXPECT_EQ(allocation_count() - before, 1u) << c.name;
    }
}

TEST(AllocCounter, TagsCountTheChosenThreadSeenFromAnother) {
    reset_tagged_allocation_count(3);
    // Tag 0 is not reset, so it needs a baseline of its own.
    const uint64_t untagged_before = tagged_allocation_count(0);
    std::thread worker([] {
        // The tag is thread-local: the main thread stays untagged while the worker's five
        // allocations go to 3.
        ThreadTagScope tag(3);
        EXPECT_EQ(thread_tag(), 3);
        for (int i = 0; i < 5; ++i) {
            int* p = new int(i);
            keep(p);
            delete p;
        }
    });
    // The counters use relaxed ordering; joining first makes the worker's increments visible to
    // the reads below.
    worker.join();
    EXPECT_EQ(tagged_allocation_count(3), 5u);
    int* here = new int(9);  // untagged: not counted under 3
    keep(here);
    delete here;
    EXPECT_EQ(tagged_allocation_count(3), 5u);
    // Only a lower bound, because starting the thread may also allocate under tag 0.
    EXPECT_GT(tagged_allocation_count(0), untagged_before);
    reset_tagged_allocation_count(3);
    EXPECT_EQ(tagged_allocation_count(3), 0u);

    // The scope restores the tag the thread had.
    set_thread_tag(2);
    {
        ThreadTagScope inner(5);
        EXPECT_EQ(thread_tag(), 5);
    }
    EXPECT_EQ(thread_tag(), 2);
    // Back to untagged, since name rules apply only to threads whose tag is 0.
    set_thread_tag(0);
}

#if defined(__linux__)
TEST(AllocCounter, NamedThreadsTakeTheirTag) {
    reset_tagged_allocation_count(4);
    tag_threads_named("counted-one", 4);
    auto body = [](const char* name) {
        // The name must be set before the first new, where the allocator compares it and, on a
        // match, keeps the tag for that thread.
        pthread_setname_np(pthread_self(), name);
        for (int i = 0; i < 3; ++i) {
            int* p = new int(i);
            keep(p);
            delete p;
        }
    };
    std::thread a(body, "counted-one");
    std::thread b(body, "someone-else");
    a.join();
    b.join();
    tag_threads_named(nullptr, 0);
    // Six allocations ran in the two bodies, but only the three from the matching name count.
    EXPECT_EQ(tagged_allocation_count(4), 3u);
}
#endif

// The observer is a plain function pointer, so its lambda cannot capture and reports through this
// variable.
std::atomic<void*> observed{nullptr};

TEST(AllocCounter, DeleteObserverSeesThePointer) {
    set_delete_observer([](void* p) noexcept {
        if (p != nullptr) observed.store(p, std::memory_order_relaxed);
    });
    int* p = new int(4);
    void* const address = p;
    keep(p);
    delete p;
    // Stop observing before the check, or a later delete on any thread could overwrite the
    // recorded pointer.
    set_delete_observer(nullptr);
    EXPECT_EQ(observed.load(), address);
}

}  // namespace
}  // namespace solka::test
