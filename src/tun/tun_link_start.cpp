// Launching the helper and accepting its connection.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "storage/paths.h"
#include "text/unicode_text.h"
#include "tun/helper_launch.h"
#include "tun/tun_helper_launch.h"
#include "tun/tun_io.h"
#include "tun/tun_link.h"

namespace {

// Closes the listening socket and removes its file on every way out.
struct Listener {
    int fd = -1;
    std::filesystem::path path;
    ~Listener() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
};

}  // namespace

void TunLink::startHelper() {
    std::error_code ec;
    std::filesystem::path exe = config_.executable;
    // The helper of the tree this program runs from, the application's or kavelo-cli's.
    if (exe.empty()) exe = Paths::installRoot() / TunHelperLaunch::helperPath;
    if (!std::filesystem::is_regular_file(exe, ec)) throw Failure("Не найден файл программы");

    // The address is checked before anything else, so a path too long never reaches a prompt.
    auto path = config_.socketPath.empty() ? Paths::data("tun.sock") : config_.socketPath;
    auto addr = TunIO::address(path.string());
    if (!addr) throw Failure("Слишком длинный путь к папке программы");

    ::unlink(path.c_str());
    Listener ls;
    ls.path = path;
    ls.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls.fd < 0 ||
        TunIO::withAddress(
            *addr, [&](const sockaddr* a, socklen_t n) { return ::bind(ls.fd, a, n); }) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(ls.fd, 4) != 0)
        throw Failure("Не удалось открыть сокет помощника");
    int flags = fcntl(ls.fd, F_GETFL);
    fcntl(ls.fd, F_SETFL, flags | O_NONBLOCK);

    auto run = HelperLaunch::run(exe, path);
    if (run.status != 0) {
        Paths::log("TUN: помощник не запущен, код " + std::to_string(run.status) + ": " +
                   std::string(Text::prefix(Text::trim(run.output), 200)));
        if (run.viaPkexec && run.status == HelperLaunch::dismissed)
            throw Failure("Режим TUN не включён: нужен пароль администратора");
        if (HelperLaunch::noAgent(run)) throw Failure(noAgentMessage, Failure::Cause::noAgent);
        throw Failure("Не удалось запустить помощника TUN");
    }

    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(config_.greetMs);
    while (Clock::now() < deadline) {
        int c = ::accept4(ls.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Only root can be the helper: anyone else could fake the IPv6 block.
        auto uid = TunIO::peerUid(c);
        if (!uid || *uid != 0) {
            ::close(c);
            continue;
        }
        TunIO::noSigpipe(c);
        TunIO::setTimeout(c, config_.replyTimeoutS);
        auto hello = TunIO::recv(c);
        if (hello && hello->fd >= 0) ::close(hello->fd);
        if (!hello || hello->text != "H") {
            ::close(c);
            continue;
        }
        {
            std::lock_guard st(stLock_);
            sock_ = c;
        }
        Paths::log("TUN: помощник запущен");
        return;
    }
    throw Failure("Помощник TUN не запустился");
}
