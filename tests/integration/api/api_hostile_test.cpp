// Servers that misbehave on purpose: each exchange ends with its specified failure, and what
// the client holds stays bounded by the body limit.
#include <chrono>
#include <cstdint>

#include <QTcpServer>

#include <gtest/gtest.h>

#include "tests/integration/api/api_test_support.h"
#include "tests/support/canned_http.h"
#include "tests/support/peak_memory.h"

namespace zavrin {
namespace {

using namespace std::chrono_literals;
using test::ApiFixture;
using test::CannedScript;
using test::CannedTlsServer;
using test::describe;
using test::failureOf;
using test::patternBytes;
using test::peakResidentKiB;
using test::pumpUntil;

// The failure tests compare describe() strings, which include the message, so this text must match
// the client's wording byte for byte.
constexpr const char* kNetworkDown = "网络暂时不可用，请检查网络后重试";
// Generous enough for sanitizer builds, far below what an unbounded read would take.
constexpr long kMemoryAllowanceKiB = 256 * 1024;

class ApiHostileTest : public ApiFixture {
protected:
    // The server sees the client hang up only while events are handled, so the check pumps the
    // loop until the count of open connections falls to zero. A client that leaves the socket open
    // makes the wait run out and fails the test.
    void expectConnectionDropped() {
        EXPECT_TRUE(pumpUntil([&] { return server.openConnections() == 0; }))
            << "the connection was kept open";
    }
};

TEST_F(ApiHostileTest, GzipBombStopsAtTheLimit) {
    std::uint64_t compressedTotal = 0;
    server.enqueue(CannedScript()
                       .send("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                             "content-encoding: gzip\r\nconnection: close\r\n\r\n")
                       .stream(test::gzipZeroBomb(std::uint64_t{64} << 30, &compressedTotal)));
    // Read after the script has been queued, so memory already used to build it is not charged to
    // the client.
    const long peakBefore = peakResidentKiB();

    const ApiFailure failure = failureOf(api().json("/sub/0123456789abcdef0123456789abcdef"));

    EXPECT_EQ(describe(failure), describe(ApiFailure("服务响应异常")));
    // Memory alone would not show a client that throws the data away but reads on, so the bytes
    // sent are bounded too. Deflate shrinks zeros by at most about 1000 to 1, so 64 GiB is still
    // some 64 MiB on the wire and a quarter leaves about 16 MiB for buffering.
    EXPECT_LT(server.bytesSent(), static_cast<qint64>(compressedTotal) / 4)
        << "the client kept reading the bomb";
    EXPECT_LT(peakResidentKiB() - peakBefore, kMemoryAllowanceKiB);
    expectConnectionDropped();
}

// Neither head declares a length, so the limit can only be met by counting what arrives. The rows
// cover a body delimited by the closing connection and a chunked one, and the second has status
// 500, so error bodies are bounded as well.
TEST_F(ApiHostileTest, EndlessBodyStopsAtTheLimit) {
    const QByteArray piece = patternBytes(64 * 1024);
    const test::CannedHeaders none;
    for (const QByteArray head : {QByteArray("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n"),
                                  QByteArray("HTTP/1.1 500 Oops\r\ntransfer-encoding: chunked\r\n"
                                             "connection: close\r\n\r\n")}) {
        SCOPED_TRACE(head.toStdString());
        const bool chunked = head.contains("chunked");
        // The server's byte count runs on from one row to the next, so each row measures from its
        // own start.
        const qint64 sentBefore = server.bytesSent();
        server.enqueue(CannedScript().send(head).stream([&] {
            // The callback never signals an end. A chunk size is written in hexadecimal: 64 KiB is
            // 65536 bytes, sent as "10000" before the piece.
            return chunked ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece;
        }));
        const long peakBefore = peakResidentKiB();

        const ApiFailure failure = failureOf(api()._request("/me"));

        EXPECT_EQ(describe(failure), describe(ApiFailure("服务响应异常")));
        // 32 MiB is 512 pieces of 64 KiB, which leaves room for data already in socket buffers
        // when the client stops.
        EXPECT_LT(server.bytesSent() - sentBefore, qint64{32} << 20);
        EXPECT_LT(peakResidentKiB() - peakBefore, kMemoryAllowanceKiB);
        expectConnectionDropped();
    }
}

// One byte per (virtual) second: every byte the server drips moves the clock a second on, so
// the twenty-second limit passes while the body is still coming.
TEST_F(ApiHostileTest, OneBytePerSecondMeetsTheOverallLimit) {
    // The opening brace and the 99 dripped spaces add up to the declared 100 bytes, so the framing
    // is honest and only the time limit can end the exchange early.
    server.enqueue(CannedScript()
                       .send("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{")
                       .drip(QByteArray(99, ' '), 20ms));
    // Started without waiting for its end, because the test has to move the clock while the call
    // is pending.
    test::Running running(api()._request("/me/connection/renew", nlohmann::ordered_json::object(),
                                         std::string(48, 'a')));
    ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == 1; }));
    const qint64 headBytes = server.bytesSent();

    // The clock moves only after another byte has gone out, so the connection is never idle for a
    // whole virtual second. Twenty steps of one second reach the limit with as few as 20 of the 99
    // dripped bytes needed.
    for (int second = 1; second <= 20 && !running.done(); ++second) {
        ASSERT_TRUE(pumpUntil([&] { return server.bytesSent() >= headBytes + second; }));
        scheduler.advance(1s);
    }
    ASSERT_TRUE(pumpUntil([&] { return running.done(); }));

