// The update check and install through the controller on a manual loop, against the loopback
// test service: what is offered and announced, and which downloads are refused.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/app_info.h"
#include "storage/paths.h"
#include "support/controller_fixture.h"
#include "support/files.h"
#include "support/test_service.h"
#include "updates/updates.h"

namespace {

using namespace std::chrono_literals;
using Answer = TestService::Answer;

std::string sha256(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    std::string out;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", d[i]);
        out += b;
    }
    return out;
}

class UpdateTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        pkg = std::string(1048576 + 10, 'k');
        pkg[5] = 'x';
    }
    // The manifest offers `version` at `path` on the service with `sha`.
    void offer(const std::string& version, const std::string& path, const std::string& sha) {
        service.main().set("GET", "/static/download/version.json",
                           Answer::json(200, {{"linux",
                                               {{"version", version},
                                                {"url", service.main().url(path)},
                                                {"sha256", sha},
                                                {"notes", "Исправления"}}}}));
    }
    std::vector<std::string> toasts() const {
        std::vector<std::string> out;
        for (const auto& e : host->events())
            if (e["evt"] == "toast") out.push_back(e["msg"]);
        return out;
    }
    std::vector<std::string> notices() const {
        std::vector<std::string> out;
        for (const auto& call : host->calls)
            if (call.op == "notify") out.push_back(call.arg);
        return out;
    }
    // Runs a check and waits for its "update" event.
    void check(Controller& c, bool manual) {
        const size_t before = host->events().size();
        c.checkUpdate(manual);
        ASSERT_TRUE(loop->runUntil([&] {
            auto ev = host->events();
            for (size_t i = before; i < ev.size(); ++i)
                if (ev[i]["evt"] == "update") return true;
            return false;
        }));
        loop->runPending();
    }
    // The controller after "ready" and the check that "ready" starts.
    Controller& begin() {
        auto& c = startReady();
        service.main().forget();
        return c;
    }
    static void writeFile(const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    void install(Controller& c) {
        c.onMessage({{"cmd", "update"}});
        ASSERT_TRUE(c.updating);
        ASSERT_TRUE(loop->runUntil([&] { return !c.updating; }, 60s));
    }

    TestService service;
    InstalledDeployment deployment{service.deployment()};
    std::string pkg;
};

}  // namespace

TEST(UpdatesNewer, ComparesNumberByNumber) {
    struct Case {
        const char *a, *b;
        bool newer;
    } cases[] = {{"1.10", "1.9", true},   {"1.2.1", "1.2", true},  {"2", "1.99.99", true},
                 {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false}, {"1.x", "1.0", false},
                 {"1.0.1", "1.x", true},  {"1.9", "1.10", false},  {"", "0", false}};
    for (const auto& k : cases) EXPECT_EQ(Updates::newer(k.a, k.b), k.newer) << k.a << " " << k.b;
}

TEST(UpdatesFileName, KeepsTheUrlsExtension) {
    struct Case {
        const char *url, *name;
    } cases[] = {{"https://h/d/pkg.tar.gz", "KAVELOVPN-2.0.tar.gz"},
                 {"https://h/d/pkg.tar.xz?x=1", "KAVELOVPN-2.0.tar.xz"},
                 {"https://h/d/pkg-2.0.tar.zst", "KAVELOVPN-2.0.tar.zst"},
                 {"https://h/d/kavelo_2.0_amd64.deb", "KAVELOVPN-2.0.deb"},
                 {"https://h/d.x/pkg", "KAVELOVPN-2.0"},
                 {"https://h/d/pkg.tgz#frag", "KAVELOVPN-2.0.tgz"}};
    for (const auto& k : cases) EXPECT_EQ(Updates::fileName({"2.0", k.url, "", ""}), k.name);
}

TEST_F(UpdateTest, ANewerVersionIsOfferedAndAnnouncedOncePerVersion) {
    auto& c = begin();
    offer("99.0", "/static/download/pkg.tar.gz", std::string(64, 'A'));
    check(c, false);
    check(c, false);
    EXPECT_EQ(host->last("update"), (Json{{"evt", "update"},
                                          {"previewSeen", ""},
                                          {"version", "99.0"},
                                          {"notes", "Исправления"},
                                          {"updating", false},
                                          {"pct", -1}}));
    offer("99.1", "/static/download/pkg.tar.gz", std::string(64, 'a'));
    check(c, false);
    EXPECT_EQ(notices(),
              (std::vector<std::string>{"Доступна KAVELOVPN 99.0", "Доступна KAVELOVPN 99.1"}));
    EXPECT_TRUE(toasts().empty());
    // The cache-defeating query and this client's User-Agent.
    auto got = service.main().received("/static/download/version.json");
    ASSERT_FALSE(got.empty());
    EXPECT_FALSE(got[0].query("t").empty());
    EXPECT_TRUE(got[0].header("User-Agent").starts_with("KAVELO app/"));
}

