/*
 * Turns raw bytes into an HTTP/1.x request and a Reply back into bytes, without doing any network
 * reading or writing itself. parseRequest works on the whole buffered input: request line,
 * headers, framing headers, then a body of known length or a chunked one through readChunked. No
 * parse state survives between calls, so after a "need more" result the caller passes the same
 * bytes again with more appended. A finished request reports in consumed how many bytes it used,
 * and whatever follows belongs to the next request. serializeResponse goes the other way, choosing
 * the framing headers and compressing the body when acceptsGzip and the content type allow it.
 */
#include "http_message.h"

#include "text_utils.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace zavrin::devservice {

namespace {

using Kind = ParseResult::Kind;

// An error result carries the HTTP status to answer with; request and consumed keep their defaults
// and mean nothing.
ParseResult failure(int status) {
    ParseResult result;
    result.kind = Kind::Error;
    result.errorStatus = status;
    return result;
}

// The kind keeps ParseResult's default, which sets this apart from an error or a finished request.
// expectsContinue is passed on once the headers are known, so the caller can tell that the client
// is waiting for a go-ahead before it sends the body.
ParseResult needMore(bool expectsContinue = false) {
    ParseResult result;
    result.expectsContinue = expectsContinue;
    return result;
}

// The text is a view into the parsed input, so it is valid only as long as that buffer is.
struct Line {
    std::string_view text; // without the line end
    std::size_t next;      // where the following line starts
};

// One line ending in LF (a CR before it is part of the line end); nothing while incomplete.
std::optional<Line> nextLine(std::string_view input, std::size_t pos) {
    const auto lf = input.find('\n', pos);
    if (lf == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t end = lf;
    // The test against pos keeps an empty line from looking at the byte before it. For "ab\r\n" at
    // 0 the LF is at 3, so the text is "ab" and next is 4.
    if (end > pos && input[end - 1] == '\r') {
        --end;
    }
    return Line{input.substr(pos, end - pos), lf + 1};
}

// The characters HTTP allows in a token, which parseRequest demands for methods and header names.
// Space and colon are not among them.
bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') {
        return true;
    }
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Field values may hold visible characters, spaces, tabs and bytes above 0x7f, nothing else.
bool isFieldValue(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

// Strips only space and tab, the optional whitespace of HTTP, so other control characters stay and
// are still caught by isFieldValue.
std::string_view trimOws(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Comparing the sizes first avoids building two lowered copies for most names that differ.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

// The elements of a comma-separated list, trimmed, empty ones skipped.
std::vector<std::string_view> listElements(std::string_view value) {
    std::vector<std::string_view> elements;
    std::size_t start = 0;
    // start may equal the size, as it does after a trailing comma; that last element is empty and
    // is skipped. "a, ,b," gives "a" and "b".
    while (start <= value.size()) {
        const auto comma = value.find(',', start);
        const auto end = comma == std::string_view::npos ? value.size() : comma;
        const auto element = trimOws(value.substr(start, end - start));
        if (!element.empty()) {
            elements.push_back(element);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return elements;
}

// Gives -1 for anything that is not a hex digit, which callers use both as a test and as the end
// of a number.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Undoes well-formed percent-escapes (and "+" in query text); anything else stays as sent.
std::string decodeComponent(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a cut-off escape such as "%4" at the end is
        // copied as it stands. "%41" becomes 4 * 16 + 1 = 65, the letter A.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else if (plusIsSpace && text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Fills target, path and query of the request; false means the target is malformed and
// parseRequest answers 400. Spaces, control characters and bytes from 0x7f up are refused, so they
// have to arrive percent-encoded.
bool readTarget(std::string_view target, HttpRequest& request) {
    if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u >= 0x7f;
        })) {
        return false;
    }
    if (target.front() != '/' && target != "*") {
        // The absolute form: servers take it too, and answer its path.
        const auto scheme = asciiLower(target.substr(0, std::min<std::size_t>(8, target.size())));
        std::size_t authority = 0;
        if (scheme.starts_with("http://")) {
            authority = 7;
        } else if (scheme.starts_with("https://")) {
            authority = 8;
        } else {
            return false;
        }
        const auto pathStart = target.find_first_of("/?", authority);
        const std::string rest =
            pathStart == std::string_view::npos ? "/" : std::string(target.substr(pathStart));
        request.target = rest.front() == '?' ? "/" + rest : rest;
    } else {
        request.target = target;
    }
    // The query is split off before the path is decoded, so an escaped "%3F" stays part of the
    // path instead of starting a query. The query is kept undecoded, because param must find "&"
    // and "=" before undoing escapes.
    const auto question = request.target.find('?');
    request.path = decodeComponent(std::string_view(request.target).substr(0, question), false);
    request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
    return true;
}

// A decimal Content-Length element; nothing when it is not all digits.
std::optional<std::uint64_t> decimalLength(std::string_view text) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        // Anything past 18 digits is far beyond every limit; saturate instead of wrapping.
        value = value > 100000000000000000ULL ? UINT64_MAX / 2 : value * 10 + (c - '0');
    }
    return value;
}

// Reads the chunked body starting at `pos`: the body and where the message ends, or a result
// to give back (more input needed, or an error).
ParseResult readChunked(std::string_view input, std::size_t pos, const HttpLimits& limits,
                        bool expectsContinue, std::string& body, std::size_t& end) {
    constexpr std::size_t kMaxChunkLine = 1024;
    for (;;) {
        const auto line = nextLine(input, pos);
        // With no line end yet, waiting goes on until more than kMaxChunkLine bytes have piled up;
        // this bounds what a size line can make the caller buffer.
        if (!line) {
            return input.size() - pos > kMaxChunkLine ? failure(400) : needMore(expectsContinue);
        }
        if (line->text.size() > kMaxChunkLine || !isFieldValue(line->text)) {
            return failure(400);
        }
        std::size_t digits = 0;
        std::uint64_t size = 0;
        // The size is hexadecimal: "1a" gives 1 * 16 + 10 = 26. The limit is tested after each
        // digit, so a long run of digits is refused with 413 before the number can grow large.
        while (digits < line->text.size() && hexValue(line->text[digits]) >= 0) {
            size = size * 16 + static_cast<std::uint64_t>(hexValue(line->text[digits]));
            ++digits;
            if (size > limits.maxBodyBytes) {
                return failure(413);
            }
        }
        // After the digits only whitespace or a chunk extension starting with ";" may follow, and
        // the extension is ignored. No digits at all, as on an empty line, is an error and not a
        // size of zero.
        const auto rest = trimOws(line->text.substr(digits));
        if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
            return failure(400);
        }
        pos = line->next;
        // A chunk of size zero ends the body. The trailer section gets its own allowance of
        // maxHeadBytes, counted from here and apart from the request head.
        if (size == 0) {
            // Trailer fields, read and dropped, up to the empty line.
            const std::size_t trailerStart = pos;
            for (;;) {
                const auto trailer = nextLine(input, pos);
                if (!trailer) {
                    return input.size() - trailerStart > limits.maxHeadBytes
                               ? failure(431)
                               : needMore(expectsContinue);
                }
                if (trailer->next - trailerStart > limits.maxHeadBytes) {
                    return failure(431);
                }
                pos = trailer->next;
                // The empty line closes the message. The result returned is only a success mark;
                // the caller takes the body and the end position from the two reference
                // parameters.
                if (trailer->text.empty()) {
                    end = pos;
                    return ParseResult{Kind::Request};
                }
                const auto colon = trailer->text.find(':');
                if (colon == std::string_view::npos || !isToken(trailer->text.substr(0, colon)) ||
                    !isFieldValue(trailer->text.substr(colon + 1))) {
                    return failure(400);
                }
            }
        }
        // The earlier test covers one chunk, this one the sum of all chunks so far. It comes
        // before the wait for data, so an oversized body is refused without being buffered first.
        if (body.size() + size > limits.maxBodyBytes) {
            return failure(413);
        }
        // In "5\r\nhello\r\n" the data starts at 3 and dataEnd is 8, where the line end must be. A
        // chunk is appended only when its line end is there too.
        const std::size_t dataEnd = pos + static_cast<std::size_t>(size);
        if (input.size() < dataEnd + 1) {
            return needMore(expectsContinue);
        }
        std::size_t next = 0;
        if (input[dataEnd] == '\n') {
            next = dataEnd + 1;
        } else if (input[dataEnd] == '\r') {
            // The CR has arrived but the LF may still be on its way, so this is a wait and not an
            // error.
            if (input.size() < dataEnd + 2) {
                return needMore(expectsContinue);
            }
            if (input[dataEnd + 1] != '\n') {
                return failure(400);
            }
            next = dataEnd + 2;
        } else {
            return failure(400);
        }
        body.append(input.substr(pos, static_cast<std::size_t>(size)));
        pos = next;
    }
}

