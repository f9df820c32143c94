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

// The resolver file rewritten in place with the servers and written back byte for byte. The
// original is also kept in `stateDir` (created, root-only, when missing) while the tunnel's
// text is in place, so that what a killed helper could not put back survives it.
std::unique_ptr<TunDns> makeResolvConfDns(std::filesystem::path file,
                                          std::filesystem::path stateDir);
// Puts back the original a killed helper left in `stateDir`, when `file` still holds the
// tunnel's text, and drops the copy; false when the copy is there and could not be written.
bool restoreResolvConf(const std::filesystem::path& file, const std::filesystem::path& stateDir);

inline constexpr const char* defaultResolvConf = "/etc/resolv.conf";
