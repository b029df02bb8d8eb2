#pragma once
// Sleeping on a 32-bit word until another thread changes it and wakes us: the
// parking of the channel worker and the idle background executor.
//
// On Linux the word sleeps in a private futex (std::atomic's wait has no
// timeout, and its notify skips the system call for waiters it did not
// register). On Windows it sleeps in WaitOnAddress; libstdc++'s fallback there
// is a condition variable whose notify can slip in between the waiter's last
// check and its sleep (a lost wake, and a join that never returns).

#include <atomic>
#include <cstdint>

namespace solka {

// Sleeps while word == seen; may return early (callers re-check). Never allocates.
void wait_while_equal(const std::atomic<uint32_t>& word, uint32_t seen);
// Same, for at most timeout_ns nanoseconds (Windows: whole milliseconds,
// rounded down, so a wait shorter than 1 ms returns at once). Never allocates.
void wait_while_equal_for(const std::atomic<uint32_t>& word, uint32_t seen, uint64_t timeout_ns);
// Wakes one or all threads sleeping on word (change it first). A system call
// when a thread sleeps, no lock either way. Never allocates.
void wake_one(std::atomic<uint32_t>& word);
void wake_all(std::atomic<uint32_t>& word);

}  // namespace solka
