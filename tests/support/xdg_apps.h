#pragma once
// Desktop entries and icons in XDG data directories of the test's own, for GIO to find.
//
// GLib reads XDG_DATA_DIRS and XDG_DATA_HOME once per process, at the first use, and keeps them:
// a suite builds one such tree before anything in its process asks GLib (ctest runs every case
// in a process of its own) and checks with `inUse()` that GLib took it.
#include <glib.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

class XdgApps {
  public:
    XdgApps() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kavelo-apps-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        std::filesystem::create_directories(system() / "applications");
        std::filesystem::create_directories(user() / "applications");
    }
    ~XdgApps() {
        if (used_) {
            restore("XDG_DATA_DIRS", oldDirs_);
            restore("XDG_DATA_HOME", oldHome_);
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    XdgApps(const XdgApps&) = delete;
    XdgApps& operator=(const XdgApps&) = delete;

    // The system data directory (XDG_DATA_DIRS) and the user's (XDG_DATA_HOME).
    std::filesystem::path system() const { return root_ / "share"; }
    std::filesystem::path user() const { return root_ / "local"; }

    // Writes `text` to a file under the system directory (or under `base`).
    void write(const std::string& relative, const std::string& text,
               const std::optional<std::filesystem::path>& base = std::nullopt) const {
        const auto file = base.value_or(system()) / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    void entry(const std::string& id, const std::string& body) const {
        write("applications/" + id, "[Desktop Entry]\nType=Application\n" + body);
    }

    // Points GLib's data directories here (for this process and its children).
    void use() {
        if (used_) return;
        used_ = true;
        oldDirs_ = get("XDG_DATA_DIRS");
        oldHome_ = get("XDG_DATA_HOME");
        ::setenv("XDG_DATA_DIRS", system().c_str(), 1);
        ::setenv("XDG_DATA_HOME", user().c_str(), 1);
    }
    // GLib took the system directory (it had not fixed another earlier in the process), and
    // with `andUser` the user's too.
    bool inUse(bool andUser = true) const {
        const gchar* const* dirs = g_get_system_data_dirs();
        if (!dirs || !dirs[0] || system() != dirs[0] || dirs[1]) return false;
        return !andUser || user() == g_get_user_data_dir();
    }

    // A 1×1 PNG.
    static std::string png() {
        gsize n = 0;
        guchar* bytes = g_base64_decode(
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU"
            "5"
            "ErkJggg==",
            &n);
        std::string out(reinterpret_cast<char*>(bytes), n);
        g_free(bytes);
        return out;
    }

  private:
    static std::optional<std::string> get(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::filesystem::path root_;
    bool used_ = false;
    std::optional<std::string> oldDirs_, oldHome_;
};
