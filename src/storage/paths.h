#pragma once
// Where the client keeps its files and how it reads and writes them: the data directory, the
// sealed sensitive files, the scrubbed application log and the install tree of the program.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Paths {
using Location = std::filesystem::path;

// $XDG_DATA_HOME/KAVELO (default ~/.local/share/KAVELO); computed once, with core/ created.
const Location& dataDir();
// $XDG_CONFIG_HOME/KAVELO (default ~/.config/KAVELO): user defaults and the fallback key file.
const Location& configDir();
Location data(const std::string& name);
Location core(const std::string& name);

// Named locations.
inline Location configJson() {
    return core("config.json");
}
inline Location xrayLog() {
    return core("xray.log");
}
inline Location appLog() {
    return data("kavelo-app.log");
}
inline Location subFile() {
    return data("sub.txt");
}
inline Location nodesFile() {
    return data("nodes.json");
}
inline Location userInfoFile() {
    return data("userinfo.txt");
}
inline Location settingsFile() {
    return data("settings.json");
}
inline Location selFile() {
    return data("sel.txt");
}
inline Location portFile() {
    return data("port.txt");
}

// The install tree (the build tree has the same layout): the directory above the running
// executable's bin/ (or tests/, bench/, fuzz/ in the build tree).
const Location& installRoot();
inline Location xray() {
    return installRoot() / "lib/kavelo/kavelo-core";
}
inline Location assets() {
    return installRoot() / "share/kavelo/xray";
}
inline Location uiDir() {
    return installRoot() / "share/kavelo/ui";
}

bool exists(const Location& url);
// The file's text, sealed files opened; "" when missing, unreadable or not openable.
std::string read(const Location& url);
// Writes the whole file atomically, sealed when sensitive; false (and a log line) on failure.
bool write(const Location& url, std::string_view text);
// The same, and on failure `why` says in Russian, for the user, what went wrong and what to do
// (a full disk, a read-only file system, a missing permission, an unusable vault key).
bool write(const Location& url, std::string_view text, std::string& why);
// Writes `text` sealed; false when the key or the write fails.
bool seal(const Location& url, std::string_view text);
// The vault key, created on first use; empty on failure.
std::vector<uint8_t> key();
bool sensitive(const Location& url);
// Appends one scrubbed, time-stamped line to the application log, control characters of the
// message replaced (Text::oneLine). Never fails.
void log(std::string_view message);
// What storage has to tell the user itself (data set aside after the vault key was found
// damaged), oldest first; each message is handed out once. Any thread.
std::vector<std::string> takeUserNotices();

// Tests only: forget the computed locations so that the XDG variables are read again.
void resetForTesting();
}  // namespace Paths
