#include "config_reader.h"
#include "text/go_name_fold.h"

#include <set>
#include <vector>

namespace Launcher {

using nlohmann::json;

std::string foldName(std::string_view name) {
    return Text::goFoldName(name);
}

namespace {

// Builds the document like nlohmann's own DOM parser, but keeps every member name it has seen
// in each open object and stops at the first folded repeat or at the depth limit.
// NOLINTNEXTLINE(bugprone-exception-escape): only json's own destructor is in question
class Builder : public nlohmann::json_sax<json> {
  public:
    json root;
    std::string error;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Open& o = stack_.back();
        if (!o.names.insert(foldName(k)).second) {
            error = "refusing the configuration: the member \"" + k +
                    "\" appears twice in one object (member names are matched without "
                    "regard to case, so the core would silently keep only one)";
            return false;
        }
        key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        error = std::string("the configuration is not a JSON object (") + e.what() + ")";
        return false;
    }

  private:
    struct Open {
        json* value;
        std::set<std::string> names;
    };
    std::vector<Open> stack_;
    std::string key_;

    json* place(json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& parent = *stack_.back().value;
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(json&& v) {
        if (stack_.size() >= maxDepth) {
            error = "refusing the configuration: it is nested more than " +
                    std::to_string(maxDepth) + " levels deep";
            return false;
        }
        json* p = place(std::move(v));
        stack_.push_back({p, {}});
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

}  // namespace

std::optional<json> readConfig(std::string_view text, std::string& error) {
    Builder b;
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true, true);
    } catch (const std::exception& e) {
        b.error = e.what();
    }
    if (!ok) {
        error = b.error.empty() ? "the configuration is not a JSON object" : b.error;
        return std::nullopt;
    }
    return std::move(b.root);
}

}  // namespace Launcher
