#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>

#include "platform/file_io.h"
#include "tun/tun_dns.h"

namespace {

std::optional<std::string> readAll(const std::filesystem::path& file) {
    std::string error;
    return FileIO::readAll(file, error);
}

// In place: the file may be a bind mount or a link another tool owns, which a rename would
// break or replace.
bool writeInPlace(const std::filesystem::path& file, const std::string& text) {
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

class ResolvConfDns : public TunDns {
  public:
    explicit ResolvConfDns(std::filesystem::path file) : file_(std::move(file)) {}

    bool set(const std::string&, const std::vector<std::string>& servers) override {
        if (servers.empty()) return false;
        auto original = readAll(file_);
        if (!original) return false;
        std::string text = "# Written by KAVELO while the VPN tunnel is up.\n";
        for (const auto& s : servers) text += "nameserver " + s + "\n";
        if (!writeInPlace(file_, text)) {
            writeInPlace(file_, *original);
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
        // Another program that rewrote the file meanwhile has the newer word; keep its text.
        auto now = readAll(file_);
        if (now && *now == written_) writeInPlace(file_, *original_);
        original_.reset();
    }

    std::string name() const override { return "resolv.conf"; }

  private:
    std::filesystem::path file_;
    std::optional<std::string> original_;
    std::string written_;
    std::string first_;
};

}  // namespace

std::unique_ptr<TunDns> makeResolvConfDns(std::filesystem::path file) {
    return std::make_unique<ResolvConfDns>(std::move(file));
}
