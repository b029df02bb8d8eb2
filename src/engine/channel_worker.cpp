#include "engine/channel_worker.h"

#include "engine/wake_word.h"

#include <cassert>
#include <new>

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 1)
#define SOLKA_HAS_MXCSR 1
#include <xmmintrin.h>
#else
#define SOLKA_HAS_MXCSR 0
#endif

#if defined(_WIN32)
#include <windows.h>
#include <process.h>
#endif

namespace solka {

uint32_t ChannelWorker::control_bits() {
#if SOLKA_HAS_MXCSR
    return _mm_getcsr() & CONTROL_MASK;
#else
    return 0;
#endif
}

void ChannelWorker::load_control_bits(uint32_t bits) {
#if SOLKA_HAS_MXCSR
    const uint32_t now = _mm_getcsr();
    if ((now & CONTROL_MASK) != (bits & CONTROL_MASK)) {
        // Keep this thread's own status flags (the low six bits).
        _mm_setcsr((now & ~CONTROL_MASK) | (bits & CONTROL_MASK));
    }
#else
    (void)bits;
#endif
}

void ChannelWorker::cpu_pause() {
#if SOLKA_HAS_MXCSR
    _mm_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

std::unique_ptr<ChannelWorker> ChannelWorker::start() { return start_with_stack(STACK_BYTES); }

std::unique_ptr<ChannelWorker> ChannelWorker::start_with_stack(std::size_t stack_bytes) {
    std::unique_ptr<ChannelWorker> worker(new (std::nothrow) ChannelWorker());
    if (!worker || !worker->launch(stack_bytes)) {
        return nullptr;
    }
    return worker;
}

ChannelWorker::~ChannelWorker() {
    if (!started_) {
        return;
    }
    // Every run_pair takes its job back or waits for it before returning.
    assert(state_.load(std::memory_order_acquire) == idle);
    stop_.store(true, std::memory_order_seq_cst);
    // Unconditional: the worker may be between its last check and its wait.
    wake_count_.fetch_add(1, std::memory_order_seq_cst);
    wake_all(wake_count_);
    join();
}

void ChannelWorker::post(Thunk fn, void* arg) {
    job_fn_ = fn;
    job_arg_ = arg;
    job_control_bits_ = control_bits();
    state_.store(posted, std::memory_order_seq_cst);
    wake();
}

void ChannelWorker::wake() {
    // The worker sets parked_ before its last look at the job state and clears
    // it after waking (all sequentially consistent): either it sees the job
    // or we see the flag. While it spins this is one load.
    if (parked_.load(std::memory_order_seq_cst)) {
        wake_count_.fetch_add(1, std::memory_order_seq_cst);
        wake_one(wake_count_);
        wakes_sent_.fetch_add(1, std::memory_order_relaxed);
    }
}

bool ChannelWorker::take_back() {
    uint32_t expected = posted;
    return state_.compare_exchange_strong(expected, idle, std::memory_order_acq_rel, std::memory_order_acquire);
}

void ChannelWorker::wait_done() {
    while (state_.load(std::memory_order_acquire) != done) {
        cpu_pause();
    }
    state_.store(idle, std::memory_order_release);
}

bool ChannelWorker::park() {
    parked_.store(true, std::memory_order_seq_cst);
    const uint32_t seen = wake_count_.load(std::memory_order_seq_cst);
    if (!stop_.load(std::memory_order_seq_cst) && state_.load(std::memory_order_seq_cst) != posted) {
        wait_while_equal(wake_count_, seen);
    }
    parked_.store(false, std::memory_order_seq_cst);
    return wake_count_.load(std::memory_order_seq_cst) != seen;
}

void ChannelWorker::loop() {
    uint32_t failures = 0;
    for (;;) {
        if (stop_.load(std::memory_order_acquire)) {
            return;
        }
        uint32_t expected = posted;
        if (!hold_.load(std::memory_order_relaxed) &&
            state_.compare_exchange_strong(expected, running, std::memory_order_acquire, std::memory_order_relaxed)) {
            load_control_bits(job_control_bits_);
            job_fn_(job_arg_);
            jobs_run_.fetch_add(1, std::memory_order_relaxed);
            state_.store(done, std::memory_order_release);
            failures = 0;
            continue;
        }
        // A claimed job resets the count, and so does a wake: blocks are
        // being posted again. Without the second rule a worker whose wake-up
        // is slower than the left channel would find every job taken back,
        // never claim one and park again at once for good.
        if (failures < PARK_AFTER_TRIES) {
            ++failures;
        }
        if (failures < PARK_AFTER_TRIES) {
            cpu_pause();
        } else if (park()) {
            failures = 0;
        }
    }
}

#if defined(_WIN32)

// std::thread cannot be given a stack size, so the worker is a plain Win32
// thread from _beginthreadex (which also sets up the C runtime for it).
unsigned __stdcall ChannelWorker::thread_entry(void* self) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Windows 10 1607 and later; looked up so older systems still load us.
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        auto set_description = reinterpret_cast<SetDescription>(
            reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
        if (set_description) {
            set_description(GetCurrentThread(), L"solka-worker");
        }
    }
    static_cast<ChannelWorker*>(self)->loop();
    return 0;
}

bool ChannelWorker::launch(std::size_t stack_bytes) {
    if (stack_bytes > 0xffffffffu) {
        return false;
    }
    const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), &ChannelWorker::thread_entry,
                                            this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        return false;
    }
    thread_ = reinterpret_cast<void*>(handle);
    started_ = true;
    return true;
}

void ChannelWorker::join() {
    WaitForSingleObject(static_cast<HANDLE>(thread_), INFINITE);
    CloseHandle(static_cast<HANDLE>(thread_));
    thread_ = nullptr;
    started_ = false;
}

#else

void* ChannelWorker::thread_entry(void* self) {
#if defined(__APPLE__)
    pthread_setname_np(THREAD_NAME);
#endif
    static_cast<ChannelWorker*>(self)->loop();
    return nullptr;
}

bool ChannelWorker::launch(std::size_t stack_bytes) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
              pthread_create(&thread_, &attr, &ChannelWorker::thread_entry, this) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) {
        return false;
    }
#if defined(__linux__)
    pthread_setname_np(thread_, THREAD_NAME);   // at most 15 characters
#endif
    started_ = true;
    return true;
}

void ChannelWorker::join() {
    pthread_join(thread_, nullptr);
    started_ = false;
}

#endif

}  // namespace solka
