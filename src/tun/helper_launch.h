#pragma once
// Starting the privileged helper: through pkexec, whose polkit action carries the administrator
// prompt, or directly when the application already runs as root. Always an argument vector.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace HelperLaunch {

inline constexpr const char* pkexec = "/usr/bin/pkexec";
// pkexec's status when the user dismissed the authentication dialog.
inline constexpr int dismissed = 126;
// pkexec's status when it did not run the program (not authorised, no agent to ask, ...).
inline constexpr int notRun = 127;

// The command line, program first: pkexec EXECUTABLE SOCKET UID, or the same without pkexec
// for root.
std::vector<std::string> command(const std::filesystem::path& executable,
                                 const std::filesystem::path& socket, uid_t uid);

struct Outcome {
    int status = -1;     // exit status (128 + signal when killed); -1 when it could not start
    std::string output;  // what it wrote to standard output and error, or the start error
    bool viaPkexec = false;
};
// Whether pkexec's output says no polkit authentication agent could ask for the password:
// without one registered it tries a textual agent on the controlling terminal, which a desktop
// program has not.
bool noAgent(const Outcome& outcome);

// Runs the command for the real user id and waits until it returns: the helper detaches once
// its checks pass, so this covers only the prompt and those checks.
Outcome run(const std::filesystem::path& executable, const std::filesystem::path& socket);

}  // namespace HelperLaunch
