// How the development service reads requests off a connection and frames its answers: the
// framing rules that decide where one request ends and the next begins.
#include "http_message.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

using zavrin::devservice::acceptsGzip;
using zavrin::devservice::HttpLimits;
using zavrin::devservice::parseRequest;
using zavrin::devservice::ParseResult;
using zavrin::devservice::Reply;
using zavrin::devservice::ResponseFraming;
using zavrin::devservice::serializeResponse;
using Kind = ParseResult::Kind;

// Limits are small so that short inputs can cross each one: 65 body bytes, nine headers or a run
// of 1100 characters is already too much. The size and count cases below are built around these
// numbers, so changing a limit means changing those inputs too.
const HttpLimits kLimits{.maxHeadBytes = 1024, .maxHeaderCount = 8, .maxBodyBytes = 64};

// Returns the decompressed text, or an empty string when the data is not one complete gzip stream
// or expands beyond the 4096-byte buffer. A failed inflate therefore shows up as a mismatch
// against any non-empty expected body.
std::string inflateGzip(const std::string& data) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib require a gzip header and trailer, so a bare deflate
    // or zlib-wrapped stream fails here.
    inflateInit2(&stream, 15 + 16);
    std::string out(4096, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    // total_out can still be read after inflateEnd, which frees the internal state but leaves the
    // counters in the struct.
    out.resize(status == Z_STREAM_END ? stream.total_out : 0);
    return out;
}

// Cuts three concatenated requests at every byte offset and parses each prefix from the start. A
// cut inside a request line, a chunk size or a trailer must read as incomplete, never as an error,
// because the remaining bytes may still arrive.
TEST(HttpRequestParsing, ReadsEachRequestOfAPipelinedStreamWhereverTheBytesAreSplit) {
    const std::vector<std::string> requests = {
        "POST /auth/code/send HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
        "POST /me/connection/renew HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n",
        "GET /me HTTP/1.1\r\nHost: a\r\n\r\n",
    };
    // The chunked request carries an extension and a trailer, yet its body is just the joined
    // chunk data: "abc" and "de" give "abcde".
    const std::vector<std::string> bodies = {"hello", "abcde", ""};
    std::string stream;
    for (const auto& request : requests) {
        stream += request;
    }

    // Every prefix of the stream reads as the requests it wholly holds, then "need more".
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::string_view input(stream.data(), cut);
        std::size_t whole = 0;
        // Consumes requests from the front until the parser asks for more. At the full length, the
        // input left after the third request is empty, and that too must read as NeedMore.
        for (;;) {
            const ParseResult result = parseRequest(input, kLimits);
            ASSERT_NE(result.kind, Kind::Error);
            if (result.kind == Kind::NeedMore) {
                break;
            }
            // Protects the indexing below and also bounds the loop: a parser that kept returning
            // requests without consuming anything would stop here after three rounds.
            ASSERT_LT(whole, requests.size());
            // The consumed count must cover the whole request, including the chunked trailer and
            // its final blank line; otherwise the leftover bytes would be read as the start of the
            // next request.
            EXPECT_EQ(result.consumed, requests[whole].size());
            EXPECT_EQ(result.request.body, bodies[whole]);
            input.remove_prefix(result.consumed);
            ++whole;
        }
        // Counts the requests that end at or before the cut, independently of the parser. The
        // first request is 66 bytes long, so a cut at 65 expects none and a cut at 66 expects one.
        std::size_t expected = 0;
        for (std::size_t end = 0; expected < requests.size(); ++expected) {
            end += requests[expected].size();
            if (end > cut) {
                break;
            }
        }
        EXPECT_EQ(whole, expected);
    }
}

