#pragma once
// Sleeping on a 32-bit word until another thread changes it and wakes us: the
// parking of the channel worker and the idle background executor.
//
// std::atomic's wait/notify is a futex on Linux, but libstdc++ elsewhere falls
// back to a condition variable whose notify can slip in between the waiter's
// last check and its sleep (a lost wake, and a join that never returns). On
// Windows the word therefore sleeps in WaitOnAddress, which has no such gap.

#include <atomic>
#include <cstdint>

namespace solka {

// Sleeps while word == seen; may return early (callers re-check). Never allocates.
void wait_while_equal(const std::atomic<uint32_t>& word, uint32_t seen);
// Wakes one or all threads sleeping on word (change it first). A system call
// when a thread sleeps, no lock either way. Never allocates.
void wake_one(std::atomic<uint32_t>& word);
void wake_all(std::atomic<uint32_t>& word);

}  // namespace solka
