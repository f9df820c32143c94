#pragma once
// Runs test code in a network namespace of its own, made for the occasion: only a loopback
// interface (brought up) until the code adds more with `ip`. The namespace belongs to one thread
// and disappears with it; programs started from that thread live in it too.
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Brings up the loopback interface of the calling thread's network namespace; false on failure.
bool loopbackUp();

// False when the namespace cannot be made (not root): the caller skips.
bool inNewNetworkNamespace(const std::function<void()>& body);

// A tun device `name` without packet information, as the helper makes it, in the calling
// thread's namespace; its descriptor (the caller's), or -1.
int openTun(const char* name);

// A thread in a network namespace of its own (loopback up) that runs the code handed to it:
// the sockets, servers and programs that code makes live in that namespace, which goes with
// the last of them. For the far side of a link in tests that need two namespaces.
class NamespaceThread {
  public:
    NamespaceThread();
    // Ends the thread once the queued code has run.
    ~NamespaceThread();
    NamespaceThread(const NamespaceThread&) = delete;
    NamespaceThread& operator=(const NamespaceThread&) = delete;

    // False when the namespace could not be made (not root).
    bool made() const { return made_; }
    // The thread's id, which `ip link set DEV netns ID` takes.
    pid_t tid() const { return tid_; }
    // Runs `f` on the thread and waits for it; an exception it throws comes back here.
    void run(const std::function<void()>& f);

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    bool made_ = false;
    bool started_ = false;
    pid_t tid_ = -1;
    std::thread thread_;
};
