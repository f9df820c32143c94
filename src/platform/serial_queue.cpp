#include "platform/serial_queue.h"

#include <pthread.h>

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] { work(); });
    pthread_setname_np(worker_.native_handle(), label_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void SerialQueue::async(Block block) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(block));
        ++enqueued_;
    }
    changed_.notify_all();
}

void SerialQueue::drain() {
    std::unique_lock lock(mutex_);
    const uint64_t target = enqueued_;
    changed_.wait(lock, [&] { return finished_ >= target; });
}

void SerialQueue::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        Block next = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        next();
        next = nullptr;
        lock.lock();
        ++finished_;
        changed_.notify_all();
    }
}
