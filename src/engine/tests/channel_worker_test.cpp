// ChannelWorker: the hand-over of the right channel's block to the worker.

#include "engine/channel_worker.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define SOLKA_TEST_MXCSR 1
#else
#define SOLKA_TEST_MXCSR 0
#endif

namespace solka {
namespace {

using Clock = std::chrono::steady_clock;

// Spins until pred() holds; true when it held. The limit only ends a test whose
// behaviour never comes: a loaded machine may not run a thread for seconds.
template <class P>
bool eventually(P&& pred) {
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (!pred()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A cascade of recursive sections with a subnormal-prone tail: the result
// depends on the order of operations and on flush-to-zero, so any difference
// shows. Heavy enough per block that a spinning worker claims the job.
struct Channel {
    static constexpr int SECTIONS = 8;
    std::array<float, 2 * SECTIONS + 1> state{};
    void block(float* x, int n) {
        for (int i = 0; i < n; ++i) {
            float y = x[i];
            for (int k = 0; k < SECTIONS; ++k) {
                float* z = &state[2 * k];
                const float out = y * 0.3f + z[0] * 1.2f - z[1] * 0.41f;
                z[1] = z[0];
                z[0] = out;
                y = out;
            }
            state[2 * SECTIONS] = state[2 * SECTIONS] * 0.5f + y * 1e-30f;   // decays through the subnormals
            x[i] = y + state[2 * SECTIONS];
        }
    }
};

// One job the caller waits for in left(): afterwards the worker is known to be
// running and spinning, not still starting up or parked.
void warm_up(ChannelWorker& worker) {
    std::atomic<bool> right_done{false};
    worker.run_pair([&] { eventually([&] { return right_done.load(); }); }, [&] { right_done = true; });
}

std::vector<float> test_signal(int n, uint32_t seed) {
    std::vector<float> v(n);
    for (auto& s : v) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<float>(static_cast<int32_t>(seed)) * (1.0f / 2147483648.0f);
    }
    return v;
}

TEST(ChannelWorker, StartsAndStopsWithNothingPosted) {
    for (int i = 0; i < 20; ++i) {
        auto worker = ChannelWorker::start();
        ASSERT_NE(worker, nullptr);
        EXPECT_EQ(worker->job_state(), ChannelWorker::idle);
        if (i % 2 == 1) {
            int a = 0, b = 0;
            worker->run_pair([&] { a = 1; }, [&] { b = 2; });
            EXPECT_EQ(a + b, 3);
            EXPECT_EQ(worker->job_state(), ChannelWorker::idle);
        }
    }
}

TEST(ChannelWorker, StartFailsCleanlyWhenTheThreadCannotBeCreated) {
    // No system gives a thread a stack of a quarter of the address space.
    auto worker = ChannelWorker::start_with_stack(std::size_t{1} << 62);
    EXPECT_EQ(worker, nullptr);
}

TEST(ChannelWorker, PairedBlocksAreBitIdenticalToSequential) {
    constexpr int BLOCK = 256;
    constexpr int BLOCKS = 2000;
    constexpr int FORCED_EVERY = 10;
    const auto left_in = test_signal(BLOCK * BLOCKS, 1);
    const auto right_in = test_signal(BLOCK * BLOCKS, 2);
    int right_on_worker = 0;

    auto run = [&](ChannelWorker* worker) {
        Channel l, r;
        std::vector<float> out_l = left_in, out_r = right_in;
        if (worker) {
            warm_up(*worker);
        }
        const auto caller = std::this_thread::get_id();
        for (int b = 0; b < BLOCKS; ++b) {
            float* pl = out_l.data() + b * BLOCK;
            float* pr = out_r.data() + b * BLOCK;
            if (worker) {
                // Every tenth block the left side waits for the worker, so the
                // worker path is certain to be taken (and the worker stays
                // awake); the others take whichever path the timing gives.
                const bool forced = b % FORCED_EVERY == 0;
                std::atomic<bool> right_done{false};
                worker->run_pair(
                    [&] {
                        l.block(pl, BLOCK);
                        if (forced) {
                            eventually([&] { return right_done.load(); });
                        }
                    },
                    [&] {
                        r.block(pr, BLOCK);
                        right_on_worker += std::this_thread::get_id() != caller;
                        right_done = true;
                    });
            } else {
                l.block(pl, BLOCK);
                r.block(pr, BLOCK);
            }
        }
        out_l.insert(out_l.end(), out_r.begin(), out_r.end());
        return out_l;
    };

    const auto one_thread = run(nullptr);
    auto worker = ChannelWorker::start();
    ASSERT_NE(worker, nullptr);
    const auto two_threads = run(worker.get());
    ASSERT_EQ(one_thread.size(), two_threads.size());
    EXPECT_EQ(std::memcmp(one_thread.data(), two_threads.data(), one_thread.size() * sizeof(float)), 0);
    EXPECT_GE(right_on_worker, BLOCKS / FORCED_EVERY);
    EXPECT_EQ(worker->job_state(), ChannelWorker::idle);
}

TEST(ChannelWorker, UnstartedJobIsTakenBackByTheCaller) {
    auto worker = ChannelWorker::start();
    ASSERT_NE(worker, nullptr);
    worker->hold_for_test(true);
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 100; ++i) {
        std::thread::id left_on, right_on;
        worker->run_pair([&] { left_on = std::this_thread::get_id(); },
                         [&] { right_on = std::this_thread::get_id(); });
        EXPECT_EQ(left_on, caller);
        EXPECT_EQ(right_on, caller);
        EXPECT_EQ(worker->job_state(), ChannelWorker::idle);
    }
    EXPECT_EQ(worker->jobs_run_on_worker(), 0u);

    // Released, the worker takes the next job while the caller waits in left().
    worker->hold_for_test(false);
    std::atomic<bool> right_done{false};
    std::thread::id right_on;
    worker->run_pair([&] { eventually([&] { return right_done.load(); }); },
                     [&] {
                         right_on = std::this_thread::get_id();
                         right_done = true;
                     });
    EXPECT_NE(right_on, caller);
    EXPECT_EQ(worker->jobs_run_on_worker(), 1u);
}

TEST(ChannelWorker, ParksAfterIdleTriesAndWakesForTheNextJob) {
    auto worker = ChannelWorker::start();
    ASSERT_NE(worker, nullptr);
    // With no period given it parks after a short spin.
    ASSERT_TRUE(eventually([&] { return worker->is_parked(); }));

    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(eventually([&] { return worker->is_parked(); }));
        const uint64_t wakes = worker->wakes_sent();
        const uint64_t jobs = worker->jobs_run_on_worker();
        std::atomic<bool> right_done{false};
        std::thread::id right_on;
        worker->run_pair([&] { eventually([&] { return right_done.load(); }); },
                         [&] {
                             right_on = std::this_thread::get_id();
                             right_done = true;
                         });
        EXPECT_TRUE(right_done);
        EXPECT_NE(right_on, std::this_thread::get_id()) << "round " << round;
        // One operating-system wake per job while parked (none if it woke by itself).
        EXPECT_LE(worker->wakes_sent(), wakes + 1);
        EXPECT_EQ(worker->jobs_run_on_worker(), jobs + 1);
    }
}

// Blocks one period apart: between them the worker sleeps with a timeout
// (not parked for good), and once they stop it parks within a few periods, so
// a host that stops costs nothing. Either way every job runs exactly once.
TEST(ChannelWorker, PacedJobsSleepTimedAndParkOnceTheyStop) {
    auto worker = ChannelWorker::start();
    ASSERT_NE(worker, nullptr);
    constexpr auto PERIOD = std::chrono::milliseconds(2);
    const auto period_ns = static_cast<uint64_t>(std::chrono::nanoseconds(PERIOD).count());
    int rights = 0;
    for (int i = 0; i < 30; ++i) {
        worker->run_pair([] {}, [&] { ++rights; }, period_ns);
        std::this_thread::sleep_for(PERIOD);
    }
    EXPECT_EQ(rights, 30);
    EXPECT_GT(worker->timed_sleeps(), 0u);
    ASSERT_TRUE(eventually([&] { return worker->is_parked(); }));
    EXPECT_EQ(worker->job_state(), ChannelWorker::idle);
    worker->run_pair([] {}, [&] { ++rights; }, period_ns);
    EXPECT_EQ(rights, 31);
}

TEST(ChannelWorker, ParkedWorkerIsStoppedOnDestruction) {
    auto worker = ChannelWorker::start();
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(eventually([&] { return worker->is_parked(); }));
    worker.reset();   // must return: the join would hang on a parked worker never woken
    SUCCEED();
}

#if defined(__linux__)
TEST(ChannelWorker, ThreadIsNamedAndHasItsOwnStack) {
    auto worker = ChannelWorker::start();
    ASSERT_NE(worker, nullptr);
    std::atomic<bool> right_done{false};
    char name[16] = {};
    size_t stack_bytes = 0;
    worker->run_pair([&] { eventually([&] { return right_done.load(); }); },
                     [&] {
                         pthread_getname_np(pthread_self(), name, sizeof name);
                         pthread_attr_t attr;
                         if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                             pthread_attr_getstacksize(&attr, &stack_bytes);
                             pthread_attr_destroy(&attr);
                         }
                         right_done = true;
                     });
    ASSERT_TRUE(right_done);
    EXPECT_STREQ(name, "solka-worker");
    EXPECT_GE(stack_bytes, ChannelWorker::STACK_BYTES);
}
#endif