TEST_F(UpdateTest, TheSameOrAnOlderVersionIsNotOffered) {
    auto& c = begin();
    for (const std::string& v : {AppInfo::version, std::string("0.9"), std::string("1.0")}) {
        host->clear();
        offer(v, "/static/download/pkg.tar.gz", std::string(64, 'a'));
        check(c, true);
        EXPECT_FALSE(c.update) << v;
        EXPECT_EQ(host->last("update")["version"], "");
        EXPECT_EQ(toasts(),
                  (std::vector<std::string>{"У вас последняя версия " + AppInfo::version}));
    }
    EXPECT_TRUE(notices().empty());
}

TEST_F(UpdateTest, BrokenManifestsAreFailedChecks) {
    auto& c = begin();
    struct Case {
        const char* what;
        Answer answer;
    } cases[] = {
        {"not JSON", Answer::text(200, "{\"linux\": {", "application/json")},
        {"five numbers", Answer::json(200, {{"linux",
                                             {{"version", "1.2.3.4.5"},
                                              {"url", service.main().url("/static/download/p.deb")},
                                              {"sha256", std::string(64, 'a')}}}})},
        {"short digest", Answer::json(200, {{"linux",
                                             {{"version", "9.0"},
                                              {"url", service.main().url("/static/download/p.deb")},
                                              {"sha256", "abc"}}}})},
        {"refused", Answer::json(503, Json::object())},
        {"redirected", Answer::text(302, "").header("Location", service.main().url("/x"))},
    };
    for (const auto& k : cases) {
        host->clear();
        service.main().set("GET", "/static/download/version.json", k.answer);
        check(c, true);
        EXPECT_FALSE(c.update) << k.what;
        EXPECT_EQ(toasts(), (std::vector<std::string>{"Не удалось проверить обновления"}))
            << k.what;
    }
    EXPECT_NE(slurp(Paths::appLog()).find("Проверка обновлений: Неверный манифест обновления"),
              std::string::npos);
    EXPECT_NE(slurp(Paths::appLog()).find("Проверка обновлений: HTTP 302"), std::string::npos);
}

TEST_F(UpdateTest, AnImageOnAnotherHostOrWithoutEntryIsNoUpdate) {
    auto& c = begin();
    for (const Json& manifest : {Json{{"linux",
                                       {{"version", "9.0"},
                                        {"url", "https://other.example/static/download/p.deb"},
                                        {"sha256", std::string(64, 'a')}}}},
                                 Json{{"macos", {{"version", "9.0"}}}}, Json::array()}) {
        host->clear();
        service.main().set("GET", "/static/download/version.json", Answer::json(200, manifest));
        check(c, true);
        EXPECT_FALSE(c.update);
        EXPECT_EQ(toasts(),
                  (std::vector<std::string>{"У вас последняя версия " + AppInfo::version}));
    }
}

TEST_F(UpdateTest, AVerifiedDownloadIsHandedToTheOpener) {
    auto& c = begin();
    c.downloadDir = std::filesystem::path(getenv("HOME")) / "Загрузки";
    service.main().set("GET", "/static/download/pkg.tar.gz",
                       Answer::text(200, pkg, "application/gzip"));
    // The manifest's "url" is empty, so the "deb" member names the file.
    service.main().set(
        "GET", "/static/download/version.json",
        Answer::json(200, {{"linux",
                            {{"version", "99.0"},
                             {"url", ""},
                             {"deb", service.main().url("/static/download/pkg.tar.gz")},
                             {"sha256", sha256(pkg)}}}}));
    check(c, false);
    ASSERT_TRUE(c.update);
    host->clear();
    install(c);
    const auto file = c.downloadDir / "KAVELOVPN-99.0.tar.gz";
    EXPECT_EQ(opener->files, (std::vector<std::string>{file.string()}));
    EXPECT_EQ(slurp(file), pkg);
    EXPECT_EQ(
        toasts(),
        (std::vector<std::string>{"Установите пакет KAVELOVPN и запустите программу заново"}));
    std::vector<Json> pcts;
    for (const auto& e : host->events())
        if (e["evt"] == "update") pcts.push_back(e["pct"]);
    EXPECT_EQ(pcts, (std::vector<Json>{0, 0, 100, -1}));
}

