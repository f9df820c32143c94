#include "platform/thread_pool.h"

#include <thread>

ThreadPool::ThreadPool(size_t maxThreads, std::chrono::milliseconds idleExit)
    : max_(maxThreads ? maxThreads : 1), idleExit_(idleExit) {}

ThreadPool::~ThreadPool() {
    std::unique_lock lock(m_);
    stopping_ = true;
    wake_.notify_all();
    gone_.wait(lock, [&] { return threads_ == 0; });
}

ThreadPool& ThreadPool::shared() {
    // Enough for five proxy probes of eight routes each, plus the other background work.
    static ThreadPool* pool = new ThreadPool(64);
    return *pool;
}

void ThreadPool::post(std::function<void()> task) {
    std::unique_lock lock(m_);
    if (closed_) {
        lock.unlock();
        task = nullptr;  // its captures die outside the lock
        return;
    }
    queue_.push_back(std::move(task));
    // Each idle worker takes one queued task; start another worker when they are all spoken for.
    if (queue_.size() <= idle_) {
        wake_.notify_one();
        return;
    }
    if (threads_ < max_) {
        ++threads_;
        std::thread([this] { work(); }).detach();
    }
}

bool ThreadPool::stop(std::chrono::milliseconds limit) {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lock(m_);
    closed_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
    bool idle = gone_.wait_for(lock, limit, [&] { return busy_ == 0; });
    lock.unlock();
    dropped.clear();
    return idle;
}

void ThreadPool::work() {
    std::unique_lock lock(m_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woken =
                wake_.wait_for(lock, idleExit_, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woken) break;
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        task();
        task = nullptr;  // the task's captures die outside the lock, too
        lock.lock();
        --busy_;
        if (busy_ == 0) gone_.notify_all();
    }
    --threads_;
    // Notify under the lock: the destructor may free the pool as soon as it sees zero.
    gone_.notify_all();
}
