#pragma once
// The right channel's worker thread: while the audio thread runs the left
// channel of a block, the worker runs the right one, so a stereo instance
// spreads over two cores.
//
// Hand-over protocol (one job at a time, one posting thread at a time):
//   job state 0 idle -> 1 posted (audio thread) -> 2 running (worker, by CAS)
//   -> 3 done (worker) -> 0 idle (audio thread, after reading the result).
// The audio thread takes a posted job back by CAS 1 -> 0 when the worker has
// not started it, so it never waits for a sleeping worker.
//
// Idle time is bounded by the clock, not by a count of pause instructions
// (whose length differs tenfold between processors). Each job carries its
// block period P. After a job the worker spins a short tail (blocks that come
// back to back), then sleeps with a timeout that ends a lead time before the
// next block is due (post time + P), spins across the expected arrival, and
// parks without a timeout only when no job came by then. So a host calling
// once per period finds the worker spinning, and a host that stops pays
// nothing. Waking is a flag read while the worker spins and an
// operating-system wake only while it sleeps.
//
// The thread is a pthread on Linux (std::thread cannot be given a stack size)
// and comes from _beginthreadex on Windows, for the same reason.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace solka {

struct ChannelWorker {
    static constexpr std::size_t STACK_BYTES = std::size_t{4} << 20;
    // Spin budgets, as shares of the posted block's period P (nanoseconds).
    // Tail after a job: back-to-back blocks follow within the audio thread's
    // finishing work, a few per cent of P. Lead before the expected arrival:
    // covers the timed sleep's overshoot (timer slack, waking a core from a
    // sleep state). Window after it: a host callback that comes late.
    struct Share {
        uint64_t divisor, min_ns, max_ns;   // P / divisor, clamped
        constexpr uint64_t of(uint64_t period_ns) const {
            const uint64_t v = period_ns / divisor;
            return v < min_ns ? min_ns : (v > max_ns ? max_ns : v);
        }
    };
    static constexpr Share TAIL{50, 5000, 100000};
    static constexpr Share LEAD{8, 100000, 500000};
    static constexpr Share WINDOW{8, 50000, 1000000};
    // Periods the worker keeps waking for after the last post before it
    // parks for good (a host that stopped costs nothing after that).
    static constexpr int MAX_MISSED_PERIODS = 2;
    // Before the first job and after a wake with no period known.
    static constexpr uint64_t IDLE_SPIN_NS = 20000;
    // How often the spinning worker reads the clock, and the time of job
    // state reads between two of its pause instructions (see calibrate()).
    static constexpr uint64_t CHECK_EVERY_NS = 1000;
    static constexpr uint64_t SPACING_NS = 200;
    // The control part of MXCSR: exception masks, rounding mode, FTZ, DAZ.
    static constexpr uint32_t CONTROL_MASK = 0xffc0;
    static constexpr const char* THREAD_NAME = "solka-worker";

    enum JobState : uint32_t { idle = 0, posted = 1, running = 2, done = 3 };

    // Starts the worker thread (named, 4 MiB stack). nullptr when the thread
    // cannot be started; the caller then runs both channels itself. Allocates.
    static std::unique_ptr<ChannelWorker> start();
    // Same with another stack size (tests use an impossible one). Allocates.
    static std::unique_ptr<ChannelWorker> start_with_stack(std::size_t stack_bytes);

    // Sets the stop flag, wakes the worker and joins it. Every run_pair has
    // taken its job back or waited for it, so no job is left posted here
    // (checked in debug builds). Frees; never call it on the audio thread.
    ~ChannelWorker();

    ChannelWorker(const ChannelWorker&) = delete;
    ChannelWorker& operator=(const ChannelWorker&) = delete;

    // Measures how many job state reads take SPACING_NS here, the spacing of
    // the spin's pause instructions. Call at activation, never concurrently
    // with run_pair. Never allocates.
    void calibrate();

    // Runs right() on the worker while left() runs on the calling thread;
    // right() runs on the calling thread instead when the worker has not
    // started it by the time left() returns. The worker runs with the caller's
    // floating-point control bits and x87 control word. Both callables are
    // run by reference and must return void (results go through their
    // captures); they must not throw. period_ns: the time until the next
    // block is due (the block's length in time); 0 = unknown, the worker then
    // parks after a short spin.
    // Returns when both have run. Never allocates.
    template <class L, class R>
    void run_pair(L&& left, R&& right, uint64_t period_ns = 0) {
        using Right = std::remove_reference_t<R>;
        post(&invoke<Right>, const_cast<void*>(static_cast<const void*>(&right)), period_ns);
        left();
        if (take_back()) {
            right();
            return;
        }
        wait_done();
    }