// Statuses not listed get a neutral word, so the status line is well formed for whatever number a
// handler chooses; clients act on the number.
std::string_view reasonPhrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 413:
        return "Content Too Large";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Status";
    }
}

// Parameters are cut off before comparing, so "application/json; charset=utf-8" counts as JSON.
// Types outside the two tests are sent as they are.
bool isCompressible(std::string_view contentType) {
    const auto type = asciiLower(trimOws(contentType.substr(0, contentType.find(';'))));
    return type == "application/json" || type.starts_with("text/");
}

std::string gzipped(std::string_view data) {
    z_stream stream{};
    // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own
    // format, matching the Content-Encoding that serializeResponse sends.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound needs the initialised stream, and gives room enough for a single deflate call
    // with Z_FINISH to complete. Any status but Z_STREAM_END therefore counts as a failure.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    // The buffer was sized for the worst case; total_out is the real length, and Content-Length is
    // later taken from this size.
    out.resize(stream.total_out);
    return out;
}

// Header text a handler gave, with anything that could end the header line removed.
std::string headerSafe(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 0x20 && u != 0x7f) || u == '\t') {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

// The body is compact JSON on one line, with characters beyond ASCII written as themselves and not
// as escapes.
Reply Reply::json(int status, const Json& body) {
    Reply reply;
    reply.status = status;
    // Text that came from a client (a path, a user agent) may not be UTF-8; it is replaced
    // rather than failing the whole answer.
    reply.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    reply.contentType = "application/json";
    return reply;
}

// The body is an object with the single key "error", for example {"error":"no such route"}.
Reply Reply::error(int status, std::string_view message) {
    return json(status, Json{{"error", message}});
}

// No body and no content type are set.
Reply Reply::empty(int status) {
    Reply reply;
    reply.status = status;
    return reply;
}

// Names match without regard to case and the first match wins. A missing header and one with an
// empty value both give empty text.
std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsNoCase(key, name)) {
            return value;
        }
    }
    return {};
}