#if SOLKA_TEST_MXCSR
TEST(ChannelWorker, JobRunsWithTheCallersControlBits) {
    auto worker = ChannelWorker::start();
    ASSERT_NE(worker, nullptr);
    const uint32_t saved = _mm_getcsr();

    // Rows: flush-to-zero with denormals-are-zero; round toward zero with FTZ;
    // everything off (the default masks only).
    constexpr uint32_t FTZ = 0x8000, DAZ = 0x0040, ROUND_ZERO = 0x6000, MASKS = 0x1f80;
    const std::array<uint32_t, 3> cases = {MASKS | FTZ | DAZ, MASKS | FTZ | ROUND_ZERO, MASKS};
    for (uint32_t bits : cases) {
        _mm_setcsr((saved & ~ChannelWorker::CONTROL_MASK) | bits);
        std::atomic<bool> right_done{false};
        uint32_t seen = 0;
        std::thread::id right_on;
        volatile float tiny = 1e-38f;
        float product = 1.0f;
        worker->run_pair([&] { eventually([&] { return right_done.load(); }); },
                         [&] {
                             seen = _mm_getcsr() & ChannelWorker::CONTROL_MASK;
                             product = tiny * 0.01f;   // subnormal unless flushed
                             right_on = std::this_thread::get_id();
                             right_done = true;
                         });
        _mm_setcsr(saved);
        ASSERT_NE(right_on, std::this_thread::get_id());
        EXPECT_EQ(seen, bits);
        if (bits & FTZ) {
            EXPECT_EQ(product, 0.0f);
        } else {
            EXPECT_GT(product, 0.0f);
        }
    }
}

