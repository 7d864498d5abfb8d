#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavrin::devservice {

using Json = nlohmann::ordered_json;

// One HTTP answer as the service's logic gives it; the server adds the framing.
struct Reply {
    int status = 200;
    std::string body;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;

    static Reply json(int status, const Json& body);
    static Reply error(int status, std::string_view message);
    static Reply empty(int status);
};

// One request as read from a connection.
struct HttpRequest {
    std::string method;
    std::string target; // as sent, after an absolute form's scheme and authority
    std::string path;   // the target before "?", percent-escapes undone
    std::string query;  // after "?", as sent
    int minorVersion = 1;
    std::vector<std::pair<std::string, std::string>> headers; // names as sent, in order
    std::string body;                                         // de-chunked
    bool keepAlive = true; // whether the connection may carry another request after this one
    // Filled by the router: the groups its pattern captured from `path`.
    std::vector<std::string> matches;

    // The first value of a header, by case-insensitive name; empty when absent.
    std::string header(std::string_view name) const;
    // A query parameter with "+" and percent-escapes undone; empty when absent.
    std::string param(std::string_view name) const;
};

struct HttpLimits {
    std::size_t maxHeadBytes = 64 * 1024; // request line and headers (and chunk trailers)
    std::size_t maxHeaderCount = 100;
    std::size_t maxBodyBytes = 256 * 1024; // after de-chunking
};

// The outcome of reading the front of a connection's input.
struct ParseResult {
    enum class Kind {
        NeedMore, // the input holds no whole request yet
        Request,  // `request` was read from the first `consumed` bytes
        Error,    // the input cannot be read as HTTP/1.x: answer `errorStatus` and close
    };
    Kind kind = Kind::NeedMore;
    HttpRequest request;
    std::size_t consumed = 0;
    int errorStatus = 0;
    // NeedMore only: the head is read and the client waits for "100 Continue" before its body.
    bool expectsContinue = false;
};

// Reads the first request of `input` (HTTP/1.0 or 1.1, Content-Length or chunked bodies).
// Anything that could frame a body two ways (both length headers, differing lengths, obsolete
// line folding, spaces before a colon) is an error rather than a guess.
ParseResult parseRequest(std::string_view input, const HttpLimits& limits);

// Whether an Accept-Encoding value admits gzip (by name or "*", with a non-zero weight).
bool acceptsGzip(std::string_view acceptEncoding);

struct ResponseFraming {
    bool keepAlive = true;
    bool headOnly = false; // answer to HEAD: the headers of the full answer, no body
    bool gzip = false;     // the client accepts gzip; used for text and JSON bodies
};

// The bytes of a whole HTTP/1.1 response.
std::string serializeResponse(const Reply& reply, const ResponseFraming& framing);

inline constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

} // namespace zavrin::devservice
