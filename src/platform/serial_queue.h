#pragma once
// A serial queue: one worker thread runs the enqueued blocks one at a time, in order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class SerialQueue {
  public:
    using Block = std::function<void()>;

    // `label` also names the worker thread (first 15 bytes).
    explicit SerialQueue(std::string label);
    // Runs what is still queued, then ends the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(Block block);
    // Waits until everything enqueued before the call has run. Not from the queue's own blocks.
    void drain();

  private:
    void work();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> queue_;
    uint64_t enqueued_ = 0;
    uint64_t finished_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};
