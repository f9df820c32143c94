#pragma once
// A pool of worker threads for blocking background work. Threads are started on demand up to a
// limit and leave after a while without work, so a burst of blocking tasks runs in parallel
// without keeping idle threads around.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class ThreadPool {
  public:
    explicit ThreadPool(size_t maxThreads,
                        std::chrono::milliseconds idleExit = std::chrono::seconds(10));
    // Waits for the queued tasks to finish and for every worker to leave.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a task; it runs on a worker as soon as one is free. Dropped once stop() was called.
    void post(std::function<void()> task);
    // Takes no more work and drops what is queued, then waits up to `limit` for the running
    // tasks; true when none runs any more.
    bool stop(std::chrono::milliseconds limit);

    // The process-wide pool for background work (never destroyed).
    static ThreadPool& shared();

  private:
    void work();

    const size_t max_;
    const std::chrono::milliseconds idleExit_;
    std::mutex m_;
    std::condition_variable wake_;
    std::condition_variable gone_;
    std::deque<std::function<void()>> queue_;
    size_t threads_ = 0;
    size_t idle_ = 0;
    size_t busy_ = 0;
    bool stopping_ = false;
    bool closed_ = false;
};
