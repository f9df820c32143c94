// kavelo-core over Debian's v2ray 4. Accepts the core's command line
//   run [-test] -format json -c stdin:     (configuration on standard input)
//   run [-test] -c FILE
// with XRAY_LOCATION_ASSET naming the asset directory, refuses configurations that v2ray 4 would
// quietly run differently, and then replaces itself with the core, so that the process id and
// every signal belong to the core: lib/kavelo/tun-core/kavelo-core (v2ray-core 4 with a tun
// inbound) when it is there, else v2ray through the link lib/kavelo/v2ray/kavelo-core, so that
// the process keeps the name "kavelo-core".
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "config_reader.h"
#include "launcher.h"

namespace {

const char* const prog = "kavelo-core";

int usage() {
    std::cerr << prog
              << ": usage: kavelo-core run [-test] -format json -c stdin:\n"
                 "       kavelo-core run [-test] -c FILE\n";
    return 2;
}

std::string selfDir() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return "";
    std::string path(buf.data(), size_t(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Reads a regular file. Opened without blocking, so that a FIFO or a device named by mistake is
// refused instead of waited on.
bool readFile(const std::string& path, std::string& text, std::string& error) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        close(fd);
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, size_t(n));
    }
    close(fd);
    return true;
}

std::string tunCorePath() {
    std::string built = selfDir() + "/tun-core/kavelo-core";
    return access(built.c_str(), X_OK) == 0 ? built : "";
}

std::string v2rayPath() {
    std::string linked = selfDir() + "/v2ray/kavelo-core";
    if (access(linked.c_str(), X_OK) == 0) return linked;
    return "/usr/bin/v2ray";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    if (args.size() < 3 || args[i++] != "run") return usage();
    bool test = false;
    if (args[i] == "-test") {
        test = true;
        ++i;
    }
    std::vector<std::string> rest(args.begin() + long(i), args.end());
    bool fromStdin = rest == std::vector<std::string>{"-format", "json", "-c", "stdin:"};
    if (!fromStdin && !(rest.size() == 2 && rest[0] == "-c")) return usage();

    std::string text;
    if (fromStdin) {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else if (std::string error; !readFile(rest[1], text, error)) {
        std::cerr << prog << ": cannot read the configuration file " << rest[1] << ": " << error
                  << "\n";
        return 1;
    }

    std::string error;
    std::optional<nlohmann::json> parsed = Launcher::readConfig(text, error);
    if (!parsed || !parsed->is_object()) {
        std::cerr << prog << ": " << (parsed ? "the configuration is not a JSON object" : error)
                  << "\n";
        return 1;
    }
    nlohmann::json& config = *parsed;

    std::string exe = tunCorePath();
    Launcher::Backend backend;
    backend.tunCore = !exe.empty();
    if (exe.empty()) exe = v2rayPath();
    Launcher::Review review = Launcher::review(config, backend);
    if (!review.refused.empty()) {
        std::cerr << prog << ": refusing the configuration: this machine's core is v2ray 4, "
                  << "which cannot serve it faithfully:\n";
        for (const auto& m : review.refused) std::cerr << "  - " << m << "\n";
        std::cerr << "Install an Xray core (XRAY_BIN=/path/to/xray bash scripts/fetch-xray.sh "
                     "BUILD_DIR).\n";
        return 1;
    }
    for (const auto& note : review.notes) std::cerr << prog << ": " << note << "\n";

    std::string out;
    try {
        out = config.dump();
    } catch (const std::exception& e) {
        std::cerr << prog << ": cannot encode the configuration: " << e.what() << "\n";
        return 1;
    }
    // The translated configuration lives in an anonymous file that v2ray opens by its /proc
    // name; standard input stays what the caller gave.
    int fd = memfd_create("kavelo-core-config", 0);
    if (fd < 0 || write(fd, out.data(), out.size()) != ssize_t(out.size())) {
        std::cerr << prog << ": cannot hand the configuration over: " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    std::string fdPath = "/proc/self/fd/" + std::to_string(fd);

    if (const char* assets = std::getenv("XRAY_LOCATION_ASSET"); assets && *assets)
        setenv("V2RAY_LOCATION_ASSET", assets, 1);

    std::vector<std::string> v2args = {prog, "-config", fdPath, "-format", "json"};
    if (test) v2args.push_back("-test");
    std::vector<char*> cargs;
    for (auto& a : v2args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execv(exe.c_str(), cargs.data());
    std::cerr << prog << ": cannot start " << exe << ": " << std::strerror(errno) << "\n";
    return 1;
}
