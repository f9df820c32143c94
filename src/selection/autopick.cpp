#include "selection/autopick.h"

#include <thread>

#include <unicode/uregex.h>

#include "subscription/geo.h"
#include "text/pattern.h"

namespace AutoPick {

namespace {
constexpr int64_t kMaxCandidate = 999;
constexpr int64_t kTooSlow = 1000;
constexpr std::chrono::seconds kWait(10);
constexpr std::chrono::milliseconds kStep(150);

const Text::Pattern& moscow() {
    static const Text::Pattern& p =
        *new Text::Pattern("москв|moscow|moskva", UREGEX_CASE_INSENSITIVE);
    return p;
}

std::optional<int64_t> figure(const Pings& pings, const Profile& p) {
    auto it = pings.find(p.key());
    if (it == pings.end()) return std::nullopt;
    return it->second;
}
}  // namespace

bool isAuto(std::string_view selected) {
    return selected == "auto" || selected == "auto-direct" || selected == "auto-bypass";
}

int only(std::string_view selected) {
    if (selected == "auto-direct") return direct;
    if (selected == "auto-bypass") return operators;
    return none;
}

std::string title(std::string_view selected) {
    if (selected == "auto-direct") return "Авто · прямые";
    if (selected == "auto-bypass") return "Авто · обход";
    return "Авто";
}

int tier(const Profile& profile) {
    const std::string& name = profile.name;
    if (Geo::hidden(name)) return none;
    if (moscow().find(name)) return none;
    if (Geo::bypass(name)) return operators;
    std::string c = Geo::code(name);
    if (!c.empty() && c != "ru" && c != "fm") return direct;
    return none;
}

int64_t ping(const Pings& pings, const Profile& profile) {
    return figure(pings, profile).value_or(-2);
}

Best best(const std::vector<ProfilePtr>& profiles, const Pings& pings, int only) {
    // Tiers are worked out once: they run the name patterns.
    std::vector<int> tiers;
    tiers.reserve(profiles.size());
    for (const auto& p : profiles) tiers.push_back(p ? tier(*p) : none);
    for (int t : {direct, operators}) {
        if (only != none && t != only) continue;
        ProfilePtr found;
        int64_t low = 0;
        for (size_t i = 0; i < profiles.size(); ++i) {
            if (tiers[i] != t) continue;
            auto v = figure(pings, *profiles[i]);
            if (!v || *v < 0 || *v > kMaxCandidate) continue;
            if (!found || *v < low) {
                found = profiles[i];
                low = *v;
            }
        }
        if (found) return {found, t};
    }
    return {};
}

Switch switchReason(const std::vector<ProfilePtr>& profiles, const Pings& pings,
                    const ProfilePtr& current, int fails, int only) {
    if (!current) {
        Best b = best(profiles, pings, only);
        if (b.profile) return {"сервер пропал из подписки", b.profile};
        return {};
    }
    if (fails >= deadFails) {
        Pings copy = pings;
        copy[current->key()] = -1;
        Best b = best(profiles, copy, only);
        if (b.profile) return {"нет связи через текущий сервер", b.profile};
        return {};
    }
    Best b = best(profiles, pings, only);
    if (!b.profile || b.profile->name == current->name) return {};
    int64_t h = ping(pings, *current);
    if (h >= kTooSlow) return {"слишком высокая задержка", b.profile};
    if (h == -1 && fails == 1) return {"текущий сервер не отвечает", b.profile};
    int ct = tier(*current);
    if (ct == operators && b.tier == direct) return {"прямые серверы снова доступны", b.profile};
    if (ct == direct && b.tier == operators && h == -1)
        return {"прямые серверы недоступны", b.profile};
    return {};
}

Clock Clock::real() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

ProfilePtr awaitResult(const std::vector<ProfilePtr>& profiles, std::string_view selection,
                       const std::function<Pings()>& snapshot, const Clock& clock) {
    const int o = only(selection);
    std::vector<ProfilePtr> candidates;
    std::vector<int> tiers;
    for (const auto& p : profiles) {
        if (!p || p->pingHost.empty()) continue;
        int t = tier(*p);
        if (t == none || (o != none && t != o)) continue;
        candidates.push_back(p);
        tiers.push_back(t);
    }
    const auto deadline = clock.now() + kWait;
    Pings pings = snapshot();
    while (true) {
        Best b = best(candidates, pings, o);
        if (b.tier == direct || clock.now() >= deadline || candidates.empty()) return b.profile;
        bool waiting = false;
        for (size_t i = 0; i < candidates.size() && !waiting; ++i) {
            waiting = !pings.count(candidates[i]->key()) && (!b.profile || tiers[i] == direct);
        }
        if (!waiting) return b.profile;
        clock.sleep(kStep);
        pings = snapshot();
    }
}

}  // namespace AutoPick
