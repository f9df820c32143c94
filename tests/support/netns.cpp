#include "support/netns.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

bool loopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) close(s);
    return up;
}

bool inNewNetworkNamespace(const std::function<void()>& body) {
    bool made = false;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0 || !loopbackUp()) return;
        made = true;
        body();
    });
    t.join();
    return made;
}

NamespaceThread::NamespaceThread() {
    thread_ = std::thread([this] {
        bool made = unshare(CLONE_NEWNET) == 0 && loopbackUp();
        std::unique_lock lock(m_);
        made_ = made;
        tid_ = gettid();
        started_ = true;
        cv_.notify_all();
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto f = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            f();
            lock.lock();
        }
    });
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return started_; });
}

NamespaceThread::~NamespaceThread() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void NamespaceThread::run(const std::function<void()>& f) {
    std::mutex done;
    std::condition_variable doneCv;
    bool finished = false;
    std::exception_ptr error;
    {
        std::lock_guard lock(m_);
        queue_.push_back([&] {
            try {
                f();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard l(done);
            finished = true;
            doneCv.notify_all();
        });
    }
    cv_.notify_all();
    std::unique_lock l(done);
    doneCv.wait(l, [&] { return finished; });
    if (error) std::rethrow_exception(error);
}

int openTun(const char* name) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
