// Any bytes in a sealed file read as "" or, for a plain file of an earlier version, as the text
// itself; nothing crashes.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/paths.h"
#include "text/unicode_text.h"

namespace {

std::filesystem::path root;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavelo-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) abort();
    root = tmpl;
    ::setenv("HOME", tmpl.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    Paths::resetForTesting();
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(Paths::subFile(), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string got = Paths::read(Paths::subFile());
    bool plain = !bytes.starts_with("GCM1:") && Text::validUtf8(bytes);
    if (plain ? got != bytes : !got.empty()) abort();
    // A plain file was sealed on the way and opens to the same text.
    if (plain && Paths::read(Paths::subFile()) != bytes) abort();
    return 0;
}
