#include "support/recording_host.h"

void RecordingHost::send(const std::string& json) {
    auto v = J::parse(json);
    calls.push_back({"send", v ? *v : Json("<undecodable: " + json + ">")});
}

std::vector<Json> RecordingHost::events() const {
    std::vector<Json> out;
    for (const auto& c : calls)
        if (c.op == "send") out.push_back(c.arg);
    return out;
}

std::vector<std::string> RecordingHost::eventNames() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(S(J::get(e, "evt")));
    return out;
}

Json RecordingHost::last(const std::string& evt) const {
    Json found;
    for (const auto& e : events())
        if (S(J::get(e, "evt")) == evt) found = e;
    return found;
}

std::vector<std::string> RecordingHost::ops() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.op);
    return out;
}
