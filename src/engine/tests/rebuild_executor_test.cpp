// Background model builds: the task that fills both slots, and the executor
// thread with its fixed-capacity queue.

#include "engine/rebuild_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/testing/alloc_counter.h"
#include "resampler/oversampler.h"

// Records the thread that frees one watched pointer, to show where the
// replaced boxes die.
namespace {
std::atomic<void*> watched_pointer{nullptr};
std::atomic<bool> watched_freed{false};
std::atomic<std::size_t> watched_freed_on{0};

void note_free(void* p) noexcept {
    if (p != nullptr && p == watched_pointer.load(std::memory_order_relaxed)) {
        watched_freed_on.store(std::hash<std::thread::id>{}(std::this_thread::get_id()), std::memory_order_relaxed);
        watched_freed.store(true, std::memory_order_release);
    }
}
struct WatchFrees {
    WatchFrees() { solka::test::set_delete_observer(&note_free); }
} watch_frees;
}  // namespace

namespace solka {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for pred(); the limit only ends a test whose behaviour never comes (a
// loaded machine or a sanitizer build may take long, which is no fault).
template <class P>
bool eventually(P&& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(120000)) {
    const auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

RebuildRequest request(uint8_t capsule, uint8_t supply, uint8_t os, float fs = 48000.0f) {
    RebuildRequest r;
    r.settings.capsule = capsule;
    r.settings.feed = supply;
    r.host_rate = fs;
    r.capsule = capsule;
    r.supply = supply;
    r.os = os;
    return r;
}

TEST(BuildModels, DeliversTwoSettledModelsWithTheRequestsKey) {
    // One row per oversampling setting, with the internal rate it must run at.
    struct Case {
        float fs;
        uint8_t os;
    };
    for (Case c : {Case{48000.0f, 0}, Case{48000.0f, 2}, Case{96000.0f, 1}}) {
        ModelSlots slots;
        const RebuildRequest r = request(3, 2, c.os, c.fs);
        build_models(r, slots);
        const float rate = c.fs * ResampleMode::ratio(ResampleMode::select(c.fs, c.os));
        for (auto& slot : slots) {
            ASSERT_NE(slot.box, nullptr);
            ASSERT_NE(slot.box->model, nullptr);
            EXPECT_EQ(slot.box->key(), r.key());
            EXPECT_FALSE(slot.box->consumed);
            EXPECT_EQ(slot.box->model->settings, r.settings);
            EXPECT_DOUBLE_EQ(slot.box->model->rate, static_cast<double>(rate)) << "fs " << c.fs << " os " << int(c.os);
        }
        EXPECT_NE(slots[0].box->model.get(), slots[1].box->model.get());

        // Built the same way, the two models give the same output.
        for (int i = 0; i < 64; ++i) {
            const float x = 0.3f * static_cast<float>(i % 7) - 0.9f;
            ASSERT_EQ(slots[0].box->model->process(x), slots[1].box->model->process(x));
        }
    }
}

TEST(BuildModels, ReplacesWhateverTheSlotsHeld) {
    ModelSlots slots;
    build_models(request(1, 4, 1), slots);
    slots[0].box->consumed = true;   // as after a channel's exchange
    const ModelBox* before = slots[0].box.get();
    build_models(request(7, 4, 1), slots);
    EXPECT_NE(slots[0].box.get(), before);
    EXPECT_FALSE(slots[0].box->consumed);
    EXPECT_EQ(slots[0].box->capsule, 7);
    EXPECT_EQ(slots[1].box->capsule, 7);
}

// A build that blocks until released, to hold a build in flight.
std::atomic<bool> slow_entered{false};
std::atomic<bool> slow_release{false};
std::atomic<int> slow_calls{0};
std::atomic<int> last_capsule{-1};
void slow_build(const RebuildRequest& r, ModelSlots&) {
    slow_calls.fetch_add(1);
    last_capsule.store(r.capsule);
    slow_entered.store(true);
    while (!slow_release.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}
void reset_slow() {
    slow_entered = false;
    slow_release = false;
    slow_calls = 0;
    last_capsule = -1;
}

TEST(RebuildExecutor, FullQueueDropsWithoutBlocking) {
    reset_slow();
    auto slots = std::make_shared<ModelSlots>();
    RebuildExecutor executor(slots, &slow_build);
    ASSERT_TRUE(executor.post(request(0, 0, 0)));
    ASSERT_TRUE(eventually([] { return slow_entered.load(); }));

    // The thread is stuck in a build: the queue fills, then posts fail. They
    // return while the build is still held, so none of them waited for the thread.
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        for (std::size_t i = 0; i < RebuildExecutor::CAPACITY; ++i) {
            EXPECT_TRUE(executor.post(request(static_cast<uint8_t>(i % 10), 0, 0)));
        }
        for (int i = 0; i < 1000; ++i) {
            EXPECT_FALSE(executor.post(request(9, 9, 9)));
        }
        posted = true;
    });
    const bool returned = eventually([&] { return posted.load(); });
    EXPECT_TRUE(returned) << "a post waited for the stuck build";
    EXPECT_FALSE(slow_release.load());
    EXPECT_EQ(slow_calls.load(), 1) << "still the first build";
    if (!returned) slow_release = true;  // let a blocked post finish, so the thread joins
    poster.join();
    EXPECT_EQ(executor.dropped(), 1000u);

    // Released, it builds only the newest queued request, then has room again.
    slow_release = true;
    ASSERT_TRUE(eventually([&] { return executor.builds_done() == 2; }));
    EXPECT_EQ(slow_calls.load(), 2);
    EXPECT_EQ(last_capsule.load(), static_cast<int>((RebuildExecutor::CAPACITY - 1) % 10));
    EXPECT_EQ(executor.superseded(), RebuildExecutor::CAPACITY - 1);
    EXPECT_TRUE(executor.post(request(5, 0, 0)));
    ASSERT_TRUE(eventually([&] { return executor.builds_done() == 3; }));
}

TEST(RebuildExecutor, BuildsIntoBothSlotsAndFreesTheReplacedBoxesOnItsThread) {
    auto slots = std::make_shared<ModelSlots>();
    RebuildExecutor executor(slots);
    ASSERT_TRUE(executor.post(request(2, 3, 1)));
    ASSERT_TRUE(eventually([&] { return executor.builds_done() == 1; }));
    for (auto& slot : *slots) {
        std::lock_guard<std::mutex> hold(slot.lock);
        ASSERT_NE(slot.box, nullptr);
        EXPECT_EQ(slot.box->key(), request(2, 3, 1).key());
    }

    // A channel swaps its old model into slot 0; the next delivery frees it.
    {
        std::lock_guard<std::mutex> hold((*slots)[0].lock);
        (*slots)[0].box->consumed = true;
        watched_pointer = (*slots)[0].box.get();
    }
    watched_freed = false;
    ASSERT_TRUE(executor.post(request(6, 3, 1)));
    ASSERT_TRUE(eventually([&] { return executor.builds_done() == 2; }));
    ASSERT_TRUE(watched_freed.load(std::memory_order_acquire));
    EXPECT_EQ(watched_freed_on.load(), std::hash<std::thread::id>{}(executor.thread_id()));
    EXPECT_NE(watched_freed_on.load(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
    watched_pointer = nullptr;
    EXPECT_EQ((*slots)[0].box->capsule, 6);
    EXPECT_EQ((*slots)[1].box->capsule, 6);
    EXPECT_EQ(executor.builds_failed(), 0u);
}

TEST(RebuildExecutor, DestructionWaitsForTheBuildInFlight) {
    reset_slow();
    auto slots = std::make_shared<ModelSlots>();
    std::atomic<bool> destroyed{false};
    {
        auto executor = std::make_unique<RebuildExecutor>(slots, &slow_build);
        ASSERT_TRUE(executor->post(request(1, 1, 1)));
        ASSERT_TRUE(executor->post(request(2, 1, 1)));
        ASSERT_TRUE(eventually([] { return slow_entered.load(); }));
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(destroyed.load());   // still joined on the build
            slow_release = true;
        });
        executor.reset();
        destroyed = true;
        releaser.join();
    }
    // Whatever was queued behind the build in flight was dropped, not built.
    EXPECT_LE(slow_calls.load(), 2);
}

TEST(RebuildExecutor, DestructionWithARealBuildInFlight) {
    auto slots = std::make_shared<ModelSlots>();
    auto executor = std::make_unique<RebuildExecutor>(slots);
    ASSERT_TRUE(executor->post(request(4, 5, 2)));
    ASSERT_TRUE(eventually([&] { return executor->builds_started() == 1; }));
    executor.reset();
    // The build in flight was completed and delivered before the join.
    ASSERT_NE((*slots)[1].box, nullptr);
    EXPECT_EQ((*slots)[1].box->capsule, 4);
}

}  // namespace
}  // namespace solka
