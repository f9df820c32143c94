// Arbitrary page commands into one controller on a manual loop, in a private data directory.
// Input: one byte choosing a command name (used when the object has no "cmd" of its own), then
// JSON text; what is not an object becomes the value of every member a command reads.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "controller/controller.h"
#include "platform/manual_loop.h"
#include "storage/deployment.h"
#include "storage/paths.h"

namespace {

const char* const kCommands[] = {"ready", "previewSeen",  "newsSeen",     "select",   "themeAsked",
                                 "blobs", "theme",        "split",        "ruDirect", "pingMode",
                                 "apps",  "browseExe",    "open",         "renew",    "min",
                                 "close", "quit",         "log",          "connect",  "_grip",
                                 "Ready", "setSplitMode", "setSplitApps", ""};

class NullHost : public UIHost {
  public:
    size_t bytes = 0;
    void send(const std::string& json) override { bytes += json.size(); }
    void minimize() override {}
    void hideWindow() override {}
    void showWindow() override {}
    void stateChanged() override {}
    void themeChanged(const std::string&) override {}
    void notify(const std::string&) override {}
    void quit() override {}
};

class NullOpener : public Opener {
  public:
    void openUri(const std::string&) override {}
    void openFile(const std::filesystem::path&) override {}
};

struct World {
    std::shared_ptr<ManualLoop> loop = std::make_shared<ManualLoop>();
    std::shared_ptr<NullHost> host = std::make_shared<NullHost>();
    std::shared_ptr<Controller> controller;
};

World* world;
std::string root;

void removeRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/kavelo-fuzz-XXXXXX";
    if (!mkdtemp(dir)) abort();
    root = dir;
    atexit(removeRoot);
    for (const char* sub : {"/home", "/data", "/config"})
        std::filesystem::create_directories(root + sub);
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    Paths::resetForTesting();
    // Nothing here may leave the machine; "news" is not fed, this is a second guard.
    Deployment d;
    d.serviceBase = "http://127.0.0.1:9";
    Deployment::install(d);
    Paths::write(Paths::nodesFile(),
                 R"([{"remarks":"🇩🇪 Германия","outbounds":[{"protocol":"vless","settings":)"
                 R"({"vnext":[{"address":"127.0.0.1","port":443}]}}]},)"
                 R"({"remarks":"Обход","outbounds":[{"protocol":"vless","settings":)"
                 R"({"vnext":[{"address":"127.0.0.2","port":443}]}}]}])");
    world = new World;
    world->controller = Controller::create(world->loop, std::make_shared<NullOpener>());
    world->controller->ui = world->host;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* name = kCommands[data[0] % (sizeof kCommands / sizeof *kCommands)];
    auto parsed = J::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!parsed) return 0;
    Json message;
    if (parsed->is_object()) {
        message = std::move(*parsed);
        if (!message.contains("cmd")) message["cmd"] = name;
    } else {
        message = {{"cmd", name}, {"v", *parsed}, {"tag", *parsed}, {"url", *parsed}};
    }
    if (S(J::get(message, "cmd")) == "news") return 0;  // network
    world->controller->onMessage(message);
    world->loop->advance(std::chrono::seconds(1));
    return 0;
}
