#pragma once
// A few small string values remembered between runs ("kavelo.mode", "kavelo.email",
// "previewSeen", "newsSeen"), kept as one JSON object in $XDG_CONFIG_HOME/KAVELO/defaults.json.
// Safe to use from any thread. A missing or malformed file holds no values.
#include <optional>
#include <string>

namespace UserDefaults {
// The string under `key`; nothing when absent or not a string.
std::optional<std::string> get(const std::string& key);
// The string under `key`, or `fallback`.
std::string string(const std::string& key, const std::string& fallback = "");
// Stores `value` under `key`, rewriting the file atomically; false (and a log line) on failure.
bool set(const std::string& key, const std::string& value);
// Removes `key`; true when it is absent afterwards.
bool remove(const std::string& key);
}  // namespace UserDefaults
