#include "platform/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>

#include "platform/thread_pool.h"

namespace Shutdown {

namespace {

std::atomic<bool> stopFlag{false};
std::atomic<int> firstSignal{0};
int wakeRead = -1, wakeWrite = -1;

void onTerminationSignal(int sig) {
    const int saved = errno;
    int none = 0;
    firstSignal.compare_exchange_strong(none, sig);
    stopFlag.store(true);
    unsigned char b = static_cast<unsigned char>(sig);
    // A full pipe already holds a wake-up; nothing more to say.
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, &b, 1);
    errno = saved;
}

}  // namespace

void guardStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is `fd` itself, the ones below it being open already.
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void catchSignals(std::function<void(int)> onSignal) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wakeRead = fds[0];
    wakeWrite = fds[1];
    // The reading end blocks: the watcher sleeps in read.
    ::fcntl(wakeRead, F_SETFL, 0);
    std::thread([handler = std::move(onSignal)] {
        unsigned char sig = 0;
        for (;;) {
            ssize_t n = ::read(wakeRead, &sig, 1);
            if (n == 1) break;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        if (handler) handler(sig);
        // Later signals only mark the stop; drain their wake-ups.
        while (::read(wakeRead, &sig, 1) > 0 || errno == EINTR) {
        }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

bool requested() {
    return stopFlag.load();
}

void request() {
    stopFlag.store(true);
}

int signalled() {
    return firstSignal.load();
}

void exitProcess(int status, std::chrono::milliseconds grace) {
    request();
    ThreadPool::shared().stop(grace);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace Shutdown
