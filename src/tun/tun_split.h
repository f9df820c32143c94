#pragma once
// Split tunnelling, the helper's side. The processes chosen by the user live in a cgroup v2 group
// of this helper run; the nftables table `splitTable` marks the packets of sockets made in that
// group ("bypass") or of all others ("only"), and an ip rule sends marked packets by the route
// table `splitRouteTable`, a copy of the main table without the tunnel's routes. A marked packet
// still carries the tunnel's source address when its socket chose it by the main table, so it is
// masqueraded on its way out; its connection keeps the mark (conntrack) so that the replies pass
// a strict reverse-path check (net.ipv4.conf.all.src_valid_mark is 1 while this is in place).
// What is in place, the group and where each moved process came from are also written to
// `splitStateFile` in the state directory, so that the next helper undoes what a killed one left.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace TunHelper {

inline constexpr const char* splitTable = "kavelo_split";
inline constexpr unsigned splitMark = 0x6b76;
inline constexpr int splitRouteTable = 27510;
inline constexpr int splitRulePriority = 27510;
// Groups are named this, the helper's process id and a random part: cgroups are the whole
// machine's, while every network namespace may have a helper of its own.
inline constexpr const char* splitGroupPrefix = "kavelo-split.";
inline constexpr const char* splitStateFile = "split.json";

// The user whose processes "P" moves.
void splitServe(uid_t uid);
// "X<mode>": nothing when done, else the message for the user. While the tunnel is down the
// mode is only checked and kept; while it is up it is applied at once (a failed change leaves
// the earlier mode in place, a failed start leaves nothing).
std::optional<std::string> splitSetMode(const std::string& mode);
// "P<pid>": nothing when done, else the message for the user.
std::optional<std::string> splitMove(const std::string& pid);
// At the end of "U": the kept mode put in place (nothing to do when "off"). Nothing when done,
// else the message, with nothing of the feature left.
std::optional<std::string> splitApply();
// Removes everything of the feature and moves every process of the group back where it came
// from; the mode is kept.
void splitRemove();
// At start: undoes what an earlier helper that was killed left, unless that helper still runs.
void splitRecover();

// The nft transaction that puts the table in place for "bypass" or "only" (replacing an earlier
// copy in the same transaction), the group named as nft finds it below /sys/fs/cgroup.
std::string splitRuleset(const std::string& mode, const std::string& group);
// The `ip -4 route add` arguments (after "add") that copy the routes of `ip -4 -j route show
// table main` into the split route table, leaving out those through `tunIf`.
std::vector<std::vector<std::string>> splitRoutes(const std::string& mainJson,
                                                  const std::string& tunIf);

}  // namespace TunHelper
