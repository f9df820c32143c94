#include "tun/tun_dns.h"
#include "tun/tun_helper_cmd.h"

namespace {

class ResolvedDns : public TunDns {
  public:
    explicit ResolvedDns(std::string tool) : tool_(std::move(tool)) {}

    bool set(const std::string& ifName, const std::vector<std::string>& servers) override {
        if (servers.empty()) return false;
        std::vector<std::string> dns = {"dns", ifName};
        dns.insert(dns.end(), servers.begin(), servers.end());
        ifName_ = ifName;
        first_ = servers.front();
        // "~." routes every name to this link; the default route keeps it in use for names no
        // other link claims.
        const std::vector<std::vector<std::string>> steps = {
            dns, {"domain", ifName, "~."}, {"default-route", ifName, "yes"}};
        for (const auto& step : steps) {
            if (TunHelper::cmd(tool_, step).status != 0) {
                revert();
                return false;
            }
        }
        return true;
    }

    bool active() override {
        if (ifName_.empty()) return false;
        auto r = TunHelper::cmd(tool_, {"dns", ifName_});
        return r.status == 0 && r.output.find(": " + first_) != std::string::npos;
    }

    void revert() override {
        if (ifName_.empty()) return;
        TunHelper::cmd(tool_, {"revert", ifName_});
        ifName_.clear();
    }

    std::string name() const override { return "systemd-resolved"; }

  private:
    std::string tool_;
    std::string ifName_;
    std::string first_;
};

}  // namespace

std::unique_ptr<TunDns> makeResolvedDns(std::string resolvectl) {
    return std::make_unique<ResolvedDns>(std::move(resolvectl));
}

bool resolvedAnswers(const std::string& resolvectl) {
    return TunHelper::cmd(resolvectl, {"--no-pager", "status"}).status == 0;
}
