#pragma once
// Settings of the service deployment: fixed by the build, overridable for tests and staging
// through a JSON file named by KAVELO_DEPLOYMENT.
#include <string>
#include <vector>

struct Deployment {
    std::string serviceBase = "https://kavelo.example";
    std::string supportChat = "https://t.me/kavelo_support";
    // Subscription URLs on this host get a backup URL; "host", or "host:port" for that port only.
    std::string subscriptionHost = "sub.kavelo.example";
    std::string backupHost = "backup.kavelo.example";
    int backupPort = 440;
    // HTTP 204 check hosts, "host" or "host:port".
    std::vector<std::string> probeHosts = {"www.gstatic.com", "cp.cloudflare.com"};
    // Core domain matchers that always go through the tunnel.
    std::vector<std::string> ruBlocked = {"domain:bbc.com", "domain:googleusercontent.com"};
    std::string timestampHost = "timestamp.digicert.com";
    std::string dnsServiceId = "example.kavelo.client.tun";
    // PEM file of extra certificates to trust; "" for none.
    std::string caFile;

    // The settings in force: the build defaults, or what load() installed.
    static const Deployment& current();
    // Reads the overrides named by KAVELO_DEPLOYMENT (nothing to do when it is unset) and
    // installs them. On a missing or malformed file returns false with a message in `error`
    // and leaves the settings unchanged. Call once at start, before any other thread runs.
    static bool loadFromEnvironment(std::string& error);
    // Installs `d` as the current settings (start-up and tests only).
    static void install(const Deployment& d);
    // Parses a JSON object of overrides over the build defaults.
    static bool parse(const std::string& text, Deployment& out, std::string& error);
};
