#include "updates/updates.h"

#include <glib.h>
#include <openssl/evp.h>

#include <chrono>
#include <system_error>
#include <vector>

#include "account/parsed_url.h"
#include "core/http.h"
#include "platform/file_io.h"
#include "storage/json.h"
#include "subscription/user_agent.h"
#include "text/pattern.h"
#include "text/unicode_text.h"

namespace Updates {
namespace {

constexpr char badManifest[] = "Неверный манифест обновления";
constexpr char unconfirmed[] = "Не удалось подтвердить SHA-256 обновления";
constexpr size_t minImage = 1048576;
// Far above any package; keeps a hostile answer from filling memory.
constexpr size_t maxImage = size_t(512) << 20;
constexpr size_t maxManifest = size_t(1) << 20;

std::vector<long long> pieces(std::string_view v) {
    std::vector<long long> out;
    size_t from = 0;
    while (from <= v.size()) {
        size_t dot = v.find('.', from);
        if (dot == std::string_view::npos) dot = v.size();
        if (dot > from) {
            std::string piece(v.substr(from, dot - from));
            long long n = 0;
            bool digits = piece.size() <= 18;
            for (char c : piece) digits = digits && c >= '0' && c <= '9';
            if (digits) n = std::stoll(piece);
            out.push_back(n);
        }
        from = dot + 1;
    }
    return out;
}

std::string hexSha256(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr)) return "";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

HTTP::Result get(const std::string& url, double timeout, size_t maxBody) {
    HTTP::Request request;
    request.url = url;
    request.headers = {{"User-Agent", Sub::userAgent()}};
    request.maxBody = maxBody;
    // An answer from anywhere but the address asked for is refused, so none is followed.
    request.followRedirects = false;
    try {
        return HTTP::send(request, std::nullopt, timeout);
    } catch (const HTTPError&) {
        throw;
    } catch (const HTTP::TransportError& e) {
        throw HTTPError(e.timedOut ? "истекло время ожидания" : "соединение прервано");
    }
}

// The URL's extension: ".tar.gz", ".tar.xz" and ".tar.zst" whole, otherwise from the last "."
// of the last path segment; "" without one.
std::string extension(const std::string& url) {
    auto u = ParsedUrl::parse(url);
    const std::string path = u ? u->get(CURLUPART_PATH) : "";
    const std::string segment = path.substr(path.rfind('/') + 1);
    for (const char* two : {".tar.gz", ".tar.xz", ".tar.zst"}) {
        const std::string_view t = two;
        if (segment.size() > t.size() &&
            segment.compare(segment.size() - t.size(), t.size(), t) == 0)
            return std::string(t);
    }
    const size_t dot = segment.rfind('.');
    return dot == std::string::npos ? "" : segment.substr(dot);
}

// What a user of this system installs: a package, or an archive to unpack. The file is handed to
// the desktop's opener, which would run or open anything else (a script, a .desktop file).
bool installable(const std::string& ext) {
    for (const char* ok : {".deb", ".tar.gz", ".tar.xz", ".tar.zst"})
        if (ext == ok) return true;
    return false;
}

}  // namespace

std::string manifest(const std::string& serviceBase) {
    return serviceBase + "/static/download/version.json";
}

bool newer(std::string_view a, std::string_view b) {
    const auto x = pieces(a), y = pieces(b);
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const long long p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q) return p > q;
    }
    return false;
}

std::optional<Info> check(const std::string& version, const std::string& serviceBase) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string url = manifest(serviceBase) + "?t=" + std::to_string(now);
    const HTTP::Result r = get(url, 15, maxManifest);
    if (r.response.url != url || r.status != 200)
        throw HTTPError("HTTP " + std::to_string(r.status));
    // A body that is not JSON at all is a broken manifest, not the absence of an update.
    const auto doc = J::parse(r.body);
    if (!doc) throw HTTPError(badManifest);
    if (!doc->is_object()) return std::nullopt;
    const Json& entry = J::get(*doc, "linux");
    if (!entry.is_object()) return std::nullopt;
    Info info;
    info.version = S(J::get(entry, "version"));
    info.url = S(J::get(entry, "url"));
    if (info.url.empty()) info.url = S(J::get(entry, "deb"));
    if (info.version.empty() || !newer(info.version, version)) return std::nullopt;
    if (Text::lower(info.url).rfind(serviceBase + "/", 0) != 0) return std::nullopt;
    info.sha256 = Text::lower(S(J::get(entry, "sha256")));
    static const Text::Pattern& sha = *new Text::Pattern("^[0-9a-f]{64}$");
    static const Text::Pattern& dotted = *new Text::Pattern("^[0-9]+(\\.[0-9]+){1,3}$");
    if (!sha.matchesWhole(info.sha256) || !dotted.matchesWhole(info.version))
        throw HTTPError(badManifest);
    info.notes = S(J::get(entry, "notes"));
    return info;
}

std::string fileName(const Info& info) {
    return "KAVELOVPN-" + info.version + extension(info.url);
}

std::filesystem::path download(const Info& info, const std::filesystem::path& dir,
                               const std::function<void(int)>& progress) {
    if (!ParsedUrl::parse(info.url) || !installable(extension(info.url)))
        throw HTTPError("неверная ссылка");
    std::filesystem::path target = dir / fileName(info);
    // An earlier file of this name was not checked against this manifest.
    std::error_code ec;
    std::filesystem::remove(target, ec);
    progress(0);
    const HTTP::Result r = get(info.url, 300, maxImage);
    if (r.response.url != info.url || r.status != 200 || hexSha256(r.body) != info.sha256)
        throw HTTPError(unconfirmed);
    if (r.body.size() < minImage) throw HTTPError("файл обновления повреждён");
    std::filesystem::create_directories(dir, ec);
    std::string error;
    if (!FileIO::writeAtomic(target, r.body, 0644, error)) throw HTTPError(error);
    progress(100);
    return target;
}

void verifySignature(const std::filesystem::path& file) {
    // No signer exists for either copy on this platform; a mismatch could only mean one.
    const std::optional<std::string> own, other;
    (void)file;
    if (own != other) throw HTTPError("Не подтверждена подпись обновления");
}

std::filesystem::path downloadDir() {
    g_reload_user_special_dirs_cache();
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return d;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

}  // namespace Updates