    EXPECT_EQ(describe(running.failure()),
              describe(ApiFailure("connection", "timeout", "read", kNetworkDown)));
    expectConnectionDropped();
}

// The expected kind separates a lost connection ("socket") from content that cannot be
// decompressed ("decode") and from contradictory HTTP framing ("http_io"). The stage is "read"
// throughout, since a status line has already arrived. For example, the reset row promises 1000
// bytes and delivers 100.
TEST_F(ApiHostileTest, BrokenTransfersEndAsTransportFailures) {
    const struct {
        const char* name;
        CannedScript script;
        const char* kind;
        const char* stage;
    } cases[] = {
        {"chunked body cut inside a chunk",
         CannedScript().send("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                             "9\r\n{\"a\":"),
         "socket", "read"},
        {"reset in the middle of the body",
         CannedScript()
             .send("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n" + patternBytes(100))
             .reset(),
         "socket", "read"},
        {"closed in the middle of the body",
         CannedScript().send("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n{\"a\":"), "socket",
         "read"},
        {"damaged gzip",
         CannedScript().send(
             test::cannedResponse(200, {{"content-encoding", "gzip"}},
                                  test::gzipCompress(patternBytes(5000)).left(200))),
         "decode", "read"},
        {"conflicting lengths",
         CannedScript().send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent-length: 3\r\n\r\n{}"),
         "http_io", "read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setFallback(c.script);
        const ApiFailure failure = failureOf(api()._request("/me"));
        // The scope "membership" follows from the path "/me"; only kind and stage vary between
        // rows.
        EXPECT_EQ(describe(failure),
                  describe(ApiFailure("membership", c.kind, c.stage, kNetworkDown)));
    }
}

// Qt's chunked reader takes a chunk size it cannot read for the last chunk, so such a body ends
// early instead of failing; what is left is never a JSON object, so the call still fails.
TEST_F(ApiHostileTest, MalformedChunkSizesNeverPassAsAnswers) {
    // The row with size 2 announces two bytes of a seven-byte object, so the reader gets no
    // further than its first two characters, an opening brace and a quote.
    for (const char* chunks :
         {"ZZ\r\n{\"a\":1}\r\n0\r\n\r\n", "2\r\n{\"a\":1}\r\n0\r\n\r\n", "-5\r\n{}\r\n0\r\n\r\n"}) {
        SCOPED_TRACE(chunks);
        server.setFallback(CannedScript().send(
            QByteArray("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n") + chunks));
        // The expected failure is built from a message alone, because the transfer itself looked
        // complete and only the answer was unusable.
        EXPECT_EQ(describe(failureOf(api().json("/me"))),
                  describe(ApiFailure("服务响应异常，请稍后重试")));
    }
}

// The client trusts the test CA, which leaves the host name as the reason for refusal. A session
// is set first so that there is something to leak, and the empty request list shows that the
// handshake failed before anything was sent.
TEST_F(ApiHostileTest, CertificateForAnotherHostFailsAsTls) {
    CannedTlsServer otherHost(CannedTlsServer::Identity::OtherHost);
    ASSERT_TRUE(otherHost.start());
    ZelvoApiOptions options;
    options.tls = test::tlsTrustingTestCa();
    ZelvoApi client(otherHost.url(QStringLiteral("/")), scheduler, options);
    client.setSession(std::string(48, 'a'));

    const ApiFailure failure = failureOf(client.me());

    EXPECT_EQ(describe(failure),
              describe(ApiFailure("membership", "tls", "connect", kNetworkDown)));
    EXPECT_TRUE(otherHost.requests().isEmpty()) << "the session went to an unverified server";
}

TEST_F(ApiHostileTest, UntrustedCertificateFailsAsTls) {
    // No options are passed, so the test CA is unknown to this client, unlike the one api()
    // builds.
    ZelvoApi client(server.url(QStringLiteral("/")), scheduler); // the platform's trust only
    // A valid answer is ready, so a client that skipped verification would succeed and failureOf
    // would fail the test.
    server.setFallback(CannedScript::respond(test::cannedResponse(200, {}, "{}")));

    const ApiFailure failure =
        failureOf(client.json("/auth/logout", nlohmann::ordered_json::object()));

    EXPECT_EQ(describe(failure), describe(ApiFailure("other", "tls", "connect", kNetworkDown)));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ApiHostileTest, RefusedConnectionFailsAsSocket) {
    quint16 closedPort = 0;
    {
        // Listening on port 0 lets the system pick a free port. The inner scope then destroys the
        // listener, so connecting to that port is refused.
        QTcpServer placeholder;
        ASSERT_TRUE(placeholder.listen(QHostAddress::LocalHost, 0));
        closedPort = placeholder.serverPort();
    }
    ZelvoApi client(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort)), scheduler);

    const ApiFailure failure =
        failureOf(client._request("/me/connection/release", nlohmann::ordered_json::object(), ""));

    EXPECT_EQ(describe(failure),
              describe(ApiFailure("connection", "socket", "connect", kNetworkDown)));
}

} // namespace
} // namespace zavrin
