#include "support/v2ray_only_core.h"

#include "support/run_tool.h"

namespace fs = std::filesystem;

bool tunCoreBuilt() {
    return fs::exists(tool::buildPath("lib/kavelo/tun-core/kavelo-core"));
}

std::string v2rayOnlyCore(const fs::path& dir) {
    fs::path exe = dir / "kavelo-core";
    if (fs::exists(exe)) return exe.string();
    fs::create_directories(dir / "v2ray");
    fs::copy_file(tool::buildPath("lib/kavelo/kavelo-core-launcher"), exe);
    fs::create_symlink(fs::canonical(tool::buildPath("lib/kavelo/v2ray/kavelo-core")),
                       dir / "v2ray" / "kavelo-core");
    return exe.string();
}
