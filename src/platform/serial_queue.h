#pragma once
// A serial queue: one worker thread runs the enqueued blocks one at a time, in order.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class SerialQueue {
  public:
    using Block = std::function<void()>;

    // `label` also names the worker thread (first 15 bytes).
    explicit SerialQueue(std::string label);
    // Runs what is still queued, then ends the worker. Destroyed by one of its own blocks (the
    // block held the last reference to the queue's owner), it returns at once and the worker
    // finishes the queue on its own.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(Block block);
    // Waits until everything enqueued before the call has run. Not from the queue's own blocks.
    void drain();

  private:
    // Shared with the worker, which may outlive the queue object.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Block> queue;
        uint64_t enqueued = 0;
        uint64_t finished = 0;
        bool stopping = false;
    };
    static void work(std::shared_ptr<State> state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};
