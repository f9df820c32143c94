#include "storage/user_defaults.h"

#include <mutex>

#include "platform/file_io.h"
#include "storage/json.h"
#include "storage/paths.h"

namespace UserDefaults {
namespace {

std::mutex& lock() {
    static std::mutex m;
    return m;
}

std::filesystem::path file() {
    return Paths::configDir() / "defaults.json";
}

// The stored object; an empty one when the file is missing or is not a JSON object.
Json load() {
    std::string error;
    auto text = FileIO::readAll(file(), error);
    if (!text) return Json::object();
    auto v = J::parse(*text);
    return v && v->is_object() ? *v : Json::object();
}

bool store(const Json& values) {
    std::string text = J::str(values);
    // A value that cannot be encoded (not UTF-8) must not replace the file with "null".
    if (text == "null") {
        Paths::log("Не удалось сохранить настройки пользователя: значение не в UTF-8");
        return false;
    }
    FileIO::makeDirs(Paths::configDir());
    std::string error;
    if (FileIO::writeAtomic(file(), text, 0600, error)) return true;
    Paths::log("Не удалось сохранить настройки пользователя: " + error);
    return false;
}

}  // namespace

std::optional<std::string> get(const std::string& key) {
    std::lock_guard<std::mutex> guard(lock());
    Json values = load();
    const Json& v = J::get(values, key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

std::string string(const std::string& key, const std::string& fallback) {
    return get(key).value_or(fallback);
}

bool set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> guard(lock());
    Json values = load();
    values[key] = value;
    return store(values);
}

bool remove(const std::string& key) {
    std::lock_guard<std::mutex> guard(lock());
    Json values = load();
    if (!values.contains(key)) return true;
    values.erase(key);
    return store(values);
}

}  // namespace UserDefaults
