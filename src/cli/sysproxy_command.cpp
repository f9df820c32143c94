// kavelo-cli sysproxy status|on HTTP SOCKS|off HTTP SOCKS|clear: the desktop's proxy settings
// as the client sees and changes them; also how a proxy left by a crashed run is cleared.
#include <iostream>

#include "cli/command.h"
#include "cli/json_output.h"
#include "sysproxy/sys_proxy.h"

namespace {

Json stateJson(const std::optional<SysProxy::State>& s) {
    if (!s) return nullptr;
    return {{"enabled", s->enabled}, {"server", s->server}, {"port", s->port}};
}

int status() {
    Json services = Json::object();
    for (const auto& name : SysProxy::services()) {
        Json kinds = Json::object();
        for (const auto& kind : SysProxy::kinds())
            kinds[kind] = stateJson(SysProxy::get(kind, name));
        services[name] = kinds;
    }
    Json recorded = nullptr;
    if (auto r = SysProxy::recorded()) recorded = {{"http", r->first}, {"socks", r->second}};
    Cli::printJson({{"services", services}, {"recorded", recorded}});
    return 0;
}

int port(const std::string& text, const char* what) {
    long long p = Cli::toInteger(text, what);
    if (p < 1 || p > 65535) throw Cli::UsageError(std::string(what) + " must be a port, 1-65535");
    return int(p);
}

int outcome(bool ok, const char* message) {
    if (ok) return 0;
    std::string why = SysProxy::failure();
    std::cerr << message << (why.empty() ? "" : ": " + why) << "\n";
    return 1;
}

int run(Cli::Args args) {
    if (args.empty()) throw Cli::UsageError("expected status, on, off or clear");
    const std::string op = args[0];
    args.erase(args.begin());
    if (op == "status" || op == "clear") {
        if (!args.empty()) throw Cli::UsageError(op + " takes no arguments");
        if (op == "status") return status();
        return outcome(SysProxy::clearRecorded(), "Не удалось снять системный прокси");
    }
    if (op == "on" || op == "off") {
        if (args.size() != 2) throw Cli::UsageError(op + " expects HTTP and SOCKS ports");
        const int http = port(args[0], "HTTP"), socks = port(args[1], "SOCKS");
        if (op == "on")
            return outcome(SysProxy::set(true, http, socks),
                           "Не удалось включить системный прокси");
        return outcome(SysProxy::set(false, http, socks), "Не удалось снять системный прокси");
    }
    throw Cli::UsageError("unknown operation \"" + op + "\"");
}

const Cli::Registrar reg({"sysproxy",
                          "sysproxy status|on HTTP SOCKS|off HTTP SOCKS|clear  the desktop's proxy",
                          run});
}  // namespace
