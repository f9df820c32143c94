#pragma once
#include <string>

namespace AppInfo {
// The build's version, from the project version.
inline const std::string version = KAVELO_VERSION;
}  // namespace AppInfo
