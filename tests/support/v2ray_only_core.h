#pragma once
// The build tree's core launcher as it runs where the tun core is not built: in front of
// Debian's v2ray alone.
#include <filesystem>
#include <string>

// True when the build tree holds the tun core, which the launcher then execs instead of v2ray.
bool tunCoreBuilt();

// Copies the launcher into `dir` (the launcher looks for its cores beside its own executable,
// a link would lead it back to the build tree) with the v2ray link beside it but no tun core;
// returns the copy's path, to be run as the build tree's lib/kavelo/kavelo-core is.
std::string v2rayOnlyCore(const std::filesystem::path& dir);
