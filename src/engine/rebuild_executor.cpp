#include "engine/rebuild_executor.h"

#include <mutex>
#include <optional>
#include <utility>

#include "engine/wake_word.h"
#include "resampler/oversampler.h"

namespace solka {

namespace {

std::unique_ptr<ModelBox> build_box(const RebuildRequest& r, float internal_rate) {
    auto box = std::make_unique<ModelBox>();
    box->model = std::make_unique<PreampStage>(r.host_rate, r.settings);
    box->model->set_rate(internal_rate);
    box->host_rate = r.host_rate;
    box->consumed = false;
    box->supply = r.supply;
    box->capsule = r.capsule;
    box->os = r.os;
    return box;
}

}  // namespace

void build_models(const RebuildRequest& r, ModelSlots& slots) {
    const float internal_rate = r.host_rate * ResampleMode::ratio(ResampleMode::select(r.host_rate, r.os));
    std::unique_ptr<ModelBox> a = build_box(r, internal_rate);
    std::unique_ptr<ModelBox> b = build_box(r, internal_rate);

    // Declared before the locks so they are destroyed after both are released.
    std::unique_ptr<ModelBox> replaced_a, replaced_b;
    {
        std::lock_guard<std::mutex> hold(slots[0].lock);
        replaced_a = std::exchange(slots[0].box, std::move(a));
    }
    {
        std::lock_guard<std::mutex> hold(slots[1].lock);
        replaced_b = std::exchange(slots[1].box, std::move(b));
    }
}

RebuildExecutor::RebuildExecutor(std::shared_ptr<ModelSlots> slots, BuildFn build)
    : slots_(std::move(slots)), build_(build) {
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (...) {
        // No thread: posts fill the queue and are then dropped, and the
        // channels fall back to building inline after a second of silence.
    }
}

RebuildExecutor::~RebuildExecutor() {
    stop_.store(true, std::memory_order_seq_cst);
    signal_.fetch_add(1, std::memory_order_seq_cst);
    wake_all(signal_);
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool RebuildExecutor::post(const RebuildRequest& r) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    if (tail - head >= CAPACITY) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    ring_[tail % CAPACITY] = r;
    tail_.store(tail + 1, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_seq_cst);
    // A system call when the thread sleeps (no lock taken); nothing otherwise.
    wake_one(signal_);
    return true;
}

void RebuildExecutor::loop() {
    for (;;) {
        const uint32_t seen = signal_.load(std::memory_order_seq_cst);
        if (stop_.load(std::memory_order_seq_cst)) {
            return;
        }
        // Every delivery replaces both slots and a channel only adopts the
        // newest key it asked for, so of several queued requests only the last
        // is worth building.
        std::optional<RebuildRequest> latest;
        std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        for (; head != tail; ++head) {
            if (latest) {
                superseded_.fetch_add(1, std::memory_order_relaxed);
            }
            latest = ring_[head % CAPACITY];
        }
        head_.store(head, std::memory_order_release);
        if (!latest) {
            wait_while_equal(signal_, seen);
            continue;
        }
        started_.fetch_add(1, std::memory_order_release);
        try {
            build_(*latest, *slots_);
        } catch (...) {
            // Out of memory, say: the channel keeps waiting, posts again and
            // finally adopts inline, as for a dropped task.
            failed_.fetch_add(1, std::memory_order_relaxed);
        }
        done_.fetch_add(1, std::memory_order_release);
    }
}

}  // namespace solka
