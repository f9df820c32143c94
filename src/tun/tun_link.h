#pragma once
// The link to the privileged helper that owns the tun device: launches it when first needed,
// then asks it over a Unix socket to block IPv6, bring the tunnel up (receiving the tun
// descriptor) and take it down.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class TunLink {
  public:
    // A failure of the link; `msg` is shown to the user unchanged.
    struct Failure : std::runtime_error {
        enum class Cause { other, noAgent };
        explicit Failure(std::string m, Cause c = Cause::other)
            : std::runtime_error(m), msg(std::move(m)), cause(c) {}
        std::string msg;
        Cause cause;
    };
    // pkexec found no polkit authentication agent to ask for the administrator's password.
    static constexpr const char* noAgentMessage =
        "Не удалось заблокировать IPv6: не запущен агент polkit, который спрашивает пароль "
        "администратора. Запустите агент аутентификации рабочего стола и подключитесь снова";

    struct Config {
        // The helper program; empty: lib/kavelo/kavelo-tun-helper of the install tree.
        std::filesystem::path executable;
        // The socket the helper connects to; empty: "tun.sock" in the data directory.
        std::filesystem::path socketPath;
        // How long the helper has to connect and greet, polled every 50 ms.
        int greetMs = 10000;
        // Receive timeouts in seconds: for "U", and for the greeting, "G" and "D".
        int upTimeoutS = 30;
        int replyTimeoutS = 10;
    };

    static std::shared_ptr<TunLink> shared();
    // Tests only: later shared() calls give a new link with `config` (the old one is dropped
    // once its users let it go).
    static void replaceSharedForTesting(Config config);
    TunLink() = default;
    explicit TunLink(Config config) : config_(std::move(config)) {}
    ~TunLink();
    TunLink(const TunLink&) = delete;
    TunLink& operator=(const TunLink&) = delete;

    // Brings the tunnel up (launching the helper if needed); the tun descriptor, owned by the
    // link. Throws Failure.
    int up();
    // Takes the tunnel down and keeps the helper.
    void down();
    // Makes sure outgoing IPv6 is blocked (launching the helper if needed). Throws Failure.
    void protect();
    // Split tunnelling: "off", "bypass" (processes of the split group go outside the tunnel) or
    // "only" (only they go through it). The helper applies it at once while the tunnel is up and
    // keeps it for the next "U"; a new helper starts with "off". Needs a running helper (it
    // launches none). Throws Failure with a message for the user.
    void split(const std::string& mode);
    // Moves a process of the served user into the split group; its sockets opened from now on
    // take the split path. Only while the tunnel is up and split is not "off". Throws Failure
    // with a message for the user.
    void splitMove(pid_t pid);
    // Drops the descriptor and the helper connection; the helper then tears down and exits.
    void shutdown();
    // The tunnel is up: the helper has handed over a tun descriptor.
    bool isUp() const;
    // The tunnel is up but the helper has gone.
    bool lost() const;

    // The system's primary network interface: that of the IPv4 default route, else that of the
    // IPv6 default route.
    static std::optional<std::string> primaryIf();
    // The same from the texts of /proc/net/route and /proc/net/ipv6_route.
    static std::optional<std::string> primaryIfFrom(std::string_view route4,
                                                    std::string_view route6);

  private:
    void startHelper();
    static bool alive(int fd);
    // Under stLock_: close and forget the descriptors.
    void closeTun();
    void closeSock();

    Config config_;
    std::mutex lock_;
    mutable std::mutex stLock_;
    int sock_ = -1;
    int tunFd_ = -1;
};
