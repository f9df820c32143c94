#pragma once
// Downloads a subscription: the body and the raw "subscription-userinfo" header. Chooses the
// User-Agent the server answers with full configurations to, falls back from the subscription
// host to the backup host, and counts an answer without a usable server as a failure.
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "storage/http_error.h"

namespace Sub {
struct Fetched {
    std::string body;
    std::string userinfo;  // "" when the answer had no such header
};

// Blocking, up to four requests; throws HTTPError with the text for the user.
Fetched fetch(const std::string& url);
// One GET of `url` (http:// upgraded to https://) with that User-Agent and the device headers.
Fetched fetchAs(const std::string& url, const std::string& userAgent, double timeout = 25);
// The same URL on the backup host and port, for URLs on the subscription host only. The
// subscription host may name a port ("host:port"); then only URLs on that port match.
std::optional<std::string> backupURL(const std::string& url);
// At least one server that is not a notice and has an address.
bool usable(std::string_view text);
// The user's text for a request that ended without an answer.
std::string transportText(const HTTP::TransportError& error);
}  // namespace Sub
