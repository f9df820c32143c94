#include "account/device.h"

#include <glib.h>
#include <openssl/sha.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>

namespace Device {

namespace {

// A small system file; "" when it is missing or unreadable. Bounded: sysfs and /etc files are
// tiny, anything larger is not what we are looking for.
std::string readSmall(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::string text(4096, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    return text;
}

std::string_view trimAscii(std::string_view s) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// VERSION_ID of an os-release file, unquoted as the shell would; "" when absent.
std::string versionId(const std::string& text) {
    std::string found;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string_view line = trimAscii(std::string_view(text).substr(from, end - from));
        from = end + 1;
        constexpr std::string_view key = "VERSION_ID=";
        if (line.substr(0, key.size()) != key) continue;
        std::string raw(line.substr(key.size()));
        GError* error = nullptr;
        if (gchar* value = g_shell_unquote(raw.c_str(), &error)) {
            found = value;
            g_free(value);
        }
        if (error) g_error_free(error);
    }
    return found;
}

void eraseAll(std::string& s, std::string_view what) {
    for (size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

}  // namespace

Sources Sources::system() {
    Sources s;
    if (utsname u{}; uname(&u) == 0) s.kernelRelease = u.release;
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) == 0) s.hostName = host.data();
    if (const char* user = g_get_user_name()) s.userName = user;
    return s;
}

std::string hwid(const Sources& from) {
    std::string id(trimAscii(readSmall(from.machineId)));
    if (id.empty()) id = from.hostName + from.userName;
    std::string input = "kavelo:linux:" + id;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string model(const Sources& from) {
    std::string name = readSmall(from.productName);
    // Every line-break character, also the Unicode ones, so that the value stays one header line.
    for (std::string_view lb : {"\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        eraseAll(name, lb);
    return name.empty() ? "Linux PC" : name;
}

std::string triple(std::string_view version) {
    std::array<unsigned long long, 3> parts{};
    size_t at = 0;
    for (size_t i = 0; i < parts.size() && at <= version.size(); ++i) {
        size_t dot = version.find('.', at);
        std::string_view piece =
            version.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        unsigned long long n = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') break;
            if (n > (std::numeric_limits<unsigned long long>::max() - 9) / 10) break;
            n = n * 10 + unsigned(c - '0');
        }
        parts[i] = n;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
           std::to_string(parts[2]);
}

std::string osVersion(const Sources& from) {
    std::string id = versionId(readSmall(from.osRelease));
    // A rolling distribution has no VERSION_ID, or one without numbers: the kernel tells more.
    if (id.empty() || id[0] < '0' || id[0] > '9') id = from.kernelRelease;
    return triple(id);
}

HTTP::Headers headersFor(const Sources& from) {
    return {{"x-hwid", hwid(from)},
            {"x-device-os", os},
            {"x-ver-os", osVersion(from)},
            {"x-device-model", model(from)}};
}

const HTTP::Headers& headers() {
    static const HTTP::Headers& made = *new HTTP::Headers(headersFor(Sources::system()));
    return made;
}

}  // namespace Device
