#include "engine/channel_worker.h"

#include "engine/wake_word.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <new>

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 1)
#define SOLKA_HAS_MXCSR 1
#include <xmmintrin.h>
#else
#define SOLKA_HAS_MXCSR 0
#endif

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define SOLKA_HAS_X87 1
#else
#define SOLKA_HAS_X87 0
#endif

#if defined(_WIN32)
#include <windows.h>
#include <process.h>
#elif defined(__linux__)
#include <sys/prctl.h>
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

uint16_t ChannelWorker::x87_control_word() {
#if SOLKA_HAS_X87
    uint16_t word;
    __asm__ __volatile__("fnstcw %0" : "=m"(word));
    return word;
#else
    return 0;
#endif
}

void ChannelWorker::load_x87_control_word(uint16_t word) {
#if SOLKA_HAS_X87
    if (x87_control_word() != word) {
        __asm__ __volatile__("fldcw %0" : : "m"(word));
    }
#else
    (void)word;
#endif
}

void ChannelWorker::cpu_pause() {
#if SOLKA_HAS_MXCSR
    _mm_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

uint64_t ChannelWorker::now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void ChannelWorker::calibrate() {
    // How many reads of the job state take about SPACING_NS. The spin puts
    // that many between two pause instructions: a virtual machine's monitor
    // takes pauses in quick succession for a vCPU waiting on a lock held by a
    // preempted one and deschedules the spinning vCPU (pause-loop exiting),
    // so a tight pause loop would miss the job it waits for; spaced pauses
    // are never counted as such a loop.
    constexpr uint32_t READS = 20000;
    uint64_t best = UINT64_MAX;
    // The shortest of a few runs: a preempted run says nothing about the reads.
    for (int run = 0; run < 3; ++run) {
        uint32_t sink = 0;
        const uint64_t t0 = now_ns();
        for (uint32_t i = 0; i < READS; ++i) sink += state_.load(std::memory_order_relaxed);
        best = std::min(best, now_ns() - t0);
        calibration_sink_.store(sink, std::memory_order_relaxed);   // keeps the reads
    }
    const uint64_t per_read_ps = std::max<uint64_t>(best * 1000 / READS, 1);
    reads_per_pause_.store(static_cast<uint32_t>(std::clamp<uint64_t>(SPACING_NS * 1000 / per_read_ps, 1, 4096)),
                           std::memory_order_relaxed);
}

std::unique_ptr<ChannelWorker> ChannelWorker::start() { return start_with_stack(STACK_BYTES); }

std::unique_ptr<ChannelWorker> ChannelWorker::start_with_stack(std::size_t stack_bytes) {
    std::unique_ptr<ChannelWorker> worker(new (std::nothrow) ChannelWorker());
    if (!worker) {
        return nullptr;
    }
    worker->calibrate();
    if (!worker->launch(stack_bytes)) {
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

void ChannelWorker::post(Thunk fn, void* arg, uint64_t period_ns) {
    job_fn_ = fn;
    job_arg_ = arg;
    job_control_bits_ = control_bits();
    job_x87_control_ = x87_control_word();
    job_period_ns_ = period_ns;
    if (period_ns != 0) {
        period_ns_.store(period_ns, std::memory_order_relaxed);
        next_due_ns_.store(now_ns() + period_ns, std::memory_order_relaxed);
    }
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

bool ChannelWorker::park(uint64_t timeout_ns) {
    timed_sleep_.store(timeout_ns != 0, std::memory_order_relaxed);
    parked_.store(true, std::memory_order_seq_cst);
    const uint32_t seen = wake_count_.load(std::memory_order_seq_cst);
    if (!stop_.load(std::memory_order_seq_cst) && state_.load(std::memory_order_seq_cst) != posted) {
        if (timeout_ns != 0) {
            wait_while_equal_for(wake_count_, seen, timeout_ns);
        } else {
            wait_while_equal(wake_count_, seen);
        }
    }
    parked_.store(false, std::memory_order_seq_cst);
    timed_sleep_.store(false, std::memory_order_relaxed);
    return wake_count_.load(std::memory_order_seq_cst) != seen;
}

void ChannelWorker::spin_until(uint64_t until_ns) {
    const uint32_t reads = reads_per_pause_.load(std::memory_order_relaxed);
    const uint32_t pauses = static_cast<uint32_t>(std::max<uint64_t>(CHECK_EVERY_NS / SPACING_NS, 1));
    for (;;) {
        for (uint32_t p = 0; p < pauses; ++p) {
            for (uint32_t i = 0; i < reads; ++i) {
                if (state_.load(std::memory_order_relaxed) == posted && !hold_.load(std::memory_order_relaxed)) {
                    return;
                }
            }
            if (stop_.load(std::memory_order_relaxed)) return;
            cpu_pause();
        }
        if (now_ns() >= until_ns) return;
    }
}

void ChannelWorker::loop() {
    uint64_t spin_end = now_ns() + IDLE_SPIN_NS;
    uint64_t due_ns = 0;        // when the next job is expected; 0: not known
    uint64_t seen_due_ns = 0;   // the last due time read from the audio thread
    int missed = 0;
    for (;;) {
        if (stop_.load(std::memory_order_acquire)) {
            return;
        }
        uint32_t expected = posted;
        if (!hold_.load(std::memory_order_relaxed) &&
            state_.compare_exchange_strong(expected, running, std::memory_order_acquire, std::memory_order_relaxed)) {
            load_control_bits(job_control_bits_);
            load_x87_control_word(job_x87_control_);
            const uint64_t period_ns = job_period_ns_;
            job_fn_(job_arg_);
            jobs_run_.fetch_add(1, std::memory_order_relaxed);
            state_.store(done, std::memory_order_release);
            spin_end = now_ns() + (period_ns != 0 ? TAIL.of(period_ns)
                                                  : IDLE_SPIN_NS);
            continue;
        }
        const uint64_t now = now_ns();
        if (now < spin_end) {
            spin_until(spin_end);
            continue;
        }
        // The spin ran out. Plan for the next block: the audio thread's own
        // estimate if it posted since, else one period after the last one.
        const uint64_t period_ns = period_ns_.load(std::memory_order_relaxed);
        const uint64_t told_ns = next_due_ns_.load(std::memory_order_relaxed);
        if (told_ns != seen_due_ns) {
            seen_due_ns = told_ns;
            due_ns = told_ns;
            missed = 0;
        } else if (due_ns != 0 && missed < MAX_MISSED_PERIODS) {
            due_ns += period_ns;
            ++missed;
        } else {
            due_ns = 0;
        }
        if (due_ns == 0 || period_ns == 0) {
            // Nothing expected: park until the audio thread wakes us.
            parks_.fetch_add(1, std::memory_order_relaxed);
            spin_end = park(0) ? now_ns() + IDLE_SPIN_NS : 0;
            continue;
        }
        // Sleep until a lead time before the block is due, then spin across
        // its arrival.
        const uint64_t lead_ns = LEAD.of(period_ns);
        spin_end = due_ns + WINDOW.of(period_ns);
        if (now + lead_ns < due_ns) {
            timed_sleeps_.fetch_add(1, std::memory_order_relaxed);
            park(due_ns - lead_ns - now);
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
#if defined(__linux__)
    // The timed sleep before an expected job should end near its time, not
    // up to the default 50 us later.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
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
