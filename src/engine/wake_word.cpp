#include "engine/wake_word.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace solka {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the word is slept on by address");

#if defined(_WIN32)

void wait_while_equal(const std::atomic<uint32_t>& word, uint32_t seen) {
    WaitOnAddress(const_cast<std::atomic<uint32_t>*>(&word), &seen, sizeof seen, INFINITE);
}
void wake_one(std::atomic<uint32_t>& word) { WakeByAddressSingle(&word); }
void wake_all(std::atomic<uint32_t>& word) { WakeByAddressAll(&word); }

#else

void wait_while_equal(const std::atomic<uint32_t>& word, uint32_t seen) { word.wait(seen, std::memory_order_seq_cst); }
void wake_one(std::atomic<uint32_t>& word) { word.notify_one(); }
void wake_all(std::atomic<uint32_t>& word) { word.notify_all(); }

#endif

}  // namespace solka
