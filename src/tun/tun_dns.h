#pragma once
// Where the helper publishes the tunnel's DNS servers. One backend per resolver setup, chosen
// once per helper run.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TunDns {
  public:
    virtual ~TunDns() = default;
    // Publishes the servers for the interface; false when that did not happen (nothing left
    // behind then).
    virtual bool set(const std::string& ifName, const std::vector<std::string>& servers) = 0;
    // The system resolver now uses the first published server.
    virtual bool active() = 0;
    // Takes back what `set` published.
    virtual void revert() = 0;
    virtual std::string name() const = 0;
};

// systemd-resolved, per link, through resolvectl (a name in the helper's tool path, or an
// absolute path).
std::unique_ptr<TunDns> makeResolvedDns(std::string resolvectl = "resolvectl");
// resolved answers on the system bus.
bool resolvedAnswers(const std::string& resolvectl = "resolvectl");

// The resolver file rewritten in place with the servers and written back byte for byte.
std::unique_ptr<TunDns> makeResolvConfDns(std::filesystem::path file);

inline constexpr const char* defaultResolvConf = "/etc/resolv.conf";
