// kavelo-cli split-run -- CMD [ARGS...]: runs CMD as a chosen application of split tunnelling.
// The running connection of this user and data directory (the application, connect or bridge)
// has the helper move this very process into the split group, then CMD takes its place.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/command.h"
#include "platform/user_socket.h"
#include "storage/paths.h"

namespace {

// The helper may first have to finish a start under way.
constexpr int answerTimeoutMs = 60000;

int run(Cli::Args args) {
    if (!args.empty() && args[0] == "--") args.erase(args.begin());
    if (args.empty()) throw Cli::UsageError("needs a command: split-run -- CMD [ARGS...]");
    std::string error;
    auto answer = UserSocket::ask(Paths::data("split.sock"), "run", answerTimeoutMs, error);
    if (!answer) {
        std::fprintf(stderr,
                     "kavelo-cli split-run: нет запущенного подключения KAVELO (%s). Запустите "
                     "KAVELO или kavelo-cli connect --mode tun --split bypass|only и "
                     "повторите\n",
                     error.c_str());
        return 1;
    }
    if (*answer != "ok") {
        const std::string why = answer->starts_with("E") ? answer->substr(1) : *answer;
        std::fprintf(stderr, "kavelo-cli split-run: %s\n", why.c_str());
        return 1;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "kavelo-cli split-run: не удалось запустить %s: %s\n", argv[0],
                 std::strerror(errno));
    return 127;
}

Cli::Registrar registrar({"split-run",
                          "split-run -- CMD [ARGS...]  (runs CMD as a chosen application of "
                          "split tunnelling of the running TUN connection; exits with CMD's "
                          "status, 127 when CMD cannot be run, 1 without such a connection)",
                          run});

}  // namespace