    // Read-outs for tests and benchmarks; never allocate.
    uint32_t job_state() const { return state_.load(std::memory_order_acquire); }
    // Parked: asleep with no timeout (a timed sleep before an expected job
    // does not count).
    bool is_parked() const { return parked_.load(std::memory_order_seq_cst) && !timed_sleep_.load(std::memory_order_relaxed); }
    uint64_t jobs_run_on_worker() const { return jobs_run_.load(std::memory_order_relaxed); }
    uint64_t wakes_sent() const { return wakes_sent_.load(std::memory_order_relaxed); }
    uint64_t timed_sleeps() const { return timed_sleeps_.load(std::memory_order_relaxed); }
    uint64_t parks() const { return parks_.load(std::memory_order_relaxed); }
    uint32_t reads_per_pause() const { return reads_per_pause_.load(std::memory_order_relaxed); }
    // While held, the worker does not claim posted jobs (lets a test force
    // the take-back path). Never allocates.
    void hold_for_test(bool hold) { hold_.store(hold, std::memory_order_seq_cst); }

    // The calling thread's floating-point control bits (MXCSR & 0xffc0);
    // 0 on targets without SSE. Never allocates.
    static uint32_t control_bits();
    // Loads the control bits into the calling thread's register, keeping its
    // status flags; no-op on targets without SSE. Never allocates.
    static void load_control_bits(uint32_t bits);
    // The calling thread's x87 control word (masks, precision, rounding); 0
    // off x86. It counts for the numbers too: mingw-w64's exp, pow and log
    // run on the x87 unit, and Windows starts a thread at 53-bit precision
    // where the C runtime gave the main thread 64-bit, so the same call
    // rounds differently there. Never allocates.
    static uint16_t x87_control_word();
    // Loads it into the calling thread's x87 unit (status untouched); no-op
    // off x86. Never allocates.
    static void load_x87_control_word(uint16_t word);
    // One spin-wait hint (pause on x86, yield on ARM, nothing elsewhere).
    static void cpu_pause();
    // A monotonic clock in nanoseconds (steady_clock). Never allocates.
    static uint64_t now_ns();

private:
    using Thunk = void (*)(void*);

    ChannelWorker() = default;

    template <class F>
    static void invoke(void* callable) {
        (*static_cast<F*>(callable))();
    }

    void post(Thunk fn, void* arg, uint64_t period_ns);   // stores the job, state 1, wakes the worker
    bool take_back();                  // CAS 1 -> 0; true when the job came back
    void wait_done();                  // spins until 3, then stores 0
    void loop();                       // the worker thread's body
    bool park(uint64_t timeout_ns);  // 0: no timeout; true when woken by a posted job
    void spin_until(uint64_t until_ns);  // returns early when a job is posted or stop is set
    void wake();
    bool launch(std::size_t stack_bytes);
    void join();

#if defined(_WIN32)
    static unsigned __stdcall thread_entry(void* self);
#else
    static void* thread_entry(void* self);
#endif

    // The job: written before the state becomes 1, read after the 1 -> 2 CAS.
    Thunk job_fn_ = nullptr;
    void* job_arg_ = nullptr;
    uint32_t job_control_bits_ = 0;
    uint16_t job_x87_control_ = 0;
    uint64_t job_period_ns_ = 0;
    // When the block after the last posted one is due, and its period: the
    // worker plans its sleep from them also when a job was taken back.
    std::atomic<uint64_t> next_due_ns_{0};
    std::atomic<uint64_t> period_ns_{0};

    std::atomic<uint32_t> state_{idle};
    std::atomic<bool> stop_{false};
    std::atomic<bool> parked_{false};      // written by the worker only
    std::atomic<bool> timed_sleep_{false}; // written by the worker only
    std::atomic<uint32_t> reads_per_pause_{1};
    std::atomic<uint32_t> calibration_sink_{0};
    std::atomic<uint32_t> wake_count_{0};  // the parked worker waits on this
    std::atomic<bool> hold_{false};
    std::atomic<uint64_t> jobs_run_{0};
    std::atomic<uint64_t> wakes_sent_{0};
    std::atomic<uint64_t> timed_sleeps_{0};
    std::atomic<uint64_t> parks_{0};

#if defined(_WIN32)
    void* thread_ = nullptr;   // HANDLE from _beginthreadex
#else
    pthread_t thread_{};
#endif
    bool started_ = false;
};

}  // namespace solka
