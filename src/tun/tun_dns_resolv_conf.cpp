#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>

#include "tun/tun_dns.h"

namespace {

std::optional<std::string> readAll(const std::filesystem::path& file) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            close(fd);
            return std::nullopt;
        }
    }
    close(fd);
    return out;
}

// In place: the file may be a bind mount or a link another tool owns, which a rename would
// break or replace.
bool writeInPlace(const std::filesystem::path& file, const std::string& text) {
    int fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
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
