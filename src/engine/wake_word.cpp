/*
 * Puts a thread to sleep on a 32-bit word and wakes it, through the system's own address wait on
 * Windows and Linux and through std::atomic elsewhere. A waiter passes the value it last saw, and
 * the sleep begins only if the word still holds it. Nothing reports why a wait ended, so callers
 * look at the word again.
 */
#include "engine/wake_word.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace solka {

// The system calls get the atomic's address and read it as a plain 32-bit integer.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the word is slept on by address");

#if defined(_WIN32)

void wait_while_equal(const std::atomic<uint32_t>& word, uint32_t seen) {
    WaitOnAddress(const_cast<std::atomic<uint32_t>*>(&word), &seen, sizeof seen, INFINITE);
}
void wait_while_equal_for(const std::atomic<uint32_t>& word, uint32_t seen, uint64_t timeout_ns) {
    // 1,999,999 ns becomes 1 ms and 999,999 ns becomes 0.
    const uint64_t ms = timeout_ns / 1000000u;
    if (ms == 0) return;
    // 0xffffffff means INFINITE, so the cap one below it keeps a huge timeout finite.
    WaitOnAddress(const_cast<std::atomic<uint32_t>*>(&word), &seen, sizeof seen,
                  static_cast<DWORD>(ms < 0xfffffffeu ? ms : 0xfffffffeu));
}
void wake_one(std::atomic<uint32_t>& word) { WakeByAddressSingle(&word); }
void wake_all(std::atomic<uint32_t>& word) { WakeByAddressAll(&word); }

#elif defined(__linux__)

namespace {
// The futex reads the word itself and sleeps only while it still equals seen,
// so a change between the caller's check and the sleep is never lost.
void futex_wait(const std::atomic<uint32_t>& word, uint32_t seen, const timespec* timeout) {
    // The result is dropped: a wake, a signal, a timeout and a changed word all look alike to the
    // caller.
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
}  // namespace

void wait_while_equal(const std::atomic<uint32_t>& word, uint32_t seen) { futex_wait(word, seen, nullptr); }
void wait_while_equal_for(const std::atomic<uint32_t>& word, uint32_t seen, uint64_t timeout_ns) {
    if (timeout_ns == 0) return;
    timespec t;
    // 2,500,000,000 ns splits into 2 s and 500,000,000 ns; the kernel refuses a tv_nsec of a full
    // second or more.
    t.tv_sec = static_cast<time_t>(timeout_ns / 1000000000u);
    t.tv_nsec = static_cast<long>(timeout_ns % 1000000000u);
    futex_wait(word, seen, &t);
}
void wake_one(std::atomic<uint32_t>& word) { futex_wake(word, 1); }
void wake_all(std::atomic<uint32_t>& word) { futex_wake(word, INT_MAX); }

#else

void wait_while_equal(const std::atomic<uint32_t>& word, uint32_t seen) { word.wait(seen, std::memory_order_seq_cst); }
// No timed wait in the standard: returns at once, the caller spins or parks.
void wait_while_equal_for(const std::atomic<uint32_t>&, uint32_t, uint64_t) {}
void wake_one(std::atomic<uint32_t>& word) { word.notify_one(); }
void wake_all(std::atomic<uint32_t>& word) { word.notify_all(); }

#endif

}  // namespace solka