// Scans the raw query pair by pair and decodes name and value only after splitting, so an escaped
// "&" or "=" stays inside its value. In "a=1&b=x+y" the parameter "b" gives "x y". The first match
// wins; a name without "=" gives empty text, as does a missing one.
std::string HttpRequest::param(std::string_view name) const {
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto amp = query.find('&', start);
        const auto end = amp == std::string::npos ? query.size() : amp;
        const std::string_view pair = std::string_view(query).substr(start, end - start);
        const auto equals = pair.find('=');
        if (decodeComponent(pair.substr(0, equals), true) == name) {
            return equals == std::string_view::npos
                       ? std::string()
                       : decodeComponent(pair.substr(equals + 1), true);
        }
        if (amp == std::string::npos) {
            break;
        }
        start = amp + 1;
    }
    return {};
}

ParseResult parseRequest(std::string_view input, const HttpLimits& limits) {
    // Empty lines before a request are skipped, as clients may send one after a body.
    std::size_t pos = 0;
    while (pos < input.size() && (input[pos] == '\r' || input[pos] == '\n')) {
        // A CR followed by something other than LF is no line end. A CR that is the last byte so
        // far is let through, since its LF may come with the next read.
        if (input[pos] == '\r' && pos + 1 < input.size() && input[pos + 1] != '\n') {
            return failure(400);
        }
        ++pos;
    }
    if (pos > limits.maxHeadBytes) {
        return failure(400);
    }
    // The size limit covers the request line and all headers together, counted from here, so
    // skipped empty lines do not use it up.
    const std::size_t headStart = pos;
    const auto tooLong = [&](std::size_t end) { return end - headStart > limits.maxHeadBytes; };

    const auto requestLine = nextLine(input, pos);
    if (!requestLine) {
        return tooLong(input.size()) ? failure(431) : needMore();
    }
    if (tooLong(requestLine->next)) {
        return failure(431);
    }

    ParseResult result;
    HttpRequest& request = result.request;
    {
        const std::string_view line = requestLine->text;
        const auto first = line.find(' ');
        // The line must hold exactly two spaces: a missing one leaves second at npos, and a
        // further one is refused too, so the target cannot be split in two ways.
        const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos ||
            line.find(' ', second + 1) != std::string_view::npos) {
            return failure(400);
        }
        const auto method = line.substr(0, first);
        const auto version = line.substr(second + 1);
        if (!isToken(method) || !readTarget(line.substr(first + 1, second - first - 1), request)) {
            return failure(400);
        }
        // The form is exactly "HTTP/d.d", with the major digit at index 5 and the minor at index
        // 7. A malformed version gives 400, a well-formed one with another major number 505.
        if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' ||
            version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
            return failure(400);
        }
        if (version[5] != '1') {
            return failure(505);
        }
        request.method = method;
        // Minor versions above 1 are treated as 1.1.
        request.minorVersion = version[7] == '0' ? 0 : 1;
    }
    pos = requestLine->next;

    for (;;) {
        const auto line = nextLine(input, pos);
        if (!line) {
            return tooLong(input.size()) ? failure(431) : needMore();
        }
        if (tooLong(line->next)) {
            return failure(431);
        }
        pos = line->next;
        if (line->text.empty()) {
            break;
        }
        // Tested before adding, so exactly maxHeaderCount headers are accepted and the next one
        // gives 431.
        if (request.headers.size() >= limits.maxHeaderCount) {
            return failure(431);
        }
        // A folded continuation line or a space before the colon could make two readers see
        // different headers.
        const auto colon = line->text.find(':');
        if (colon == std::string_view::npos || !isToken(line->text.substr(0, colon))) {
            return failure(400);
        }
        const auto value = trimOws(line->text.substr(colon + 1));
        if (!isFieldValue(value)) {
            return failure(400);
        }
        request.headers.emplace_back(line->text.substr(0, colon), value);
    }

    bool hasLength = false;
    bool hasChunked = false;
    std::optional<std::uint64_t> length;
    bool expectsContinue = false;
    std::vector<std::string> connectionTokens;
    for (const auto& [name, value] : request.headers) {
        if (equalsNoCase(name, "content-length")) {
            const auto elements = listElements(value);
            if (elements.empty()) {
                return failure(400);
            }
            for (const auto element : elements) {
                const auto parsed = decimalLength(element);
                // length outlives the loop, so repeated values must agree both within one header
                // and across several. "5, 5" is read as 5, while "5, 6" gives 400.
                if (!parsed || (length && *length != *parsed)) {
                    return failure(400);
                }
                length = parsed;
            }
            hasLength = true;
        } else if (equalsNoCase(name, "transfer-encoding")) {
            const auto codings = listElements(value);
            // hasChunked being set already means an earlier Transfer-Encoding header ended in
            // chunked, so nothing may follow it.
            if (codings.empty() || hasChunked) {
                return failure(400);
            }
            // Only "chunked", and only last: any other coding this server cannot undo.
            for (std::size_t i = 0; i < codings.size(); ++i) {
                const bool chunked = equalsNoCase(codings[i], "chunked");
                if (chunked && i + 1 == codings.size()) {
                    hasChunked = true;
                } else {
                    // "chunked, gzip" has chunked in the wrong place and gives 400; "gzip,
                    // chunked" is well formed but needs a coding not handled here and gives 501.
                    return failure(chunked ? 400 : 501);
                }
            }
        } else if (equalsNoCase(name, "expect")) {
            expectsContinue = equalsNoCase(value, "100-continue");
        } else if (equalsNoCase(name, "connection")) {
            for (const auto token : listElements(value)) {
                connectionTokens.push_back(asciiLower(token));
            }
        }
    }
    // Two framings at once, or chunking from a 1.0 client, is how requests get smuggled.
    if ((hasChunked && hasLength) || (hasChunked && request.minorVersion == 0)) {
        return failure(400);
    }
    const auto hasToken = [&](std::string_view token) {
        return std::find(connectionTokens.begin(), connectionTokens.end(), token) !=
               connectionTokens.end();
    };
    // A 1.1 connection stays open unless told to close, a 1.0 one closes unless it asks to stay
    // open, and "close" wins when both tokens are sent.
    request.keepAlive = !hasToken("close") && (request.minorVersion == 1 || hasToken("keep-alive"));
    // A 1.0 client does not know the interim 100 answer, so its Expect header is ignored.
    expectsContinue = expectsContinue && request.minorVersion == 1;

    if (hasChunked) {
        std::size_t end = 0;
        ParseResult body = readChunked(input, pos, limits, expectsContinue, request.body, end);
        if (body.kind != Kind::Request) {
            return body;
        }
        pos = end;
    } else if (length) {
        // The announced length is refused before any waiting, so the client gets its 413 without
        // the body having to arrive.
        if (*length > limits.maxBodyBytes) {
            return failure(413);
        }
        const auto size = static_cast<std::size_t>(*length);
        // pos never passes the end of the input, so the subtraction cannot wrap.
        if (input.size() - pos < size) {
            return needMore(expectsContinue);
        }
        request.body = input.substr(pos, size);
        pos += size;
    }
    // With neither framing header the body is empty and the request ends right after its head.
    result.kind = Kind::Request;
    result.consumed = pos;
    return result;
}

