/*
 * Builds and tears down the tunnel by running `ip` and driving a DNS backend. The descriptor, the
 * interface name and the DNS flag are file-level state, so one tunnel exists at a time. up()
 * clears the previous tunnel, opens the device, then sets addresses, routes, DNS and the split
 * mode in that order; once the device is open, a fatal step goes through down(). Nothing here
 * locks, so callers must serialise their calls.
 */
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "tun/tun_device.h"
#include "tun/tun_dns.h"
#include "tun/tun_helper.h"
#include "tun/tun_helper_cmd.h"
#include "tun/tun_split.h"

using Json = nlohmann::json;

namespace TunHelper {
namespace {

std::string ifName_;
int fd_ = -1;
std::unique_ptr<TunDns> dnsBackend;
// Result of the last set(). While it is false, dnsActive() answers at once without polling and
// downTunnel() skips the revert.
bool dnsPublished = false;

// The choice is made on first use and kept, so revert() reaches the same object that set() did.
// Changing `resolvectl` in settings() later does not switch the backend.
TunDns& backend() {
    if (!dnsBackend) {
        const auto& s = settings();
        if (resolvedAnswers(s.resolvectl))
            dnsBackend = makeResolvedDns(s.resolvectl);
        else
            dnsBackend = makeResolvConfDns(s.resolvConf, s.stateDir);
        log("TUN DNS: " + dnsBackend->name());
    }
    return *dnsBackend;
}

}  // namespace

Settings& settings() {
    static Settings s;
    return s;
}

const std::string& ifName() {
    return ifName_;
}
int fd() {
    return fd_;
}

void log(const std::string& message) {
    syslog(LOG_DAEMON | LOG_INFO, "%s", message.c_str());
}

std::string routeInterface(const std::string& address) {
    auto r = cmd("ip", {"-4", "-j", "route", "get", address});
    // The helper goes without the storage library: nlohmann directly, never throwing.
    const Json routes = Json::parse(r.output, nullptr, false);
    // Output that is not JSON parses to a discarded value, which is not an array, so a failed `ip`
    // run also ends as "".
    if (!routes.is_array() || routes.empty() || !routes[0].is_object()) return "";
    auto dev = routes[0].find("dev");
    return dev != routes[0].end() && dev->is_string() ? dev->get<std::string>() : "";
}

void setDNS() {
    dnsPublished = backend().set(ifName_, dns);
}

bool dnsActive() {
    if (!dnsPublished) return false;
    // Polls up to ten times with 100 ms pauses, so a negative answer takes at least a second.
    for (int i = 0; i < 10; ++i) {
        if (backend().active()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::optional<std::string> up() {
    // A tunnel replaced keeps the split group and its processes; the mode is put in place
    // again at the end for the new interface.
    downTunnel();
    auto tun = TunDevice::open();
    if (tun.fd < 0) return "не удалось создать интерфейс (" + std::to_string(tun.error) + ")";
    fd_ = tun.fd;
    ifName_ = tun.name;
    auto fail = [](std::string text) -> std::optional<std::string> {
        down();
        return text;
    };

    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"-4", "address", "add", std::string(local) + "/32", "peer",
                                   std::string(peer) + "/32", "dev", ifName_},
          std::vector<std::string>{"link", "set", "dev", ifName_, "mtu", std::to_string(mtu),
                                   "up"}}) {
        auto r = cmd("ip", step);
        if (r.status != 0) return fail("адрес интерфейса: " + firstChars(r.output, 120));
    }
    for (const auto& net : routes4) cmd("ip", {"-4", "route", "add", net, "dev", ifName_});

    for (const auto& address : routeCheckAddresses) {
        std::string via = routeInterface(address);
        if (via == ifName_) continue;
        std::string text = "маршруты занял другой VPN";
        if (!via.empty()) text += " (" + via + ")";
        return fail(text + " — отключите его");
    }

    // IPv6 is optional: if the address is refused, its routes are skipped and up() goes on.
    if (cmd("ip", {"-6", "address", "add", std::string(local6) + "/126", "dev", ifName_}).status ==
        0) {
        for (const auto& net : routes6) cmd("ip", {"-6", "route", "add", net, "dev", ifName_});
    }

    setDNS();
    if (!dnsActive()) return fail("не удалось установить DNS");
    if (auto error = splitApply()) return fail(*error);
    return std::nullopt;
}

void restoreDns() {
    const auto& s = settings();
    if (!restoreResolvConf(s.resolvConf, s.stateDir))
        log("TUN DNS: не удалось вернуть " + s.resolvConf.string());
}

void down() {
    splitRemove();
    downTunnel();
}

void downTunnel() {
    if (dnsPublished) {
        backend().revert();
        dnsPublished = false;
    }
    // No tunnel is open, so repeated teardown ends here.
    if (fd_ < 0) return;
    // Routes and link are taken down explicitly because the application may hold its own copy of
    // the descriptor, which keeps the interface alive after close(). The name is cleared last
    // since these commands need it.
    for (const auto& net : routes4) cmd("ip", {"-4", "route", "del", net, "dev", ifName_});
    for (const auto& net : routes6) cmd("ip", {"-6", "route", "del", net, "dev", ifName_});
    cmd("ip", {"link", "set", "dev", ifName_, "down"});
    close(fd_);
    fd_ = -1;
    ifName_.clear();
}

}  // namespace TunHelper
