#include "storage/deployment.h"

#include <cstdlib>
#include <fstream>

#include "platform/file_io.h"
#include "storage/json.h"

namespace {
Deployment& slot() {
    // Never destroyed: background work may still read it while the process exits.
    static Deployment& d = *new Deployment;
    return d;
}

bool readString(const Json& obj, const char* key, std::string& out, std::string& error) {
    const Json& v = J::get(obj, key);
    if (v.is_null()) return true;
    if (!v.is_string()) {
        error = std::string("\"") + key + "\" must be a string";
        return false;
    }
    out = v.get<std::string>();
    return true;
}

bool readList(const Json& obj, const char* key, std::vector<std::string>& out, std::string& error) {
    const Json& v = J::get(obj, key);
    if (v.is_null()) return true;
    bool ok = v.is_array();
    if (ok)
        for (const auto& e : v) ok = ok && e.is_string();
    if (!ok) {
        error = std::string("\"") + key + "\" must be an array of strings";
        return false;
    }
    out.clear();
    for (const auto& e : v) out.push_back(e.get<std::string>());
    return true;
}
}  // namespace

const Deployment& Deployment::current() {
    return slot();
}

void Deployment::install(const Deployment& d) {
    slot() = d;
}

bool Deployment::parse(const std::string& text, Deployment& out, std::string& error) {
    auto v = J::parse(text);
    if (!v || !v->is_object()) {
        error = "not a JSON object";
        return false;
    }
    Deployment d;
    const Json& port = J::get(*v, "backupPort");
    if (!port.is_null()) {
        if (!port.is_number_integer() || port.get<int64_t>() < 1 || port.get<int64_t>() > 65535) {
            error = "\"backupPort\" must be a port number";
            return false;
        }
        d.backupPort = int(port.get<int64_t>());
    }
    if (!readString(*v, "serviceBase", d.serviceBase, error) ||
        !readString(*v, "supportChat", d.supportChat, error) ||
        !readString(*v, "subscriptionHost", d.subscriptionHost, error) ||
        !readString(*v, "backupHost", d.backupHost, error) ||
        !readString(*v, "timestampHost", d.timestampHost, error) ||
        !readString(*v, "dnsServiceId", d.dnsServiceId, error) ||
        !readString(*v, "caFile", d.caFile, error) ||
        !readList(*v, "probeHosts", d.probeHosts, error) ||
        !readList(*v, "ruBlocked", d.ruBlocked, error))
        return false;
    out = d;
    return true;
}

bool Deployment::loadFromEnvironment(std::string& error) {
    const char* path = std::getenv("KAVELO_DEPLOYMENT");
    if (!path || !*path) return true;
    std::string why;
    auto text = FileIO::readAll(path, why);
    if (!text) {
        error = std::string("KAVELO_DEPLOYMENT: cannot read ") + path;
        return false;
    }
    Deployment d;
    if (!parse(*text, d, why)) {
        error = std::string("KAVELO_DEPLOYMENT: ") + path + ": " + why;
        return false;
    }
    if (!d.caFile.empty() && !std::ifstream(d.caFile)) {
        error = std::string("KAVELO_DEPLOYMENT: cannot read caFile ") + d.caFile;
        return false;
    }
    install(d);
    return true;
}
