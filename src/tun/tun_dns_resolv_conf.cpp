#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>

#include "platform/file_io.h"
#include "tun/tun_dns.h"
#include "tun/tun_state_dir.h"

namespace {

// The first line of every file this backend writes: how a later helper recognises the text
// of one that was killed.
constexpr std::string_view marker = "# Written by KAVELO while the VPN tunnel is up.\n";
// The original, kept in the state directory while the tunnel is up.
constexpr const char* savedName = "resolv.conf.orig";
// Far more than any resolver file; a larger one there is not ours.
constexpr off_t savedLimit = 1 << 20;

std::optional<std::string> readAll(const std::filesystem::path& file) {
    std::string error;
    return FileIO::readAll(file, error);
}

// In place: the file may be a bind mount or a link another tool owns, which a rename would
// break or replace.
bool writeInPlace(const std::filesystem::path& file, std::string_view text) {
    int fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    if (!FileIO::writeAll(fd, text)) {
        close(fd);
        return false;
    }
    return close(fd) == 0;
}

// The address of the first "nameserver" line.
std::string firstNameserver(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        if (words >> key >> value && key == "nameserver") return value;
    }
    return "";
}

using TunHelper::StateDir;

class ResolvConfDns : public TunDns {
  public:
    ResolvConfDns(std::filesystem::path file, std::filesystem::path stateDir)
        : file_(std::move(file)), stateDir_(std::move(stateDir)) {}

    bool set(const std::string&, const std::vector<std::string>& servers) override {
        if (servers.empty()) return false;
        // What a killed helper left goes back first, so that the original read now is the
        // user's and not the tunnel's.
        if (!restoreResolvConf(file_, stateDir_)) return false;
        auto original = readAll(file_);
        if (!original) return false;
        // Without a copy that outlives this process the original would die with it.
        StateDir dir(stateDir_, true);
        if (!dir.usable() || !dir.save(savedName, *original)) return false;
        std::string text(marker);
        for (const auto& s : servers) text += "nameserver " + s + "\n";
        if (!writeInPlace(file_, text)) {
            writeInPlace(file_, *original);
            dir.forget(savedName);
            return false;
        }
        original_ = std::move(*original);
        written_ = text;
        first_ = servers.front();
        return true;
    }

    bool active() override {
        if (!original_) return false;
        auto now = readAll(file_);
        return now && firstNameserver(*now) == first_;
    }

    void revert() override {
        if (!original_) return;
        const std::string original = std::move(*original_);
        original_.reset();
        // Another program that rewrote the file meanwhile has the newer word; keep its text. A
        // copy that could not be put back stays for the next helper.
        auto now = readAll(file_);
        if (now && *now == written_ && !writeInPlace(file_, original)) return;
        StateDir dir(stateDir_, false);
        if (dir.usable()) dir.forget(savedName);
    }

    std::string name() const override { return "resolv.conf"; }

  private:
    std::filesystem::path file_;
    std::filesystem::path stateDir_;
    std::optional<std::string> original_;
    std::string written_;
    std::string first_;
};

}  // namespace

bool restoreResolvConf(const std::filesystem::path& file, const std::filesystem::path& stateDir) {
    StateDir dir(stateDir, false);
    if (!dir.usable()) return dir.missing();
    if (!dir.has(savedName)) return true;
    // Only the tunnel's text is replaced: a file another program wrote since is the newer word.
    // Anything in the copy's place that is not a plain file of ours is dropped unread.
    auto saved = dir.read(savedName, savedLimit);
    auto now = readAll(file);
    if (saved && now && now->starts_with(marker) && !writeInPlace(file, *saved)) return false;
    dir.forget(savedName);
    return true;
}

std::unique_ptr<TunDns> makeResolvConfDns(std::filesystem::path file,
                                          std::filesystem::path stateDir) {
    return std::make_unique<ResolvConfDns>(std::move(file), std::move(stateDir));
}
