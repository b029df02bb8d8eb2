#pragma once
// The editor's parameter gestures on their way to the audio thread: a
// fixed-capacity single-producer, single-consumer ring. The GUI thread
// produces (begin, value, end); process() or params.flush() consumes and
// turns each entry into a CLAP output event. Plain C++, no CLAP types.
//
// A gesture is taken whole or not at all: begin() is refused unless the ring
// has room for the begin and, later, its end, and the ends of all gestures
// still open are kept in reserve, so the host never sees a begin without its
// end. Values of a refused gesture are dropped with it (the plug-in's own
// parameters still take them).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/params.h"

namespace solka {

struct GestureEvent {
    enum class Kind : uint8_t { begin, value, end };
    Kind kind = Kind::value;
    uint32_t index = 0;  // parameter index
    double plain = 0.0;  // value events: the plain value
};

class GestureQueue {
public:
    static constexpr size_t CAPACITY = 1024;  // a power of two

    // Producer (GUI thread). Never allocate, never block.
    // False when there is no room for the whole gesture; it is then dropped.
    bool begin(size_t index) {
        if (index >= PARAM_COUNT) return false;
        if (open_[index] != Open::none) return open_[index] == Open::sent;  // already open
        if (free_slots() < reserved_ends_ + 2) {
            open_[index] = Open::dropped;
            return false;
        }
        push({GestureEvent::Kind::begin, static_cast<uint32_t>(index), 0.0});
        open_[index] = Open::sent;
        ++reserved_ends_;
        return true;
    }
    // A value inside an open gesture (or a lone value). False when dropped.
    bool value(size_t index, double plain) {
        if (index >= PARAM_COUNT || open_[index] == Open::dropped) return false;
        if (free_slots() < reserved_ends_ + 1) return false;
        push({GestureEvent::Kind::value, static_cast<uint32_t>(index), plain});
        return true;
    }
    // Ends a gesture; its slot was reserved at begin(). An end without a begin is ignored.
    void end(size_t index) {
        if (index >= PARAM_COUNT) return;
        const Open was = open_[index];
        open_[index] = Open::none;
        if (was != Open::sent) return;
        --reserved_ends_;
        push({GestureEvent::Kind::end, static_cast<uint32_t>(index), 0.0});
    }
    bool gesture_open(size_t index) const { return index < PARAM_COUNT && open_[index] != Open::none; }

    // Consumer (audio thread, or the main thread while not processing; never
    // both at once). Never allocate, never block.
    const GestureEvent* peek() const {
        const size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return nullptr;
        return &ring_[tail & (CAPACITY - 1)];
    }
    void pop() { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

private:
    enum class Open : uint8_t { none, sent, dropped };

    size_t free_slots() const {
        return CAPACITY - (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
    }
    void push(const GestureEvent& e) {
        const size_t head = head_.load(std::memory_order_relaxed);
        ring_[head & (CAPACITY - 1)] = e;
        head_.store(head + 1, std::memory_order_release);
    }

    std::array<GestureEvent, CAPACITY> ring_{};
    std::atomic<size_t> head_{0};  // written by the producer
    std::atomic<size_t> tail_{0};  // written by the consumer
    // The producer's own bookkeeping.
    std::array<Open, PARAM_COUNT> open_{};
    size_t reserved_ends_ = 0;
};

}  // namespace solka
