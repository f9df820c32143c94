#include "platform/serial_queue.h"

#include <pthread.h>

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    worker_ = std::thread(work, state_);
    pthread_setname_np(worker_.native_handle(), label_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    // A thread cannot join itself: the worker keeps the state alive and ends by itself.
    if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach();
    else
        worker_.join();
}

void SerialQueue::async(Block block) {
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(block));
        ++state_->enqueued;
    }
    state_->changed.notify_all();
}

void SerialQueue::drain() {
    std::unique_lock lock(state_->mutex);
    const uint64_t target = state_->enqueued;
    state_->changed.wait(lock, [&] { return state_->finished >= target; });
}

void SerialQueue::work(std::shared_ptr<State> st) {
    std::unique_lock lock(st->mutex);
    for (;;) {
        st->changed.wait(lock, [&] { return st->stopping || !st->queue.empty(); });
        if (st->queue.empty()) return;
        Block next = std::move(st->queue.front());
        st->queue.pop_front();
        lock.unlock();
        next();
        next = nullptr;  // may destroy the queue object itself; only the state is used below
        lock.lock();
        ++st->finished;
        st->changed.notify_all();
    }
}
