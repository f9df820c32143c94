#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/file_io.h"
#include "platform/process.h"
#include "sysproxy/runner.h"
#include "text/unicode_text.h"

extern char** environ;

namespace SysProxy {
namespace {

std::string findTool(const std::string& tool) {
    gchar* found = g_find_program_in_path(tool.c_str());
    std::string path = found ? found : "";
    g_free(found);
    return path;
}

class SystemRunner : public Runner {
  public:
    RunResult run(const Command& command) override {
        RunResult r;
        if (command.empty()) {
            r.output = "empty command";
            return r;
        }
        std::string path = findTool(command[0]);
        if (path.empty()) {
            r.output = command[0] + ": not found";
            return r;
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            r.output = g_strerror(errno);
            return r;
        }
        Process::Options o;
        o.executable = path;
        o.args.assign(command.begin() + 1, command.end());
        for (char** e = environ; *e; ++e) o.env.push_back(*e);
        o.outputFd = fds[1];
        std::string error;
        auto p = Process::spawn(o, error);
        close(fds[1]);
        if (!p) {
            close(fds[0]);
            r.output = error;
            return r;
        }
        std::string bytes = FileIO::readAll(fds[0]).value_or("");
        close(fds[0]);
        while (!p->waitFor(std::chrono::hours(1))) {
        }
        auto exit = p->exitStatus();
        r.status = exit->signal ? 128 + exit->signal : exit->code;
        if (Text::validUtf8(bytes)) r.output = bytes;
        return r;
    }

    bool available(const std::string& tool) override { return !findTool(tool).empty(); }
};

std::mutex runnerLock;
// Never destroyed: background work may still read it while the process exits.
std::shared_ptr<Runner>& installed = *new std::shared_ptr<Runner>;

}  // namespace

std::shared_ptr<Runner> systemRunner() {
    static const auto r = std::make_shared<SystemRunner>();
    return r;
}

std::shared_ptr<Runner> runner() {
    std::lock_guard g(runnerLock);
    return installed ? installed : systemRunner();
}

void setRunner(std::shared_ptr<Runner> r) {
    std::lock_guard g(runnerLock);
    installed = std::move(r);
}

}  // namespace SysProxy