// An entry naming gzip decides whatever its place in the list, and "*" counts only without one:
// "gzip;q=0, *" gives false, "*;q=0.5" gives true. An empty header gives false.
bool acceptsGzip(std::string_view acceptEncoding) {
    std::optional<bool> gzip;
    std::optional<bool> any;
    for (const auto element : listElements(acceptEncoding)) {
        const auto semicolon = element.find(';');
        const auto coding = asciiLower(trimOws(element.substr(0, semicolon)));
        bool allowed = true;
        if (semicolon != std::string_view::npos) {
            const auto parameter = asciiLower(trimOws(element.substr(semicolon + 1)));
            if (parameter.starts_with("q=")) {
                // Only zero against non-zero matters, not the order of preference. A q value that
                // is not a number reads as 0 and so refuses the coding.
                allowed = std::strtod(parameter.c_str() + 2, nullptr) > 0.0;
            }
        }
        if (coding == "gzip" || coding == "x-gzip") {
            gzip = allowed;
        } else if (coding == "*") {
            any = allowed;
        }
    }
    return gzip.value_or(any.value_or(false));
}

std::string serializeResponse(const Reply& reply, const ResponseFraming& framing) {
    // HTTP gives these statuses no body, so a body set by the handler is dropped, along with
    // Content-Type and Content-Length.
    const bool bodyless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    std::string body = bodyless ? std::string() : reply.body;
    const bool compressible = !bodyless && isCompressible(reply.contentType);
    const bool compressed = compressible && framing.gzip && !body.empty();
    if (compressed) {
        body = gzipped(body);
    }

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " ";
    out += reasonPhrase(reply.status);
    out += "\r\n";
    const auto add = [&out](std::string_view name, std::string_view value) {
        out += headerSafe(name);
        out += ": ";
        out += headerSafe(value);
        out += "\r\n";
    };
    if (!bodyless && !reply.contentType.empty()) {
        add("Content-Type", reply.contentType);
    }
    if (compressed) {
        add("Content-Encoding", "gzip");
    }
    // Sent even when this answer is not compressed, because another client could get a compressed
    // one from the same address and caches must keep the two apart.
    if (compressible) {
        add("Vary", "Accept-Encoding");
    }
    if (!bodyless) {
        // Counts the bytes after compression, so it has to come after gzipped has replaced the
        // body.
        add("Content-Length", std::to_string(body.size()));
    }
    for (const auto& [name, value] : reply.headers) {
        add(name, value);
    }
    add("Connection", framing.keepAlive ? "keep-alive" : "close");
    out += "\r\n";
    // A HEAD answer goes through the same steps, compression included, so its headers match those
    // of the full answer; only the body is left out.
    if (!framing.headOnly) {
        out += body;
    }
    return out;
}

} // namespace zavrin::devservice
