#pragma once
// A URL parsed by libcurl's URL API, to read its parts and recompose it with some changed.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

class ParsedUrl {
  public:
    // Nothing when `url` does not parse (libcurl's own rules, `flags` as for curl_url_set).
    static std::optional<ParsedUrl> parse(const std::string& url, unsigned flags = 0);
    // An http or https URL with a host: what may be handed to the desktop's browser.
    static bool webAddress(const std::string& url);

    // The part, or "" when it is absent or cannot be read (`flags` as for curl_url_get).
    std::string get(CURLUPart part, unsigned flags = 0) const;
    bool set(CURLUPart part, const std::string& value);
    // The whole URL, "" when it cannot be recomposed.
    std::string text() const { return get(CURLUPART_URL); }

  private:
    struct Free {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    explicit ParsedUrl(CURLU* u) : u_(u) {}
    std::unique_ptr<CURLU, Free> u_;
};
