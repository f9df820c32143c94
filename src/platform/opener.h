#pragma once
// Opens addresses and files with the desktop's default handler.
#include <filesystem>
#include <memory>
#include <string>

class Opener {
  public:
    virtual ~Opener() = default;
    // A web address (http: or https:) in the desktop's browser; any other URI is dropped.
    // Failures are silent.
    virtual void openUri(const std::string& uri) = 0;
    // A local file, with the default application for its type. Failures are silent.
    virtual void openFile(const std::filesystem::path& file) = 0;
};

// The desktop's handlers through GIO.
std::shared_ptr<Opener> desktopOpener();
