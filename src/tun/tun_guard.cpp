// "G": the IPv6 block. Once loaded it stays until the machine restarts, so a listing that shows
// it whole is the usual answer (a few milliseconds); otherwise one nft transaction loads it and
// confirms it (tens of milliseconds: the kernel waits out readers of the old hooks). Within one
// helper run, a ruleset whose generation has not moved since the last listing is unchanged, so
// later starts need no nft run at all.
#include <arpa/inet.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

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

using Json = nlohmann::json;

const Json& member(const Json& object, const char* key) {
    static const Json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

bool loopbackAccept(const Json& expr) {
    if (!expr.is_array() || expr.size() != 2) return false;
    const Json& match = member(expr[0], "match");
    return member(match, "op") == "==" &&
           member(member(match, "left"), "meta") == Json{{"key", "oifname"}} &&
           member(match, "right") == "lo" && expr[1].is_object() && expr[1].contains("accept");
}

bool rejectProhibited(const Json& expr) {
    if (!expr.is_array() || expr.size() != 1) return false;
    const Json& reject = member(expr[0], "reject");
    return member(reject, "type") == "icmpv6" && member(reject, "expr") == "admin-prohibited";
}

// The kernel's ruleset generation, which every committed nftables change moves on.
std::optional<uint32_t> rulesetGeneration() {
    const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (s < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        nfgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
    request.header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.nfgen_family = AF_UNSPEC;
    request.body.version = NFNETLINK_V0;
    timeval timeout{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) char reply[4096];
    ssize_t n = -1;
    if (::sendto(s, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == ssize_t(request.header.nlmsg_len))
        n = ::recv(s, reply, sizeof reply, 0);
    ::close(s);
    if (n <= 0) return std::nullopt;
    auto* h = reinterpret_cast<nlmsghdr*>(reply);
    // The answer to GETGEN is a NEWGEN message.
    if (!NLMSG_OK(h, size_t(n)) ||
        h->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN) ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg)))
        return std::nullopt;
    const char* at = static_cast<const char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(nfgenmsg));
    const char* end = reinterpret_cast<const char*>(h) + h->nlmsg_len;
    while (end - at >= NLA_HDRLEN) {
        nlattr attribute;
        std::memcpy(&attribute, at, sizeof attribute);
        if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > end - at) break;
        if ((attribute.nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID &&
            attribute.nla_len >= NLA_HDRLEN + sizeof(uint32_t)) {
            uint32_t id;
            std::memcpy(&id, at + NLA_HDRLEN, sizeof id);
            return ntohl(id);
        }
        at += NLA_ALIGN(attribute.nla_len);
    }
    return std::nullopt;
}

// The generation at which this run last saw the table whole.
std::optional<uint32_t> confirmedGeneration;

}  // namespace

bool v6Listed(const std::string& listing) {
    const Json doc = Json::parse(listing, nullptr, false);
    const Json& items = member(doc, "nftables");
    if (!items.is_array()) return false;
    bool chain = false;
    std::vector<const Json*> rules;
    for (const auto& item : items) {
        const Json& c = member(item, "chain");
        if (member(c, "name") == "out" && member(c, "table") == v6Table)
            chain = member(c, "family") == "inet" && member(c, "type") == "filter" &&
                    member(c, "hook") == "output" && member(c, "prio") == 0 &&
                    member(c, "policy") == "accept";
        const Json& r = member(item, "rule");
        if (member(r, "chain") == "out" && member(r, "table") == v6Table)
            rules.push_back(&member(r, "expr"));
    }
    // Exactly the two rules, loopback first: anything put before the reject could let packets by.
    return chain && rules.size() == 2 && loopbackAccept(*rules[0]) && rejectProhibited(*rules[1]);
}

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
    const auto before = rulesetGeneration();
    if (before && confirmedGeneration == before) return true;
    confirmedGeneration.reset();
    auto listed = cmd("nft", {"--json", "list", "table", "inet", v6Table});
    if (listed.status == 0 && v6Listed(listed.output)) {
        // Kept only when nothing changed while the listing ran.
        if (before && rulesetGeneration() == before) confirmedGeneration = before;
        return true;
    }
    // --echo has the kernel report every object the committed transaction created, and
    // --handle prints the handle it gave each: this one run both loads the table and proves it
    // is there.
    auto r = cmd("nft", {"--echo", "--handle", "-f", "-"}, std::string(v6Ruleset));
    return r.status == 0 && v6Confirmed(r.output);
}

}  // namespace TunHelper
