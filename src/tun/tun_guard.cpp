// "G": the IPv6 block, loaded and confirmed in one nft transaction.
#include <sstream>

#include "tun/tun_helper.h"
#include "tun/tun_helper_cmd.h"

namespace TunHelper {
namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// "BODY # handle N" of an object the kernel created: BODY, or nothing without a handle.
std::optional<std::string> handled(const std::string& line) {
    const std::string mark = " # handle ";
    auto at = line.rfind(mark);
    if (at == std::string::npos || at + mark.size() == line.size()) return std::nullopt;
    if (line.find_first_not_of("0123456789", at + mark.size()) != std::string::npos)
        return std::nullopt;
    return line.substr(0, at);
}

}  // namespace

bool v6Confirmed(const std::string& echoed) {
    const std::string chainPrefix = std::string("add chain inet ") + v6Table + " out {";
    const std::string rulePrefix = std::string("add rule inet ") + v6Table + " out ";
    bool chain = false, loopback = false, reject = false;
    std::istringstream lines(echoed);
    std::string line;
    while (std::getline(lines, line)) {
        auto body = handled(line);
        if (!body) continue;
        if (startsWith(*body, chainPrefix)) {
            chain = body->find("type filter hook output ") != std::string::npos &&
                    body->find("policy accept;") != std::string::npos;
            continue;
        }
        if (!chain || !startsWith(*body, rulePrefix)) continue;
        const std::string rule = body->substr(rulePrefix.size());
        // In the order they were placed in the chain: loopback passes first.
        if (!loopback)
            loopback = rule == "oifname \"lo\" accept";
        else
            reject = reject || rule == "reject with icmpv6 admin-prohibited";
    }
    return chain && loopback && reject;
}

bool guardIPv6() {
    // --echo has the kernel report every object the committed transaction created, and
    // --handle prints the handle it gave each: this one run both loads the table and proves it
    // is there.
    auto r = cmd("nft", {"--echo", "--handle", "-f", "-"}, std::string(v6Ruleset));
    return r.status == 0 && v6Confirmed(r.output);
}

}  // namespace TunHelper