// The x87 precision and rounding go with the job as well: the worker's exp,
// pow and log must give what the same calls give on the calling thread
// (where the C library computes them on the x87 unit, its precision changes
// their last bit). Rows: 64-bit precision (a mingw-w64 program's main
// thread), 53-bit (a new thread on Windows), 64-bit rounding toward zero.
TEST(ChannelWorker, JobRunsWithTheCallersX87ControlWord) {
    auto worker = ChannelWorker::start();
    ASSERT_NE(worker, nullptr);
    const uint16_t saved = ChannelWorker::x87_control_word();
    volatile double arg = 4.5802468723580;
    for (uint16_t word : {uint16_t{0x37f}, uint16_t{0x27f}, uint16_t{0xf7f}}) {
        SCOPED_TRACE(testing::Message() << "x87 control word " << std::hex << word);
        ChannelWorker::load_x87_control_word(word);
        const double here[3] = {std::exp(arg), std::pow(arg, 2.7182), std::log(arg)};
        std::atomic<bool> right_done{false};
        uint16_t seen = 0;
        double there[3] = {};
        std::thread::id right_on;
        worker->run_pair([&] { eventually([&] { return right_done.load(); }); },
                         [&] {
                             seen = ChannelWorker::x87_control_word();
                             there[0] = std::exp(arg);
                             there[1] = std::pow(arg, 2.7182);
                             there[2] = std::log(arg);
                             right_on = std::this_thread::get_id();
                             right_done = true;
                         });
        ChannelWorker::load_x87_control_word(saved);
        ASSERT_NE(right_on, std::this_thread::get_id());
        EXPECT_EQ(seen, word);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(std::bit_cast<uint64_t>(there[k]), std::bit_cast<uint64_t>(here[k])) << "call " << k;
    }
}
#endif

}  // namespace
}  // namespace solka
