#pragma once
// The one HTTP client of the program: one blocking request per call, each with its own total
// time limit, no cache, redirects followed. A request goes either through one of the client's own
// local core ports (an HTTP proxy, CONNECT for https) or direct, ignoring every proxy setting of
// the environment, so the client's own requests never loop into its own tunnel by accident.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/http_error.h"

namespace HTTP {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // The most body bytes (after decoding) read from the answer; 0 for no limit. Past it the
    // transfer stops and send() throws HTTPError `tooLarge`.
    size_t maxBody = 0;
    // Off: a redirect is not followed; its 3xx answer is the result.
    bool followRedirects = true;
};

inline constexpr char tooLarge[] = "слишком большой ответ";

struct Response {
    int status = 0;
    // The URL of the final answer, after redirects.
    std::string url;
    // Headers of the final answer, as received.
    Headers headers;
    // The first header of that name (case-insensitive), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

struct Result {
    int status = 0;
    Response response;
    std::string body;
};

// A request that ended without an HTTP answer: connection, TLS, time-out or protocol errors.
// The text is the transport's own description.
struct TransportError : std::runtime_error {
    TransportError(const std::string& text, int code, bool timedOut)
        : std::runtime_error(text), code(code), timedOut(timedOut) {}
    int code;  // the library's error code
    bool timedOut;
};

// Sends the request and blocks until it has finished. Any completed exchange is a result,
// whatever its status. Throws TransportError when the exchange failed, HTTPError "нет ответа"
// when it ended without an HTTP response, HTTPError `tooLarge` past `maxBody`. `timeout` is in
// seconds.
Result send(const Request& request, std::optional<int> proxyPort, double timeout);

using Clock = std::chrono::steady_clock;
// Milliseconds from `since` to `now` on the monotonic clock, truncated, at least 1.
int64_t ms(Clock::time_point since, Clock::time_point now = Clock::now());

// As send above, and sets `started` to the moment the exchange itself begins, once the request
// and its trust store are ready: a latency counted from there is the exchange alone.
Result send(const Request& request, std::optional<int> proxyPort, double timeout,
            Clock::time_point& started);

}  // namespace HTTP
