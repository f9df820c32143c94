// kavelo-cli config: the core configuration the client would run for one server.
#include <iostream>
#include <sstream>

#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/subscription_input.h"
#include "coreconfig/cfg.h"

namespace {

int port(const std::string& text, const std::string& what) {
    long long v = Cli::toInteger(text, what);
    if (v < 1 || v > 65535) throw Cli::UsageError(what + " must be a port from 1 to 65535");
    return int(v);
}

std::vector<int> portList(const std::string& text) {
    std::vector<int> ports;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) ports.push_back(port(item, "--ports"));
    if (ports.empty() || text.back() == ',') throw Cli::UsageError("--ports needs N,N,...");
    if (ports.size() > 8) throw Cli::UsageError("--ports takes at most 8 ports");
    return ports;
}

TunHosts::HostMap readHosts(const std::string& path) {
    auto doc = J::parse(Cli::readInput(path));
    const std::string shape = path +
                              " must be a JSON object of host name to a list of IPv4 "
                              "addresses";
    if (!doc || !doc->is_object()) throw Cli::UsageError(shape);
    TunHosts::HostMap hosts;
    for (const auto& [host, list] : doc->items()) {
        if (!list.is_array()) throw Cli::UsageError(shape + " (\"" + host + "\")");
        auto& addresses = hosts[host];
        for (const Json& a : list) {
            if (!a.is_string()) throw Cli::UsageError(shape + " (\"" + host + "\")");
            addresses.push_back(a.get<std::string>());
        }
    }
    return hosts;
}

int run(Cli::Args args) {
    std::string mode, tag, socksText, httpText, portsText, hostsPath;
    if (!Cli::takeOption(args, "--mode", mode)) throw Cli::UsageError("--mode is required");
    if (mode != "proxy" && mode != "tun" && mode != "ping")
        throw Cli::UsageError("--mode must be proxy, tun or ping");
    if (!Cli::takeOption(args, "--server", tag)) throw Cli::UsageError("--server is required");
    bool ruDirect = Cli::takeFlag(args, "--ru-direct");
    bool hasSocks = Cli::takeOption(args, "--socks", socksText);
    bool hasHttp = Cli::takeOption(args, "--http", httpText);
    bool hasPorts = Cli::takeOption(args, "--ports", portsText);
    bool hasHosts = Cli::takeOption(args, "--hosts", hostsPath);
    std::string file = Cli::fileArgument(args);

    if (mode == "ping" && (ruDirect || hasSocks || hasHttp))
        throw Cli::UsageError("--mode ping takes --ports, not --socks, --http or --ru-direct");
    if (mode != "ping" && hasPorts) throw Cli::UsageError("--ports is for --mode ping");
    if (mode != "tun" && hasHosts) throw Cli::UsageError("--hosts is for --mode tun");
    if (hasHosts && (hostsPath.empty() || hostsPath == "-"))
        throw Cli::UsageError("--hosts needs a file; standard input is the subscription");

    int socks = hasSocks ? port(socksText, "--socks") : 10808;
    int http = hasHttp ? port(httpText, "--http") : 10809;
    std::vector<int> ports = hasPorts ? portList(portsText) : std::vector<int>{10808, 10809};
    TunHosts::HostMap hosts = hasHosts ? readHosts(hostsPath) : TunHosts::HostMap{};

    ProfilePtr profile = Cli::findByTag(Cli::loadProfiles(file), tag);
    std::string text;
    if (mode == "proxy")
        text = Cfg::buildFromProfile(*profile, socks, http, ruDirect);
    else if (mode == "tun")
        text = Cfg::buildForTun(*profile, socks, http, ruDirect, hosts);
    else
        text = Cfg::buildForPing(*profile, ports);
    std::cout << text << "\n";
    std::cout.flush();
    return 0;
}

const Cli::Registrar reg(
    {"config",
     "config --mode proxy|tun|ping --server TAG [--ru-direct] [--socks N] [--http N] "
     "[--ports N,N,...] [--hosts HOSTS.json] [FILE]  the core configuration for one server "
     "(ports default to 10808 and 10809)",
     run});

}  // namespace
