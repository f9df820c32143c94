#include "support/temp_home.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "storage/paths.h"

TempHome::TempHome() : TempHome(Options{}) {}

TempHome::TempHome(Options options) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavelo-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const auto& dir : {home(), dataHome(), configHome(), runtimeDir()}) {
        std::filesystem::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
    }
    set("HOME", home().string());
    set("XDG_DATA_HOME", dataHome().string());
    set("XDG_CONFIG_HOME", configHome().string());
    set("XDG_RUNTIME_DIR", runtimeDir().string());
    if (!options.keepSessionBus) set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    Paths::resetForTesting();
}

TempHome::~TempHome() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    Paths::resetForTesting();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void TempHome::set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
        const char* old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}
