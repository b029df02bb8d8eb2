#include "plugin/gesture_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace solka {
namespace {

using Kind = GestureEvent::Kind;

std::vector<GestureEvent> drain(GestureQueue& q) {
    std::vector<GestureEvent> out;
    while (const GestureEvent* e = q.peek()) {
        out.push_back(*e);
        q.pop();
    }
    return out;
}

TEST(GestureQueue, DeliversGesturesInOrderAndIgnoresStrayCalls) {
    GestureQueue q;
    q.end(param::thr);  // an end without a begin
    EXPECT_TRUE(q.begin(param::thr));
    EXPECT_TRUE(q.begin(param::thr));  // already open: one begin
    EXPECT_TRUE(q.value(param::thr, 6.0));
    EXPECT_TRUE(q.value(param::thr, 7.0));
    q.end(param::thr);
    q.end(param::thr);
    EXPECT_FALSE(q.begin(PARAM_COUNT));
    const auto got = drain(q);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, Kind::begin);
    EXPECT_EQ(got[1].plain, 6.0);
    EXPECT_EQ(got[2].plain, 7.0);
    EXPECT_EQ(got[3].kind, Kind::end);
    for (const auto& e : got) EXPECT_EQ(e.index, param::thr);
    EXPECT_EQ(q.peek(), nullptr);
}

// A host that stops taking events fills the ring: no gesture is ever cut in
// half, and the ring works again once drained.
TEST(GestureQueue, AFullRingKeepsEveryBeginPairedWithItsEnd) {
    GestureQueue q;
    ASSERT_TRUE(q.begin(param::mix));  // open while the ring fills
    size_t values = 0;
    while (q.value(param::mix, 0.5)) ++values;
    EXPECT_EQ(values, GestureQueue::CAPACITY - 2);  // the begin, and the end kept in reserve
    EXPECT_FALSE(q.begin(param::gain));             // no room for a whole gesture
    EXPECT_FALSE(q.value(param::gain, 1.0));        // its values go with it
    q.end(param::gain);
    q.end(param::mix);  // always fits

    auto got = drain(q);
    ASSERT_EQ(got.size(), GestureQueue::CAPACITY);
    EXPECT_EQ(got.front().kind, Kind::begin);
    EXPECT_EQ(got.back().kind, Kind::end);
    EXPECT_EQ(got.back().index, param::mix);
    for (const auto& e : got) EXPECT_EQ(e.index, param::mix);

    EXPECT_TRUE(q.begin(param::gain));
    q.end(param::gain);
    EXPECT_EQ(drain(q).size(), 2u);
}

TEST(GestureQueue, ProducerAndConsumerOnTwoThreads) {
    GestureQueue q;
    constexpr int GESTURES = 20000;
    std::atomic<bool> done{false};
    std::vector<GestureEvent> seen;
    seen.reserve(GESTURES * 4);
    std::thread consumer([&] {
        while (!done.load(std::memory_order_acquire) || q.peek()) {
            if (const GestureEvent* e = q.peek()) {
                seen.push_back(*e);
                q.pop();
            }
        }
    });
    int sent = 0;
    for (int g = 0; g < GESTURES; ++g) {
        const size_t index = static_cast<size_t>(g) % PARAM_COUNT;
        // A refused gesture is dropped whole (the editor would have moved on);
        // here it is tried again once its end has closed it.
        while (!q.begin(index)) {
            q.end(index);
            std::this_thread::yield();
        }
        while (!q.value(index, g)) std::this_thread::yield();
        q.end(index);
        ++sent;
    }
    done.store(true, std::memory_order_release);
    consumer.join();
    ASSERT_EQ(seen.size(), static_cast<size_t>(sent) * 3);
    for (int g = 0; g < GESTURES; ++g) {
        const size_t index = static_cast<size_t>(g) % PARAM_COUNT;
        ASSERT_EQ(seen[3 * g].kind, Kind::begin);
        ASSERT_EQ(seen[3 * g + 1].plain, g);
        ASSERT_EQ(seen[3 * g + 2].kind, Kind::end);
        ASSERT_EQ(seen[3 * g + 2].index, index);
    }
}

}  // namespace
}  // namespace solka
