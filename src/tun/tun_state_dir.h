#pragma once
// The helper's state directory (root's, 0700): what a helper that was killed leaves for the next
// one. Opened without following a link, and used only when it is a directory of this user that
// nobody else may write.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace TunHelper {

class StateDir {
  public:
    // Created 0700 when `create` and missing.
    StateDir(const std::filesystem::path& dir, bool create);
    ~StateDir();
    StateDir(const StateDir&) = delete;
    StateDir& operator=(const StateDir&) = delete;
    bool usable() const { return fd_ >= 0; }
    // Not there at all, which is no failure when only looking for a file.
    bool missing() const { return missing_; }

    // Written 0600 to a fresh file beside `name`, flushed and renamed over it, so that a crash
    // leaves either the earlier text or this one.
    bool save(const char* name, std::string_view text) const;
    // The file's text: nothing when there is none, or when what is there is not a plain file of
    // this user that only it can write, or larger than `limit`.
    std::optional<std::string> read(const char* name, off_t limit) const;
    bool has(const char* name) const;
    void forget(const char* name) const;

  private:
    int fd_ = -1;
    bool missing_ = false;
};

}  // namespace TunHelper
