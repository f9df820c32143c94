#include "storage/settings.h"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include "storage/paths.h"

namespace {

bool oneOf(const Json& v, std::initializer_list<std::string_view> allowed) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

void randomBytes(uint8_t* out, size_t n) {
    if (RAND_bytes(out, int(n)) == 1) return;
    // The kernel's generator, should OpenSSL's ever fail.
    std::random_device dev;
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(dev());
}

}  // namespace

std::shared_ptr<Settings> Settings::load() {
    auto s = std::make_shared<Settings>();
    auto parsed = J::parse(Paths::read(Paths::settingsFile()));
    if (!parsed || !parsed->is_object()) return s;
    const Json& o = *parsed;

    if (oneOf(J::get(o, "splitMode"), {"off", "only", "bypass"}))
        s->splitMode = J::get(o, "splitMode").get<std::string>();
    const Json& theme = J::get(o, "theme");
    if (theme.is_string() && o.contains("themeV2") &&
        std::find(themes.begin(), themes.end(), theme.get<std::string>()) != themes.end())
        s->theme = theme.get<std::string>();
    s->themeAsked = true;
    if (const Json& apps = J::get(o, "splitApps"); apps.is_array()) {
        s->splitApps.clear();
        for (const auto& e : apps)
            if (std::string app = S(e); !app.empty()) s->splitApps.push_back(std::move(app));
    }
    if (const Json& v = J::get(o, "pushVpn"); v.is_boolean()) s->pushVpn = v.get<bool>();
    if (oneOf(J::get(o, "blobs"), {"auto", "on", "off"}))
        s->blobs = J::get(o, "blobs").get<std::string>();
    s->ruDirect = false;
    if (const Json& v = J::get(o, "share"); v.is_boolean()) s->share = v.get<bool>();
    s->shareUser = S(J::get(o, "shareUser"));
    s->sharePass = S(J::get(o, "sharePass"));
    if (!s->shareUser.empty() && !s->sharePass.empty()) return s;

    s->shareUser = "kv" + randomToken(4);
    s->sharePass = randomToken(8);
    s->save();
    return s;
}

Json Settings::toJson() const {
    return Json{{"pingMode", pingMode},     {"splitMode", splitMode}, {"splitApps", splitApps},
                {"theme", theme},           {"themeV2", true},        {"blobs", blobs},
                {"themeAsked", themeAsked}, {"pushVpn", pushVpn},     {"ruDirect", ruDirect},
                {"share", share},           {"shareUser", shareUser}, {"sharePass", sharePass}};
}

void Settings::save() const {
    std::string why;
    save(why);
}

bool Settings::save(std::string& why) const {
    return Paths::write(Paths::settingsFile(), J::str(toJson()), why);
}

std::string Settings::randomToken(size_t length) {
    static constexpr std::string_view alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
    static_assert(alphabet.size() == 31);
    // Bytes of 248 and above are dropped so that every letter is equally likely (248 = 8 * 31).
    std::string out;
    out.reserve(length);
    uint8_t buf[64];
    while (out.size() < length) {
        randomBytes(buf, sizeof buf);
        for (uint8_t b : buf) {
            if (out.size() == length) break;
            if (b < 248) out += alphabet[b % alphabet.size()];
        }
    }
    return out;
}

namespace ThemePalette {

Color rgb(uint32_t value) {
    return {double((value >> 16) & 0xFF) / 255.0, double((value >> 8) & 0xFF) / 255.0,
            double(value & 0xFF) / 255.0};
}

Color bg(std::string_view theme) {
    if (theme == "violet") return rgb(0x0B0716);
    if (theme == "emerald") return rgb(0x03110C);
    if (theme == "pink") return rgb(0x13060D);
    if (theme == "whiteblack") return rgb(0xF2F2F5);
    return rgb(0x050505);
}

}  // namespace ThemePalette
