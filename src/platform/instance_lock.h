#pragma once
// One controller per data directory. The first program to claim a directory holds it until it
// ends; a second one learns which process holds it. The desktop application can put its own
// hand-over behind the same interface (passing its link to the first instance instead).
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

class InstanceLock {
  public:
    struct Claim {
        bool owned = false;  // this process holds the directory now
        pid_t holder = 0;    // otherwise the holder's process id (0 when it could not be read)
        std::string error;   // the system's text when the lock could not be tried at all
    };

    virtual ~InstanceLock() = default;
    // Tries once; the claim lasts as long as the object.
    virtual Claim claim() = 0;

    // An flock'ed file in `dir` holding the owner's process id. The kernel drops the lock when
    // the owner ends, however it ends.
    static std::unique_ptr<InstanceLock> lockFile(const std::filesystem::path& dir);
};