TEST(HttpRequestParsing, ReadsTheTargetVersionAndConnectionChoice) {
    struct Case {
        std::string input;
        std::string method;
        std::string path;
        std::string query;
        bool keepAlive;
    };
    // The path is percent-decoded but its dot segments are not resolved, so "%2e%2e" arrives as
    // "..", while the query stays raw and malformed escapes are kept as written. An absolute
    // target loses its scheme and authority, and an empty path becomes "/". Close wins over
    // Keep-Alive in the same header, and without a Connection header HTTP/1.0 defaults to closing
    // while 1.1 and 1.9 stay open.
    const std::vector<Case> cases = {
        {"GET /rules/%2e%2e?x=%41 HTTP/1.1\r\n\r\n", "GET", "/rules/..", "x=%41", true},
        {"GET /a%zz%4 HTTP/1.1\r\n\r\n", "GET", "/a%zz%4", "", true},
        {"GET http://127.0.0.1:8443/me?v=1 HTTP/1.1\r\n\r\n", "GET", "/me", "v=1", true},
        {"GET HTTPS://example.com HTTP/1.1\r\n\r\n", "GET", "/", "", true},
        {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", "GET", "/", "", true},
        {"GET / HTTP/1.1\nHost: a\n\n", "GET", "/", "", true},
        {"GET / HTTP/1.1\r\nConnection: Keep-Alive, Close\r\n\r\n", "GET", "/", "", false},
        {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/", "", true},
        {"GET / HTTP/1.9\r\n\r\n", "GET", "/", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const ParseResult result = parseRequest(c.input, kLimits);
        ASSERT_EQ(result.kind, Kind::Request);
        // Blank lines skipped ahead of the request line count as consumed, so the caller drops
        // them along with the request.
        EXPECT_EQ(result.consumed, c.input.size());
        EXPECT_EQ(result.request.method, c.method);
        EXPECT_EQ(result.request.path, c.path);
        EXPECT_EQ(result.request.query, c.query);
        EXPECT_EQ(result.request.keepAlive, c.keepAlive);
    }
}

TEST(HttpRequestParsing, RefusesWhatCouldBeFramedTwoWaysOrExceedsTheLimits) {
    // Ends after a header line, without the blank line, so each case can add its own headers and
    // close the head itself.
    const std::string head = "POST / HTTP/1.1\r\nHost: a\r\n";
    std::string nineHeaders;
    // Nine is one above maxHeaderCount. At six bytes each they stay far below maxHeadBytes, so
    // only the count can cause the 431.
    for (int i = 0; i < 9; ++i) {
        nineHeaders += "A: 1\r\n";
    }
    struct Case {
        std::string name;
        std::string input;
        int status;
    };
    // Ambiguous or malformed framing gives 400, an unsupported transfer coding 501, an oversized
    // body 413 and an oversized head 431. Sizes are judged as soon as they are declared: chunks of
    // hex 20 and 21 are 32 + 33 = 65 bytes, refused at the second size line before its data
    // arrives. Numbers too large for 64 bits must also give 413 rather than wrap to a small
    // length. An endless request line is refused without waiting for the head to finish.
    const std::vector<Case> cases = {
        {"both framings", head + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"differing lengths", head + "Content-Length: 3, 4\r\n\r\nabcd", 400},
        {"lengths in two headers", head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
        {"signed length", head + "Content-Length: +3\r\n\r\nabc", 400},
        {"hex length", head + "Content-Length: 0x3\r\n\r\nabc", 400},
        {"empty length", head + "Content-Length: \r\n\r\n", 400},
        {"length past the limit", head + "Content-Length: 65\r\n\r\n", 413},
        {"length past 64 bits", head + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
        {"unknown coding", head + "Transfer-Encoding: gzip\r\n\r\n", 501},
        {"coding under chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"chunked twice", head + "Transfer-Encoding: chunked, chunked\r\n\r\n", 400},
        {"chunked not last", head + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"chunked from HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"chunk size not hex", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"chunk without line end", head + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", 400},
        {"chunks past the limit",
         head + "Transfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') + "\r\n21\r\n",
         413},
        {"huge chunk size", head + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff1\r\n",
         413},
        {"folded header", head + "X-A: 1\r\n  2\r\n\r\n", 400},
        {"space before colon", head + "Content-Length : 3\r\n\r\nabc", 400},
        {"header without colon", head + "Nonsense\r\n\r\n", 400},
        {"control byte in value", head + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n", 400},
        {"bare CR in value", head + "X-A: a\rb\r\n\r\n", 400},
        {"double space", "GET  / HTTP/1.1\r\n\r\n", 400},
        {"no version", "GET /\r\n\r\n", 400},
        {"relative target", "GET me HTTP/1.1\r\n\r\n", 400},
        {"non-ASCII target", "GET /\xe9 HTTP/1.1\r\n\r\n", 400},
        {"method not a token", "G(T / HTTP/1.1\r\n\r\n", 400},
        {"not HTTP", "GET / HTXP/1.1\r\n\r\n", 400},
        {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", 505},
        {"head too long", "GET /" + std::string(1100, 'a'), 431},
        {"head too long, complete", "GET / HTTP/1.1\r\nX: " + std::string(1100, 'a') + "\r\n\r\n",
         431},
        {"too many headers", "GET / HTTP/1.1\r\n" + nineHeaders + "\r\n", 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParseResult result = parseRequest(c.input, kLimits);
        EXPECT_EQ(result.kind, Kind::Error);
        EXPECT_EQ(result.errorStatus, c.status);
    }
    // The same header repeated with one value is one length.
    EXPECT_EQ(parseRequest(head + "Content-Length: 3, 3\r\n\r\nabc", kLimits).kind, Kind::Request);
}

TEST(HttpRequestParsing, AsksForTheBodyOnlyWhenTheClientWaitsForContinue) {
    // Despite its name this holds only the head, and the four declared body bytes are absent. The
    // mixed-case value shows that the expectation is matched without regard to case.
    const std::string body = "POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n";
    const ParseResult waiting = parseRequest(body, kLimits);
    EXPECT_EQ(waiting.kind, Kind::NeedMore);
    EXPECT_TRUE(waiting.expectsContinue);

    EXPECT_FALSE(
        parseRequest("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n", kLimits).expectsContinue);
    // An HTTP/1.0 client does not understand an interim 100 response, so its Expect header is
    // ignored.
    EXPECT_FALSE(
        parseRequest("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n",
                     kLimits)
            .expectsContinue);
    EXPECT_EQ(parseRequest(body + "abcd", kLimits).kind, Kind::Request);
    // Too large a body is refused before the client sends it.
    EXPECT_EQ(parseRequest("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 65\r\n\r\n",
                           kLimits)
                  .errorStatus,
              413);
}

// Header names match in any case and values lose their surrounding spaces. Parameters are decoded
// at lookup, with "%40" read as "@" and "+" as a space. An absent header or parameter reads as an
// empty string, so through these lookups "empty" and "missing" look the same.
TEST(HttpRequestParsing, HeadersAndQueryParametersAreLookedUpAsHttpReadsThem) {
    const ParseResult result = parseRequest("GET /admin/code?email=a%40b.example&x=1+2&empty "
                                            "HTTP/1.1\r\nuser-AGENT:  Zavrin/1 \r\n\r\n",
                                            kLimits);
    ASSERT_EQ(result.kind, Kind::Request);
    EXPECT_EQ(result.request.header("User-Agent"), "Zavrin/1");
    EXPECT_EQ(result.request.header("Authorization"), "");
    EXPECT_EQ(result.request.param("email"), "a@b.example");
    EXPECT_EQ(result.request.param("x"), "1 2");
    EXPECT_EQ(result.request.param("empty"), "");
    EXPECT_EQ(result.request.param("missing"), "");
}

TEST(HttpResponseFraming, AcceptEncodingAdmitsGzipByNameOrWildcardWithAWeight) {
    // A weight of zero in any spelling is a refusal, and an entry naming gzip overrides the
    // wildcard, so "*, gzip;q=0" is refused. An empty value admits no compression.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"gzip, deflate", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"gzip;q=0.5", true},
        {"*", true},
        {"deflate", false},
        {"", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"*, gzip;q=0", false},
        {"identity, *;q=0", false},
    };
    for (const auto& [value, accepted] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(acceptsGzip(value), accepted);
    }
}

TEST(HttpResponseFraming, FramesBodiesByKindOfAnswer) {
    Reply json = Reply::json(200, {{"leaseTtlMs", 90000}});
    // Compared as a whole string, so header order and spelling are fixed too. Vary appears even on
    // the uncompressed answer, because a cache must know that the encoding depends on the request.
    // The body {"leaseTtlMs":90000} is 20 bytes.
    const std::string plain = serializeResponse(json, ResponseFraming{});
    EXPECT_EQ(plain, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Vary: Accept-Encoding\r\nContent-Length: 20\r\nConnection: keep-alive\r\n"
                     "\r\n{\"leaseTtlMs\":90000}");

    const std::string zipped = serializeResponse(json, ResponseFraming{.gzip = true});
    const auto split = zipped.find("\r\n\r\n");
    // The search stops at the end of the head so that compressed bytes cannot produce a match.
    EXPECT_NE(zipped.substr(0, split).find("Content-Encoding: gzip"), std::string::npos);
    EXPECT_EQ(inflateGzip(zipped.substr(split + 4)), json.body);

    // HEAD: the full answer's headers, no body.
    const std::string head = serializeResponse(json, ResponseFraming{.headOnly = true});
    EXPECT_TRUE(head.ends_with("Content-Length: 20\r\nConnection: keep-alive\r\n\r\n")) << head;

    // No body and no length where HTTP forbids a body.
    Reply noContent = Reply::empty(204);
    // A body is set on purpose to show that the status decides: the serializer drops it for 204
    // and sends neither a length nor a type.
    noContent.body = "ignored";
    EXPECT_EQ(serializeResponse(noContent, ResponseFraming{.keepAlive = false}),
              "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");

    // Binary files are never compressed; an empty answer still says it is empty.
    Reply file;
    file.body = "SRS";
    file.contentType = "application/octet-stream";
    EXPECT_EQ(serializeResponse(file, ResponseFraming{.gzip = true}).find("gzip"),
              std::string::npos);
    // On a connection kept open, a client without this length could not tell that the answer has
    // already ended.
    EXPECT_NE(serializeResponse(Reply::empty(200), ResponseFraming{}).find("Content-Length: 0"),
              std::string::npos);
}

// Line breaks inside a header value are removed and the rest is kept, so the injected text stays
// part of retry-after as "1Set-Cookie: session=x" instead of becoming a header of its own.
TEST(HttpResponseFraming, HeaderTextCannotStartAnotherHeader) {
    Reply reply = Reply::empty(503);
    reply.headers.emplace_back("retry-after", "1\r\nSet-Cookie: session=x");
    const std::string text = serializeResponse(reply, ResponseFraming{});
    EXPECT_EQ(text.find("\r\nSet-Cookie"), std::string::npos) << text;
    EXPECT_NE(text.find("retry-after: 1Set-Cookie: session=x\r\n"), std::string::npos) << text;
}

} // namespace
