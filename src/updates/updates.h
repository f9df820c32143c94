#pragma once
// Published versions of the program: the manifest on the service's web site, the version
// comparison, the download checked against the manifest's SHA-256, and the signer rule. No
// state; every call blocks and throws HTTPError with a text for the user.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/http_error.h"

namespace Updates {

struct Info {
    std::string version;
    std::string url;
    std::string notes;
    std::string sha256;
};

// serviceBase + "/static/download/version.json".
std::string manifest(const std::string& serviceBase);
// Whether dotted version `a` is later than `b`; pieces that are not numbers count as 0.
bool newer(std::string_view a, std::string_view b);
// The update on offer for a copy running `version`, or nothing; `serviceBase` as in the
// deployment, taken by the caller so that a worker reads no shared setting.
std::optional<Info> check(const std::string& version, const std::string& serviceBase);
// The name the download is kept under: "KAVELOVPN-" + version + the URL's extension.
std::string fileName(const Info& info);
// Downloads and verifies the file into `dir`; the verified file's path. Only a package or an
// archive (.deb, .tar.gz, .tar.xz, .tar.zst) is fetched; any other URL fails with "неверная
// ссылка" before a request. Nothing of a refused download is left under its name.
std::filesystem::path download(const Info& info, const std::filesystem::path& dir,
                               const std::function<void(int)>& progress);
// The signer of the running copy must be the signer of `file`. Builds here are not signed, so
// both are absent and the check accepts; the manifest's digest carries the integrity.
void verifySignature(const std::filesystem::path& file);
// The desktop's download directory (XDG DOWNLOAD), else ~/Downloads.
std::filesystem::path downloadDir();

}  // namespace Updates
