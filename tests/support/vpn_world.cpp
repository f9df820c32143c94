#include "support/vpn_world.h"

#include "core/http.h"
#include "support/run_tool.h"

namespace VpnWorld {

Origin::Origin() {
    server_.routes().Get("/who", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.remote_addr, "text/plain");
    });
    server_.start();
}

Server::Server(const std::string& exitAddress) : exit(exitAddress), vless(exitAddress) {}

Json Server::entry(const std::string& name) const {
    return {{"remarks", name},
            {"outbounds", {V2rayCore::vlessOutbound("proxy", vless.port, vless.id)}}};
}

std::optional<std::string> viaProxy(int port, const std::string& url, double timeout) {
    try {
        HTTP::Request r;
        r.url = url;
        auto res = HTTP::send(r, port, timeout);
        if (res.status != 200) return std::nullopt;
        return res.body;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {
std::string gsetting(const std::string& schema, const std::string& key) {
    auto r = tool::run({"/usr/bin/gsettings", "get", schema, key});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\'')) out.pop_back();
    if (!out.empty() && out.front() == '\'') out.erase(0, 1);
    return out;
}
}  // namespace

GnomeProxy gnomeProxy() {
    GnomeProxy p;
    p.mode = gsetting("org.gnome.system.proxy", "mode");
    p.host = gsetting("org.gnome.system.proxy.http", "host");
    try {
        p.port = std::stoi(gsetting("org.gnome.system.proxy.http", "port"));
    } catch (...) {
        p.port = 0;
    }
    return p;
}

}  // namespace VpnWorld
