#pragma once
// Whole-file writes that readers never see half done.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace FileIO {
// Writes `data` to a new temporary file beside `target` (created with `mode`, so it is never
// readable more widely), flushes it to disk and renames it over `target`. On failure the target
// is unchanged, the temporary file is gone and `error` says why.
bool writeAtomic(const std::filesystem::path& target, std::string_view data, unsigned mode,
                 std::string* error = nullptr);
// Like writeAtomic, but never replaces an existing file: false with `existed` set when `target`
// is already there.
bool createAtomic(const std::filesystem::path& target, std::string_view data, unsigned mode,
                  bool& existed, std::string* error = nullptr);
// The whole content of a regular file; nothing when it is missing or cannot be read.
std::optional<std::string> readAll(const std::filesystem::path& file, int* err = nullptr);
// Creates `dir` and its missing parents with mode 0700; errors ignored.
void makeDirs(const std::filesystem::path& dir);
}  // namespace FileIO
