#pragma once
// Counting replacement of the global operator new for test programs: a test
// that links solka_testing_alloc proves "no allocation" by comparing counts
// before and after the code under test. Every form of operator new and delete
// is replaced. A plug-in loaded with dlopen shares the program's operator new,
// so its allocations are counted too. Nothing here allocates.

#include <cstdint>

namespace solka::test {

// Allocations made on every thread since the program started.
uint64_t allocation_count();

// A thread carries a tag, 0 (untagged) to max_thread_tag. Allocations are also
// counted per tag, so one thread can read what a chosen other thread did.
// An out-of-range tag aborts the program (a fault of the test).
inline constexpr int max_thread_tag = 7;

// Sets the calling thread's tag; returns the tag it had.
int set_thread_tag(int tag);
int thread_tag();
// Allocations made by threads while they carried `tag` (0 counts untagged ones).
uint64_t tagged_allocation_count(int tag);
void reset_tagged_allocation_count(int tag);

// Untagged threads whose name (as set with pthread_setname_np) equals `name`
// take `tag` at their next allocation, for threads the code under test starts
// itself. One rule at a time; nullptr removes it. Linux only (elsewhere a no-op).
// The name is copied and cut to 15 characters.
void tag_threads_named(const char* name, int tag);

// Called with the pointer on every operator delete (nullptr to stop), on the
// deleting thread, before the memory is freed. Must not allocate.
using DeleteObserver = void (*)(void*) noexcept;
void set_delete_observer(DeleteObserver observer);

// Tags the calling thread for the scope's lifetime, then restores its tag.
struct ThreadTagScope {
    explicit ThreadTagScope(int tag) : previous(set_thread_tag(tag)) {}
    ~ThreadTagScope() { set_thread_tag(previous); }
    ThreadTagScope(const ThreadTagScope&) = delete;
    ThreadTagScope& operator=(const ThreadTagScope&) = delete;
    int previous;
};

}  // namespace solka::test
