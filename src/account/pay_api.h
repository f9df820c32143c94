#pragma once
// The client of the service's JSON API. Every request is built the same way and every failure
// is one HTTPError whose text is shown to the user unchanged. Calls block; run them off the
// main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/http_error.h"
#include "storage/json.h"

namespace PayApi {
// serviceBase of the deployment: "https://" and the service host, no trailing "/".
std::string base();
// The host of base(), as named in "Нет связи с " + host.
std::string host();

// Sends `method` to base() + `path` (which begins with "/" and may carry a query), with `body`
// as JSON when given and the device headers when `hwid`; the answer's JSON object, or HTTPError.
Json call(const std::string& method, const std::string& path,
          const std::optional<std::string>& body, bool hwid);

// The subscription token: the last segment of the URL's decoded path; "" when there is none or
// the text is not a URL.
std::string token(std::string_view subscriptionUrl);
// Percent-encoded for a query value; only ASCII letters, digits and "-_.~" stay as they are.
std::string enc(std::string_view text);

Json info(const std::string& sub);
Json devices(const std::string& sub);
void deviceDelete(const std::string& sub, const std::string& hwid);
Json authStart(const std::string& email);
Json authVerify(const std::string& email, const std::string& code);
Json claim(const std::string& code);
// "devices" is sent only when greater than 0.
Json create(const std::string& sub, const std::string& plan, int64_t devices);
// The payment's "status"; "pending" when the answer has none.
std::string status(const std::string& sub, int64_t id);
Json codeRedeem(const std::string& code);
Json codeStatus(const std::string& token, bool cancel);
}  // namespace PayApi
