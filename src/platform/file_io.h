#pragma once
// Whole-file writes that readers never see half done.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace FileIO {
// Errors follow one rule here as in Process, KeyStore and Deployment: an operation that can fail
// returns false or nothing and puts the reason, as text naming what failed, into the `error` its
// caller passes. Where a caller must tell an expected absence from a failure, the absence leaves
// `error` empty. Only the descriptor-level calls leave the reason in errno, like the system
// calls they wrap.

// Writes all of `data` to `fd`, going on after short writes and interruptions. False on failure,
// with errno as the failing write left it.
bool writeAll(int fd, std::string_view data);
// Reads `fd` to its end, going on after interruptions. Nothing on failure, with errno as the
// failing read left it.
std::optional<std::string> readAll(int fd);

// Writes `data` to a new temporary file beside `target` (created with `mode`, so it is never
// readable more widely), flushes it to disk and renames it over `target`. On failure the target
// is unchanged and the temporary file is gone. The temporary file is named `target` + ".tmp-" +
// six characters and stays locked (flock) until it is renamed. A failure leaves its cause in
// errno too.
bool writeAtomic(const std::filesystem::path& target, std::string_view data, unsigned mode,
                 std::string& error);
// Like writeAtomic, but never replaces an existing file: false with `error` empty when `target`
// is already there.
bool createAtomic(const std::filesystem::path& target, std::string_view data, unsigned mode,
                  std::string& error);
// The whole content of a regular file: nothing with `error` empty when it is missing, nothing
// with `error` set when it cannot be read. `info` receives the file's status when it was opened.
std::optional<std::string> readAll(const std::filesystem::path& file, std::string& error,
                                   struct stat* info = nullptr);
// Creates `dir` and its missing parents with mode 0700; errors ignored.
void makeDirs(const std::filesystem::path& dir);
// Removes the temporary files that writes of this user in `dir` left behind when they were cut
// off (killed before the rename): files named like those of writeAtomic, not modified for
// `minAge` and not locked by a writer. Returns how many were removed; errors ignored.
int removeStaleTemps(const std::filesystem::path& dir, std::chrono::seconds minAge);

// An exclusive flock on `file` (created 0600 if missing), held while the object lives. Serialises
// work across processes; held() is false when the file could not be opened or locked.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& file);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};
}  // namespace FileIO
