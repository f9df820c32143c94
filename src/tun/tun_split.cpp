#include "tun/tun_split.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "tun/tun_cgroup.h"
#include "tun/tun_helper.h"
#include "tun/tun_helper_cmd.h"
#include "tun/tun_state_dir.h"

using Json = nlohmann::json;

namespace TunHelper {
namespace {

constexpr const char* noV2 =
    "Раздельное туннелирование недоступно: в системе не смонтирована иерархия cgroup v2. "
    "Включите её (параметр ядра systemd.unified_cgroup_hierarchy=1) или выключите раздельное "
    "туннелирование";
constexpr const char* notOn =
    "Раздельное туннелирование не включено — выберите режим и подключитесь в режиме TUN";
constexpr const char* gone = "Процесс уже завершился";
constexpr const char* foreign = "Процесс принадлежит другому пользователю";
constexpr const char* badPid = "Неверный номер процесса";
constexpr const char* srcValidMark = "/proc/sys/net/ipv4/conf/all/src_valid_mark";
// Far more than any state of ours; a larger file there is not ours.
constexpr off_t stateLimit = 1 << 20;
// Processes whose origin is kept; more is no use of the feature.
constexpr size_t recordLimit = 2000;

struct Record {
    pid_t pid = 0;
    unsigned long long start = 0;
    std::string origin;
};

struct State {
    std::string mode = "off";  // kept across "D" and "U"
    bool applied = false;      // group, rule, route table and nft table in place
    std::string mount;         // the hierarchy, while applied
    std::string group;         // the group's name under it
    // The setting's value before this feature changed it.
    std::optional<std::string> srcValidMarkBefore;
    std::vector<Record> records;
};

State state;
uid_t servedUid = 0;
std::string runGroup;

const std::string& groupName() {
    if (runGroup.empty()) {
        unsigned int random = 0;
        if (getrandom(&random, sizeof random, 0) != sizeof random)
            random =
                static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
        char tail[16];
        std::snprintf(tail, sizeof tail, "%08x", random);
        runGroup = std::string(splitGroupPrefix) + std::to_string(getpid()) + "." + tail;
    }
    return runGroup;
}

bool validGroup(const std::string& name) {
    const std::string prefix = splitGroupPrefix;
    if (name.size() <= prefix.size() || name.size() > 64 || name.compare(0, prefix.size(), prefix))
        return false;
    return name.find_first_not_of("0123456789abcdef.", prefix.size()) == std::string::npos &&
           name.find("..") == std::string::npos;
}

std::string groupDir() {
    return state.mount + "/" + state.group;
}

// Why a group could not be made, for the user.
std::string groupError(const std::string& mount, int error) {
    std::string why;
    switch (error) {
        case EROFS:
            why = "иерархия смонтирована только для чтения";
            break;
        case EACCES:
        case EPERM:
            why = "нет прав";
            break;
        case EAGAIN:
        case ENOSPC:
            why = "достигнут предел числа групп";
            break;
        default:
            why = "ошибка " + std::to_string(error);
    }
    return "Раздельное туннелирование недоступно: не удалось создать группу процессов в " + mount +
           " (" + why + ") — выключите раздельное туннелирование";
}

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// This process as the state file names its owner.
std::optional<Cgroup::Process> self() {
    return Cgroup::process(getpid());
}

bool saveState() {
    Json procs = Json::array();
    for (const auto& r : state.records)
        procs.push_back({{"pid", r.pid}, {"start", r.start}, {"origin", r.origin}});
    Json doc = {{"group", state.group}, {"procs", procs}};
    if (auto me = self()) doc["owner"] = {{"pid", getpid()}, {"start", me->start}};
    if (state.srcValidMarkBefore) doc["srcValidMark"] = *state.srcValidMarkBefore;
    StateDir dir(settings().stateDir, true);
    return dir.usable() && dir.save(splitStateFile, doc.dump());
}

void forgetState() {
    StateDir dir(settings().stateDir, false);
    if (dir.usable()) dir.forget(splitStateFile);
}

std::optional<std::string> readSetting(const char* file) {
    std::string error;
    auto text = FileIO::readAll(file, error);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return text;
}

bool writeSetting(const char* file, const std::string& value) {
    int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = FileIO::writeAll(fd, value + "\n");
    return close(fd) == 0 && ok;
}

bool alive(pid_t pid, unsigned long long start) {
    auto p = Cgroup::process(pid);
    return p && p->start == start && p->state != 'Z' && p->state != 'X';
}

// Where a process of the group goes back to: the origin of the nearest recorded process among
// itself and its ancestors, else that of the first recorded process.
std::string originOf(pid_t pid) {
    pid_t at = pid;
    for (int depth = 0; depth < 256 && at > 1; ++depth) {
        auto p = Cgroup::process(at);
        if (!p) break;
        for (const auto& r : state.records)
            if (r.pid == at && r.start == p->start) return r.origin;
        at = p->ppid;
    }
    return state.records.empty() ? "/" : state.records.front().origin;
}

// Deleted by priority until none is left, so that copies of earlier runs go too.
void deleteRules() {
    for (int i = 0; i < 16; ++i)
        if (cmd("ip", {"-4", "rule", "del", "pref", std::to_string(splitRulePriority)}).status != 0)
            break;
}

void removeRule() {
    deleteRules();
    cmd("ip", {"-4", "route", "flush", "table", std::to_string(splitRouteTable)});
}

void removeGroup() {
    if (state.mount.empty() || state.group.empty()) return;
    const std::string dir = groupDir();
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return;
    // Frozen, nobody in the group forks while its members are listed and moved.
    Cgroup::freeze(dir, true);
    for (int round = 0; round < 20; ++round) {
        auto members = Cgroup::procs(dir);
        if (members.empty()) break;
        for (pid_t pid : members)
            if (!Cgroup::moveBack(state.mount, originOf(pid), pid))
                log("TUN split: процесс " + std::to_string(pid) + " не возвращён");
    }
    // A process that has just ended may keep the group busy a moment longer.
    for (int i = 0; i < 100; ++i) {
        if (rmdir(dir.c_str()) == 0 || errno == ENOENT) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Cgroup::freeze(dir, false);
    log("TUN split: группа " + dir + " не удалена");
}

std::string failed(const std::string& what, const std::string& output) {
    std::string text = "Раздельное туннелирование: " + what;
    std::string detail = firstChars(output, 160);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}

// The copy of the main table's routes, refreshed; nothing when done.
std::optional<std::string> copyRoutes() {
    const std::string table = std::to_string(splitRouteTable);
    cmd("ip", {"-4", "route", "flush", "table", table});
    auto main = cmd("ip", {"-4", "-j", "route", "show", "table", "main"});
    if (main.status != 0) return failed("не прочитаны маршруты", main.output);
    for (auto args : splitRoutes(main.output, ifName())) {
        args.insert(args.end(), {"table", table});
        std::vector<std::string> argv = {"-4", "route", "add"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = cmd("ip", argv);
        if (r.status != 0) log("TUN split: маршрут не скопирован: " + firstChars(r.output, 160));
    }
    return std::nullopt;
}

std::optional<std::string> addRule() {
    deleteRules();
    auto r = cmd("ip", {"-4", "rule", "add", "pref", std::to_string(splitRulePriority), "fwmark",
                        hex(splitMark), "lookup", std::to_string(splitRouteTable)});
    if (r.status != 0) return failed("не добавлено правило маршрутизации", r.output);
    return std::nullopt;
}

// Starts the feature from nothing: the state written first, then the group; nothing when done.
std::optional<std::string> startFeature(const std::string& mount) {
    StateDir dir(settings().stateDir, false);
    if (dir.usable()) {
        if (auto text = dir.read(splitStateFile, stateLimit)) {
            const Json doc = Json::parse(*text, nullptr, false);
            const Json owner = doc.is_object() ? doc.value("owner", Json()) : Json();
            if (owner.is_object() && owner.value("pid", 0) != getpid() &&
                alive(owner.value("pid", 0), owner.value("start", 0ULL)))
                return "Раздельное туннелирование уже включил другой запуск помощника TUN — "
                       "отключите его";
        }
    }
    state.mount = mount;
    state.group = groupName();
    state.records.clear();
    state.srcValidMarkBefore.reset();
    if (auto before = readSetting(srcValidMark); before && *before != "1")
        state.srcValidMarkBefore = *before;
    if (!saveState()) {
        state.group.clear();
        return "Раздельное туннелирование: не удалось записать состояние в " +
               settings().stateDir.string();
    }
    if (mkdir(groupDir().c_str(), 0755) != 0) {
        const int error = errno;
        forgetState();
        state.group.clear();
        return groupError(mount, error);
    }
    state.applied = true;
    return std::nullopt;
}

std::optional<std::string> applyMode(const std::string& mode) {
    auto mount = Cgroup::v2Mount();
    if (!mount) return std::string(noV2);
    const bool wasApplied = state.applied;
    if (wasApplied && *mount != state.mount) {
        splitRemove();
        return std::string(noV2);
    }
    if (!wasApplied)
        if (auto error = startFeature(*mount)) return error;
    auto fail = [&](std::string text) -> std::optional<std::string> {
        if (!wasApplied) splitRemove();
        return text;
    };
    if (auto error = copyRoutes()) return fail(*error);
    if (auto error = addRule()) return fail(*error);
    if (state.srcValidMarkBefore && !writeSetting(srcValidMark, "1"))
        return fail(
            "Раздельное туннелирование: не удалось включить net.ipv4.conf.all."
            "src_valid_mark");
    // One transaction: the earlier mode stays whole when this one is refused.
    auto r = cmdSeeingCgroup(state.mount, "nft", {"-f", "-"}, splitRuleset(mode, state.group));
    if (r.status != 0) return fail(failed("nftables не принял правила", r.output));
    return std::nullopt;
}

std::optional<pid_t> parsePid(const std::string& text) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > INT_MAX)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

std::optional<std::string> readAt(int dir, const char* name) {
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto text = FileIO::readAll(fd);
    close(fd);
    return text;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Through the system calls themselves: the C library's wrappers are newer than some targets.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool stillThere(int pidfd) {
    return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

}  // namespace

std::string splitRuleset(const std::string& mode, const std::string& group) {
    const std::string table = std::string("inet ") + splitTable;
    const std::string mark = hex(splitMark);
    const std::string inGroup = "socket cgroupv2 level 1 \"" + group + "\"";
    const std::string setMark = "meta mark set " + mark + " ct mark set meta mark";
    std::string out = "table " + table + "\ndelete table " + table + "\n";
    out += "table " + table + " {\n";
    out += " chain out { type route hook output priority mangle; policy accept;\n";
    out += "  meta nfproto != ipv4 return\n  oifname \"lo\" return\n";
    if (mode == "only")
        out += "  " + inGroup + " return\n  " + setMark + "\n";
    else
        out += "  " + inGroup + " " + setMark + "\n";
    out += " };\n";
    // Replies of a marked connection get its mark before the reverse-path check.
    out += " chain pre { type filter hook prerouting priority mangle; policy accept;\n";
    out += "  ct mark " + mark + " meta mark set ct mark\n };\n";
    out += " chain nat { type nat hook postrouting priority srcnat; policy accept;\n";
    out += "  meta mark " + mark + " ip saddr " + local + " masquerade\n };\n";
    out += "}\n";
    return out;
}

std::vector<std::vector<std::string>> splitRoutes(const std::string& mainJson,
                                                  const std::string& tunIf) {
    std::vector<std::vector<std::string>> out;
    const Json routes = Json::parse(mainJson, nullptr, false);
    if (!routes.is_array()) return out;
    auto text = [](const Json& object, const char* key) -> std::string {
        auto it = object.find(key);
        if (it == object.end()) return "";
        if (it->is_string()) return it->get<std::string>();
        if (it->is_number_unsigned()) return std::to_string(it->get<unsigned long long>());
        return "";
    };
    // The tools' own words only: anything else in a field would be taken as an argument.
    auto word = [](const std::string& s) {
        return !s.empty() && s.size() < 64 &&
               s.find_first_not_of(
                   "0123456789abcdefghijklmnopqrstuvwxyz"
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ.:/_@-") == std::string::npos &&
               s[0] != '-';
    };
    for (const auto& route : routes) {
        if (!route.is_object()) continue;
        const std::string type = text(route, "type");
        if (!type.empty() && type != "unicast" && type != "unreachable" && type != "blackhole" &&
            type != "prohibit")
            continue;
        const std::string dst = text(route, "dst");
        if (!word(dst)) continue;
        std::vector<std::string> args;
        if (!type.empty() && type != "unicast") args.push_back(type);
        args.push_back(dst);
        bool usable = true;
        auto add = [&](const char* key, const char* option) {
            const std::string value = text(route, key);
            if (value.empty()) return;
            if (!word(value)) usable = false;
            args.insert(args.end(), {option, value});
        };
        if (route.contains("nexthops")) {
            const Json& hops = route["nexthops"];
            if (!hops.is_array() || hops.empty()) continue;
            std::vector<std::string> tail;
            for (const auto& hop : hops) {
                if (!hop.is_object()) {
                    usable = false;
                    break;
                }
                const std::string dev = text(hop, "dev"), via = text(hop, "gateway"),
                                  weight = text(hop, "weight");
                if (dev == tunIf || (!dev.empty() && !word(dev)) || (!via.empty() && !word(via)) ||
                    (!weight.empty() && !word(weight))) {
                    usable = false;
                    break;
                }
                tail.push_back("nexthop");
                if (!via.empty()) tail.insert(tail.end(), {"via", via});
                if (!dev.empty()) tail.insert(tail.end(), {"dev", dev});
                if (!weight.empty()) tail.insert(tail.end(), {"weight", weight});
            }
            add("protocol", "proto");
            add("scope", "scope");
            add("prefsrc", "src");
            add("metric", "metric");
            args.insert(args.end(), tail.begin(), tail.end());
        } else {
            const std::string dev = text(route, "dev");
            if (!dev.empty() && dev == tunIf) continue;
            add("gateway", "via");
            add("dev", "dev");
            add("protocol", "proto");
            add("scope", "scope");
            add("prefsrc", "src");
            add("metric", "metric");
            const Json& flags = route.contains("flags") ? route["flags"] : Json::array();
            if (flags.is_array())
                for (const auto& f : flags)
                    if (f == "onlink") args.push_back("onlink");
        }
        if (usable) out.push_back(std::move(args));
    }
    return out;
}

void splitServe(uid_t uid) {
    servedUid = uid;
}

std::optional<std::string> splitSetMode(const std::string& mode) {
    if (mode != "off" && mode != "bypass" && mode != "only")
        return "Неизвестный режим раздельного туннелирования (ожидается off, bypass или only)";
    if (mode == "off") {
        splitRemove();
        state.mode = mode;
        return std::nullopt;
    }
    if (fd() < 0) {
        // Kept for the next "U"; what that needs is checked now, so that the answer is known
        // before the tunnel depends on it.
        auto mount = Cgroup::v2Mount();
        if (!mount) return std::string(noV2);
        const std::string probe = *mount + "/" + groupName() + ".probe";
        if (mkdir(probe.c_str(), 0755) != 0) return groupError(*mount, errno);
        rmdir(probe.c_str());
        state.mode = mode;
        return std::nullopt;
    }
    if (auto error = applyMode(mode)) return error;
    state.mode = mode;
    return std::nullopt;
}

std::optional<std::string> splitApply() {
    if (state.mode == "off") return std::nullopt;
    return applyMode(state.mode);
}

void splitRemove() {
    if (!state.applied && state.group.empty()) return;
    cmd("nft", {"delete", "table", "inet", splitTable});
    removeRule();
    if (state.srcValidMarkBefore && !writeSetting(srcValidMark, *state.srcValidMarkBefore))
        log("TUN split: net.ipv4.conf.all.src_valid_mark не возвращён");
    removeGroup();
    forgetState();
    state.applied = false;
    state.group.clear();
    state.mount.clear();
    state.records.clear();
    state.srcValidMarkBefore.reset();
}

void splitRecover() {
    std::optional<std::string> text;
    {
        StateDir dir(settings().stateDir, false);
        if (!dir.usable()) return;
        text = dir.read(splitStateFile, stateLimit);
        if (!text) {
            // Not a file of ours: dropped unread.
            if (dir.has(splitStateFile)) dir.forget(splitStateFile);
            return;
        }
    }
    const Json doc = Json::parse(*text, nullptr, false);
    if (!doc.is_object()) {
        forgetState();
        return;
    }
    const Json owner = doc.value("owner", Json());
    if (owner.is_object() && owner.value("pid", 0) != getpid() &&
        alive(owner.value("pid", 0), owner.value("start", 0ULL)))
        return;  // a helper that still serves
    log("TUN split: убираю оставленное прошлым запуском");
    auto mount = Cgroup::v2Mount();
    const std::string group = doc.value("group", std::string());
    state.applied = true;
    state.mount = mount.value_or("");
    state.group = mount && validGroup(group) ? group : "";
    const Json before = doc.value("srcValidMark", Json());
    if (before.is_string() && (before == "0" || before == "1" || before == "2"))
        state.srcValidMarkBefore = before.get<std::string>();
    const Json procs = doc.value("procs", Json::array());
    if (procs.is_array())
        for (const auto& p : procs) {
            if (!p.is_object()) continue;
            const std::string origin = p.value("origin", std::string());
            if (!Cgroup::plainPath(origin)) continue;
            state.records.push_back({p.value("pid", 0), p.value("start", 0ULL), origin});
        }
    splitRemove();
    // The state above was the earlier run's; this run starts afresh.
    state.applied = false;
}

std::optional<std::string> splitMove(const std::string& text) {
    if (!state.applied) return std::string(notOn);
    auto pid = parsePid(text);
    if (!pid) return std::string(badPid);
    // Never the system's first process or the helper itself, whoever is served.
    if (*pid == 1 || *pid == getpid()) return "Этот процесс нельзя перенести";
    Fd pidfd(pidfdOpen(*pid));
    if (pidfd.get() < 0) return std::string(errno == ESRCH ? gone : badPid);
    Fd dir(open(("/proc/" + std::to_string(*pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::string(gone);
    auto stat = readAt(dir.get(), "stat");
    auto status = readAt(dir.get(), "status");
    auto cgroup = readAt(dir.get(), "cgroup");
    // Read while the descriptor still names a live process: the texts are that process's, not
    // those of one that took its number.
    if (!stillThere(pidfd.get()) || !stat || !status || !cgroup) return std::string(gone);
    auto p = Cgroup::parseProcess(*stat, *status);
    if (!p || p->state == 'Z' || p->state == 'X') return std::string(gone);
    if (p->ruid != servedUid || p->euid != servedUid) return std::string(foreign);
    auto origin = Cgroup::v2Path(*cgroup);
    if (!origin) return failed("не найдена группа процесса", "");
    const std::string ours = "/" + state.group;
    if (*origin == ours || origin->rfind(ours + "/", 0) == 0) return std::nullopt;

    // Records of processes that have ended are of no use, but the first stays: a process left
    // without a recorded ancestor goes back to its origin.
    std::vector<Record> kept;
    for (size_t i = 0; i < state.records.size(); ++i)
        if (i == 0 || alive(state.records[i].pid, state.records[i].start))
            kept.push_back(state.records[i]);
    state.records = std::move(kept);
    if (state.records.size() >= recordLimit)
        return "Раздельное туннелирование: в группе слишком много процессов";
    state.records.push_back({*pid, p->start, *origin});
    // Written before the move: a helper killed right after it still leaves the way back.
    if (!saveState()) {
        state.records.pop_back();
        return "Раздельное туннелирование: не удалось записать состояние в " +
               settings().stateDir.string();
    }
    const bool moved = Cgroup::move(groupDir(), *pid);
    const int error = errno;
    if (moved && stillThere(pidfd.get())) return std::nullopt;
    state.records.pop_back();
    if (moved) {
        // Ended in between: should its number already belong to another process, that one
        // goes back where the ended one came from.
        for (pid_t member : Cgroup::procs(groupDir()))
            if (member == *pid) Cgroup::moveBack(state.mount, *origin, member);
    }
    saveState();
    if (!moved && error != ESRCH)
        return failed("процесс не перенесён в группу", std::to_string(error));
    return std::string(gone);
}

}  // namespace TunHelper
