#pragma once
#include <string>

namespace AppInfo {
// The build's version, from the project version.
inline const std::string version = KAVELO_VERSION;
// The application identifier (desktop file, single-instance name, keyring item).
inline const std::string id = "example.kavelo.client";
}  // namespace AppInfo
