#include "account/parsed_url.h"

std::optional<ParsedUrl> ParsedUrl::parse(const std::string& url, unsigned flags) {
    if (url.find('\0') != std::string::npos) return std::nullopt;  // the C API would cut it
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    ParsedUrl p(u);
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) return std::nullopt;
    return p;
}

bool ParsedUrl::webAddress(const std::string& url) {
    auto u = parse(url, CURLU_NON_SUPPORT_SCHEME);
    if (!u) return false;
    const std::string scheme = u->get(CURLUPART_SCHEME);
    return (scheme == "http" || scheme == "https") && !u->get(CURLUPART_HOST).empty();
}

std::string ParsedUrl::get(CURLUPart part, unsigned flags) const {
    char* text = nullptr;
    if (curl_url_get(u_.get(), part, &text, flags) != CURLUE_OK || !text) return "";
    std::string out(text);
    curl_free(text);
    return out;
}

bool ParsedUrl::set(CURLUPart part, const std::string& value) {
    return curl_url_set(u_.get(), part, value.c_str(), 0) == CURLUE_OK;
}