TEST_F(UpdateTest, RefusedDownloadsLeaveNoFile) {
    auto& c = begin();
    c.downloadDir = std::filesystem::path(getenv("HOME")) / "Downloads";
    const auto file = c.downloadDir / "KAVELOVPN-99.0.deb";
    const std::string refusedSha =
        "Не удалось скачать обновление: Не удалось подтвердить SHA-256 обновления";
    struct Case {
        const char* what;
        Answer answer;
        std::string sha;
        std::string toast;
    } cases[] = {
        {"another digest", Answer::text(200, pkg), sha256(pkg + "!"), refusedSha},
        {"redirected to another host",
         Answer::text(302, "").header("Location",
                                      "https://localhost:" + std::to_string(service.main().port()) +
                                          "/static/download/good.deb"),
         sha256(pkg), refusedSha},
        {"cut short", Answer::text(200, pkg).cut(4096), sha256(pkg),
         "Не удалось скачать обновление: соединение прервано"},
        {"too small", Answer::text(200, pkg.substr(0, 1048575)), sha256(pkg.substr(0, 1048575)),
         "Не удалось скачать обновление: файл обновления повреждён"},
    };
    service.main().set("GET", "/static/download/good.deb", Answer::text(200, pkg));
    for (const auto& k : cases) {
        // A file of the same name from before is not taken for the new one.
        std::filesystem::create_directories(c.downloadDir);
        writeFile(file, "old");
        service.main().set("GET", "/static/download/p.deb", k.answer);
        offer("99.0", "/static/download/p.deb", k.sha);
        check(c, false);
        ASSERT_TRUE(c.update) << k.what;
        host->clear();
        install(c);
        EXPECT_EQ(toasts(), (std::vector<std::string>{k.toast})) << k.what;
        EXPECT_FALSE(std::filesystem::exists(file)) << k.what;
        EXPECT_TRUE(c.update) << "the offer stays: " << k.what;
    }
    EXPECT_TRUE(opener->files.empty());
    EXPECT_TRUE(service.main().received("/static/download/good.deb").empty())
        << "a redirect is not followed";
}

TEST_F(UpdateTest, OnlyPackagesAndArchivesAreFetched) {
    auto& c = begin();
    c.downloadDir = std::filesystem::path(getenv("HOME")) / "Downloads";
    // The opener would run a script, start a .desktop entry or open an unknown file.
    for (const char* path :
         {"/static/download/install.sh", "/static/download/kavelo.desktop",
          "/static/download/kavelo", "/static/download/kavelo.AppImage", "/static/download/pkg.tgz",
          "/static/download/pkg.deb.sh", "/static/download/pkg.zst"}) {
        service.main().set("GET", path, Answer::text(200, pkg));
        offer("99.0", path, sha256(pkg));
        check(c, false);
        ASSERT_TRUE(c.update) << path;
        host->clear();
        install(c);
        EXPECT_EQ(toasts(),
                  (std::vector<std::string>{"Не удалось скачать обновление: неверная ссылка"}))
            << path;
        EXPECT_TRUE(service.main().received(path).empty()) << path;
    }
    EXPECT_TRUE(opener->files.empty());
    EXPECT_FALSE(std::filesystem::exists(c.downloadDir) &&
                 !std::filesystem::is_empty(c.downloadDir));

    // The archive kinds a user unpacks are fetched as packages are.
    for (const char* path : {"/static/download/pkg.tar.xz", "/static/download/pkg.tar.zst"}) {
        service.main().set("GET", path, Answer::text(200, pkg));
        offer("99.0", path, sha256(pkg));
        check(c, false);
        install(c);
        EXPECT_EQ(service.main().received(path).size(), 1u) << path;
    }
    EXPECT_EQ(opener->files,
              (std::vector<std::string>{(c.downloadDir / "KAVELOVPN-99.0.tar.xz").string(),
                                        (c.downloadDir / "KAVELOVPN-99.0.tar.zst").string()}));
}

TEST_F(UpdateTest, NoSecondInstallAndNoCheckWhileOneRuns) {
    auto& c = begin();
    service.main().set("GET", "/static/download/p.deb", Answer::text(200, pkg).delay(300));
    offer("99.0", "/static/download/p.deb", sha256(pkg));
    check(c, false);
    service.main().forget();
    c.onMessage({{"cmd", "update"}});
    c.onMessage({{"cmd", "update"}});
    c.onMessage({{"cmd", "checkUpdate"}});
    ASSERT_TRUE(loop->runUntil([&] { return !c.updating; }, 60s));
    EXPECT_EQ(service.main().received("/static/download/p.deb").size(), 1u);
    EXPECT_TRUE(service.main().received("/static/download/version.json").empty());
}

TEST_F(UpdateTest, TheSixHourTimerChecks) {
    begin();
    loop->advance(std::chrono::hours(6));
    ASSERT_TRUE(loop->runUntil(
        [&] { return service.main().received("/static/download/version.json").size() == 1; }));
}
