#include "support/v2ray_core.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/net.h"
#include "platform/uuid.h"
#include "support/test_server.h"

V2rayCore::V2rayCore(const Json& config, const std::vector<int>& ports) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavelo-v2ray-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    auto file = dir_ / "config.json";
    std::ofstream(file) << J::str(config);
    Process::Options o;
    o.executable = "/usr/bin/v2ray";
    o.args = {"-config", file.string()};
    o.workingDir = dir_;
    for (char** e = environ; e && *e; ++e) o.env.emplace_back(*e);
    std::string error;
    process_ = Process::spawn(o, error);
    if (!process_) throw std::runtime_error("v2ray: " + error);
    for (int port : ports) {
        bool up = false;
        for (int i = 0; i < 200 && !up && process_->running(); ++i) {
            up = Net::portOpen(port);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (!up) {
            stop();
            throw std::runtime_error("v2ray did not open port " + std::to_string(port));
        }
    }
}

V2rayCore::~V2rayCore() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void V2rayCore::stop() {
    if (!process_) return;
    process_->kill();
    process_->waitFor(std::chrono::seconds(10));
}

Json V2rayCore::vlessServer(int port, const std::string& id, const std::string& sendThrough) {
    Json out = {{"protocol", "freedom"}, {"tag", "direct"}};
    if (!sendThrough.empty()) out["sendThrough"] = sendThrough;
    return {{"log", {{"loglevel", "none"}}},
            {"inbounds",
             {{{"listen", "127.0.0.1"},
               {"port", port},
               {"protocol", "vless"},
               {"settings", {{"clients", {{{"id", id}}}}, {"decryption", "none"}}},
               {"streamSettings", {{"network", "tcp"}}}}}},
            {"outbounds", {out}}};
}

Json V2rayCore::httpProxy(int port, const std::string& sendThrough) {
    Json out = {{"protocol", "freedom"}, {"tag", "direct"}};
    if (!sendThrough.empty()) out["sendThrough"] = sendThrough;
    return {{"log", {{"loglevel", "none"}}},
            {"inbounds", {{{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "http"}}}},
            {"outbounds", {out}}};
}

Json V2rayCore::vlessOutbound(const std::string& tag, int port, const std::string& id) {
    return {{"tag", tag},
            {"protocol", "vless"},
            {"settings",
             {{"vnext",
               {{{"address", "127.0.0.1"},
                 {"port", port},
                 {"users", {{{"id", id}, {"encryption", "none"}}}}}}}}},
            {"streamSettings", {{"network", "tcp"}}}};
}

VlessServer::VlessServer() : VlessServer(std::string()) {}

VlessServer::VlessServer(const std::string& sendThrough) : port(closedPort()), id(testUuid()) {
    core = std::make_unique<V2rayCore>(V2rayCore::vlessServer(port, id, sendThrough),
                                       std::vector<int>{port});
}

std::string testUuid() {
    std::string id = Platform::randomUuid();
    for (char& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
    return id;
}
