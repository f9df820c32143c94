#include "tun/tun_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tun/tun_io.h"
#include "tun/tun_split.h"

namespace TunHelper {

namespace {

std::optional<uid_t> parseUid(const std::string& id) {
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    if (ec != std::errc() || end != id.data() + id.size() || value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uid_t>(value);
}

}  // namespace

std::optional<Invocation> parseInvocation(const std::vector<std::string>& args,
                                          const char* pkexecUid) {
    if (args.size() != 2) return std::nullopt;
    auto uid = parseUid(args[1]);
    if (!uid) return std::nullopt;
    if (pkexecUid) {
        // Through pkexec the user who asked is known: the id given must be that user, and a
        // root application never goes through pkexec.
        auto asker = parseUid(pkexecUid);
        if (!asker || *asker != *uid || *uid == 0) return std::nullopt;
    }
    // Started directly (the application already runs as root) the id may be 0; the peer check
    // still holds the socket's other end to it.
    // The application names its socket by an absolute path; anything else (an option such as
    // "--help" among them) is not an invocation.
    if (args[0].empty() || args[0][0] != '/' || !TunIO::address(args[0])) return std::nullopt;
    return Invocation{args[0], *uid};
}

namespace {

// Held while a command or the final teardown runs, so that SIGTERM waits for the command in
// progress and the teardown runs once to completion.
std::mutex busy;

[[noreturn]] void finish() {
    down();
    restoreDns();
    _exit(exitOk);
}

void watchSigterm() {
    std::thread([] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        busy.lock();
        finish();
    }).detach();
}

void serve(int sock) {
    for (;;) {
        auto message = TunIO::recv(sock);
        if (!message) return;
        // The application never sends descriptors; one that comes anyway is not kept.
        if (message->fd >= 0) close(message->fd);
        std::lock_guard<std::mutex> hold(busy);
        const std::string& text = message->text;
        if (text == "G") {
            TunIO::send(sock, guardIPv6() ? "ok" : "failed");
        } else if (text == "U") {
            if (auto error = up()) {
                TunIO::send(sock, "E" + *error);
            } else {
                std::string answer = "K" + ifName();
                if (!dnsActive()) answer += " nodns";
                TunIO::send(sock, answer, fd());
            }
        } else if (text == "D") {
            down();
            TunIO::send(sock, "k");
        } else if (text.starts_with("X")) {
            auto error = splitSetMode(text.substr(1));
            TunIO::send(sock, error ? "E" + *error : "ok");
        } else if (text.starts_with("P")) {
            auto error = splitMove(text.substr(1));
            TunIO::send(sock, error ? "E" + *error : "ok");
        }
    }
}

void toNullDevice() {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    if (null > 2) close(null);
}

// Connects, checks the peer and greets; the exit status to report, or 0 when serving may begin.
int start(const Invocation& inv, int& sock) {
    sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return exitNoSocket;
    auto addr = TunIO::address(inv.socketPath);
    int rc = TunIO::withAddress(*addr, [&](const sockaddr* a, socklen_t len) {
        int r;
        do r = connect(sock, a, len);
        while (r != 0 && errno == EINTR);
        return r;
    });
    if (rc != 0) return exitNoSocket;
    auto uid = TunIO::peerUid(sock);
    if (!uid || *uid != inv.uid) return exitWrongPeer;
    TunIO::noSigpipe(sock);
    if (!TunIO::send(sock, "H")) return exitNoSocket;
    return exitOk;
}

}  // namespace

void run(const std::vector<std::string>& args) {
    auto inv = parseInvocation(args, getenv("PKEXEC_UID"));
    if (geteuid() != 0 || !inv) _exit(exitBadInvocation);

    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);

    // Detach: the child serves in a session of its own; the parent stays only until the child
    // has connected and greeted (or failed to), and exits with that start status, so whoever
    // launched the helper gets its answer at once without waiting for the helper's end.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) _exit(exitNoSocket);
    pid_t child = fork();
    if (child < 0) _exit(exitNoSocket);
    if (child > 0) {
        close(report[1]);
        unsigned char status = exitNoSocket;
        ssize_t n;
        do n = read(report[0], &status, 1);
        while (n < 0 && errno == EINTR);
        _exit(n == 1 ? status : exitNoSocket);
    }
    close(report[0]);
    setsid();

    // SIGTERM is taken by a watcher thread; it must be blocked before that thread exists.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    int sock = -1;
    const int status = start(*inv, sock);
    // The launcher may be reading our output to its end: let go of it before reporting.
    toNullDevice();
    const unsigned char byte = static_cast<unsigned char>(status);
    ssize_t n;
    do n = write(report[1], &byte, 1);
    while (n < 0 && errno == EINTR);
    close(report[1]);
    if (status != exitOk) _exit(status);

    // Before anything else: a helper that was killed may have left the resolver file and the
    // split group behind.
    restoreDns();
    splitServe(inv->uid);
    splitRecover();
    watchSigterm();
    serve(sock);
    busy.lock();
    finish();
}

}  // namespace TunHelper
