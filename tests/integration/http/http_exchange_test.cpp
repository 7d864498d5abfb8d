#include <memory>
#include <optional>
#include <vector>

#include <QNetworkProxy>
#include <QPointer>
#include <QSslError>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "app/core/http_exchange.h"
#include "tests/support/canned_http.h"
#include "tests/support/canned_tls_server.h"
#include "tests/support/certs.h"
#include "tests/support/peak_memory.h"
#include "tests/support/run_task.h"
#include "tests/support/virtual_scheduler.h"

namespace zavrin {
namespace {

using namespace std::chrono_literals;
using test::cannedResponse;
using test::CannedScript;
using test::CannedTlsServer;
using test::patternBytes;
using test::peakResidentKiB;
using test::pumpUntil;
using test::runTask;
using test::VirtualScheduler;

constexpr qint64 kLimit = 1024 * 1024;
const QByteArray kUserAgent = "ZavrinTest/1.0 (linux; qt)";

// An exchange left running while the test drives the server and the virtual clock.
struct Pending {
    std::shared_ptr<std::optional<HttpResult>> result =
        std::make_shared<std::optional<HttpResult>>();
    std::shared_ptr<std::vector<HttpStage>> stages = std::make_shared<std::vector<HttpStage>>();

    bool done() const { return result->has_value(); }
    bool reached(HttpStage stage) const {
        return std::find(stages->begin(), stages->end(), stage) != stages->end();
    }
    const HttpResult& get() const { return **result; }
};

QCoro::Task<void> collect(QCoro::Task<HttpResult> task,
                          std::shared_ptr<std::optional<HttpResult>> out) {
    auto result = co_await std::move(task);
    out->emplace(std::move(result));
}

std::string describe(const HttpResult& result) {
    return result.error ? result.error->describe().toStdString() : std::string("no error");
}

class HttpExchangeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    HttpClientOptions options() const {
        HttpClientOptions options;
        options.userAgent = kUserAgent;
        options.tls = test::tlsTrustingTestCa();
        return options;
    }

    HttpClient& client() {
        if (!_client) {
            _client = std::make_unique<HttpClient>(scheduler, options());
        }
        return *_client;
    }

    HttpRequest get(const QString& path = QStringLiteral("/")) const {
        HttpRequest request;
        request.url = server.url(path);
        return request;
    }

    HttpResult exchange(HttpRequest request) { return exchangeWith(client(), std::move(request)); }

    static HttpResult exchangeWith(HttpClient& client, HttpRequest request) {
        return runTask(client.send(std::move(request)));
    }

    Pending start(HttpRequest request) { return startWith(client(), std::move(request)); }

    static Pending startWith(HttpClient& client, HttpRequest request) {
        Pending pending;
        request.onStage = [stages = pending.stages](HttpStage stage) { stages->push_back(stage); };
        collect(client.send(std::move(request)), pending.result);
        return pending;
    }

    static void finish(const Pending& pending) {
        ASSERT_TRUE(pumpUntil([&] { return pending.done(); })) << "the exchange never finished";
    }

    VirtualScheduler scheduler;
    CannedTlsServer server;
    std::unique_ptr<HttpClient> _client;
};

TEST_F(HttpExchangeTest, GetSendsTheClientsHeadersAndGivesBackTheWholeAnswer) {
    const QByteArray body = R"({"error":"请稍后再试"})";
    server.enqueue(
        CannedScript::respond(cannedResponse(429,
                                             {{"Content-Type", "application/json; charset=utf-8"},
                                              {"Retry-After", "30"},
                                              {"x-zavrin-connection-lease", "1"},
                                              {"Location", "/elsewhere"}},
                                             body)));
    HttpRequest request = get("/me?probe=1");
    request.headers = {{"authorization", "Bearer 0123abcd"}};

    const HttpResult result = exchange(request);

    ASSERT_TRUE(result.ok()) << describe(result);
    EXPECT_EQ(result.response.status, 429) << "an error status is an answer, not a failure";
    EXPECT_EQ(result.response.body, body);
    EXPECT_EQ(result.response.header("retry-after"), "30");
    EXPECT_EQ(result.response.header("X-Zavrin-Connection-Lease"), "1");
    EXPECT_EQ(result.response.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(result.response.header("location"), "/elsewhere");
    EXPECT_EQ(result.response.contentLength(), body.size());
    EXPECT_EQ(result.response.header("x-absent"), std::nullopt);

    ASSERT_EQ(server.requests().size(), 1);
    const auto& seen = server.requests()[0];
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/me?probe=1");
    EXPECT_EQ(seen.header("user-agent"), kUserAgent);
    EXPECT_EQ(seen.header("accept-encoding"), "gzip, deflate");
    EXPECT_EQ(seen.header("authorization"), "Bearer 0123abcd");
    EXPECT_EQ(seen.header("cookie"), std::nullopt);
    EXPECT_TRUE(seen.body.isEmpty());
}

TEST_F(HttpExchangeTest, PostDeliversTheBodyAndHeadersAsGiven) {
    server.enqueue(CannedScript::respond(cannedResponse(200, {}, "{}")));
    HttpRequest request = get("/me/connection/acquire");
    request.method = HttpMethod::Post;
    request.headers = {{"content-type", "application/json; charset=utf-8"},
                       {"accept-encoding", "gzip, deflate"},
                       {"user-agent", "Caller/2.0"}};
    request.body = R"({"connectionId":"c-1","routeKey":"香港 01"})";

    const HttpResult result = exchange(request);

    ASSERT_TRUE(result.ok()) << describe(result);
    EXPECT_EQ(result.response.body, "{}");
    ASSERT_EQ(server.requests().size(), 1);
    const auto& seen = server.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/me/connection/acquire");
    EXPECT_EQ(seen.body, request.body);
    EXPECT_EQ(seen.header("content-length"), QByteArray::number(request.body.size()));
    EXPECT_EQ(seen.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(seen.header("user-agent"), "Caller/2.0") << "the caller's user agent wins";
    const auto acceptEncodings =
        std::count_if(seen.headers.begin(), seen.headers.end(), [](auto& h) {
            return h.first.compare("accept-encoding", Qt::CaseInsensitive) == 0;
        });
    EXPECT_EQ(acceptEncodings, 1);
}

// Qt turns some statuses into errors of its own (400 and 418 into an invalid operation, 407 into
// a proxy error, 401 into an authentication error); for this helper every status is an answer
// whose body the caller reads.
TEST_F(HttpExchangeTest, EveryStatusIsAnAnswerWithItsBody) {
    for (const int status : {400, 401, 403, 404, 405, 407, 409, 410, 418, 422, 500, 502, 503}) {
        SCOPED_TRACE(status);
        const QByteArray body = R"({"error":"验证码错误，请重试"})";
        server.enqueue(CannedScript::respond(cannedResponse(status, {{"retry-after", "7"}}, body)));

        const HttpResult result = exchange(get("/auth/code/login"));

        ASSERT_TRUE(result.ok()) << describe(result);
        EXPECT_EQ(result.response.status, status);
        EXPECT_EQ(result.response.body, body);
        EXPECT_EQ(result.response.header("retry-after"), "7");
    }
}

TEST_F(HttpExchangeTest, RedirectIsReturnedNotFollowed) {
    server.enqueue(CannedScript::respond(cannedResponse(
        302, {{"location", server.url("/landing").toEncoded()}}, R"({"error":"moved"})")));
    server.setFallback(CannedScript::respond(cannedResponse(200, {}, "followed")));

    const HttpResult result = exchange(get("/me"));

    ASSERT_TRUE(result.ok()) << describe(result);
    EXPECT_EQ(result.response.status, 302);
    EXPECT_EQ(result.response.header("location"), server.url("/landing").toEncoded());
    EXPECT_EQ(result.response.body, R"({"error":"moved"})");
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.connectionCount(), 1);
}

// The limit counts bytes after inflating, whatever the framing: exactly the limit passes and one
// byte more fails, with the head still readable.
TEST_F(HttpExchangeTest, BodyLimitHoldsExactlyForEveryFramingAndCoding) {
    enum class Form { Plain, Chunked, Gzip, GzipChunked, Deflate, RawDeflate };
    const struct {
        const char* name;
        Form form;
        qint64 size;
        bool passes;
    } cases[] = {
        {"plain, at the limit", Form::Plain, kLimit, true},
        {"plain, one byte over", Form::Plain, kLimit + 1, false},
        {"chunked, at the limit", Form::Chunked, kLimit, true},
        {"chunked, one byte over", Form::Chunked, kLimit + 1, false},
        {"gzip, at the limit", Form::Gzip, kLimit, true},
        {"gzip, one byte over", Form::Gzip, kLimit + 1, false},
        {"chunked gzip, one byte over", Form::GzipChunked, kLimit + 1, false},
        {"deflate, at the limit", Form::Deflate, kLimit, true},
        {"deflate, one byte over", Form::Deflate, kLimit + 1, false},
        {"raw deflate, at the limit", Form::RawDeflate, kLimit, true},
        {"empty", Form::Plain, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray data = patternBytes(c.size);
        QByteArray payload = data;
        test::CannedHeaders headers;
        switch (c.form) {
        case Form::Gzip:
        case Form::GzipChunked:
            payload = test::gzipCompress(data);
            headers.append(std::pair<QByteArray, QByteArray>("content-encoding", "gzip"));
            break;
        case Form::Deflate:
            payload = test::zlibCompress(data);
            headers.append(std::pair<QByteArray, QByteArray>("content-encoding", "deflate"));
            break;
        case Form::RawDeflate:
            payload = test::rawDeflateCompress(data);
            headers.append(std::pair<QByteArray, QByteArray>("content-encoding", "deflate"));
            break;
        default:
            break;
        }
        if (c.form == Form::Chunked || c.form == Form::GzipChunked) {
            headers.append(std::pair<QByteArray, QByteArray>("transfer-encoding", "chunked"));
            const qsizetype third = payload.size() / 3 + 1;
            payload = test::chunked(
                {payload.left(third), payload.mid(third, third), payload.mid(2 * third)});
        }
        server.enqueue(CannedScript::respond(cannedResponse(200, headers, payload)));
        HttpRequest request = get("/sub/rules");
        request.maxBodyBytes = kLimit;

        const HttpResult result = exchange(request);

        EXPECT_EQ(result.response.status, 200);
        if (c.passes) {
            ASSERT_TRUE(result.ok()) << describe(result);
            EXPECT_EQ(result.response.body, data);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error->kind, HttpErrorKind::BodyTooLarge);
            EXPECT_EQ(result.error->stage, HttpStage::Read);
            EXPECT_TRUE(result.response.body.isEmpty());
        }
    }
}

TEST_F(HttpExchangeTest, DeclaredLengthOverTheLimitFailsBeforeTheBodyArrives) {
    // The body never comes: only the declared length can end this exchange.
    server.enqueue(CannedScript().send("HTTP/1.1 200 OK\r\ncontent-length: 101\r\n\r\n").hang());
    HttpRequest request = get("/rules/manifest.json");
    request.maxBodyBytes = 100;
    request.rejectLargeContentLength = true;

    const HttpResult result = exchange(request);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->kind, HttpErrorKind::BodyTooLarge);
    EXPECT_EQ(result.error->stage, HttpStage::Read);
    EXPECT_EQ(result.response.status, 200);
}

TEST_F(HttpExchangeTest, GzipBombStopsAtTheLimitWithBoundedMemory) {
    std::uint64_t compressedTotal = 0;
    server.enqueue(CannedScript()
                       .send("HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\n"
                             "transfer-encoding: identity\r\nconnection: close\r\n\r\n")
                       .stream(test::gzipZeroBomb(std::uint64_t{64} << 30, &compressedTotal)));
    const long peakBefore = peakResidentKiB();

    const HttpResult result = exchange(get("/bomb"));

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->kind, HttpErrorKind::BodyTooLarge);
    EXPECT_EQ(result.error->stage, HttpStage::Read);
    EXPECT_LT(server.bytesSent(), static_cast<qint64>(compressedTotal))
        << "the client read the whole bomb";
    EXPECT_LT(peakResidentKiB() - peakBefore, 256 * 1024) << "KiB of growth in peak memory";
    ASSERT_TRUE(pumpUntil([&] { return server.openConnections() == 0; }))
        << "the connection was not dropped";
}

TEST_F(HttpExchangeTest, BodyModeDecidesWhichBodiesAreKept) {
    const QByteArray big = patternBytes(3 * 1000);
    const struct {
        const char* name;
        HttpBodyMode mode;
        int status;
        bool kept;
    } cases[] = {
        {"kept for 200", HttpBodyMode::KeepIf200, 200, true},
        {"dropped for 404, however large", HttpBodyMode::KeepIf200, 404, false},
        {"dropped for 206", HttpBodyMode::KeepIf200, 206, false},
        {"discarded", HttpBodyMode::Discard, 200, false},
        {"kept for any status", HttpBodyMode::Keep, 503, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(CannedScript::respond(cannedResponse(c.status, {}, big)));
        HttpRequest request = get("/client-updates/linux.json");
        request.bodyMode = c.mode;
        request.maxBodyBytes = c.kept ? big.size() : 10;

        const HttpResult result = exchange(request);

        ASSERT_TRUE(result.ok()) << describe(result);
        EXPECT_EQ(result.response.status, c.status);
        EXPECT_EQ(result.response.body, c.kept ? big : QByteArray());
    }
}

// A server that goes quiet, before the head or in the middle of the body, meets the overall
// limit on the virtual clock: the test takes milliseconds, not twenty seconds.
TEST_F(HttpExchangeTest, SilentServerHitsTheOverallLimitInVirtualTime) {
    const struct {
        const char* name;
        CannedScript script;
        HttpStage stage;
    } cases[] = {
        {"never answers", CannedScript().hang(), HttpStage::Headers},
        {"answers the head and drips the body",
         CannedScript()
             .send("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n")
             .drip("slow", 20ms)
             .hang(),
         HttpStage::Read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.script);
        const auto requestsBefore = server.requests().size();
        const Pending pending = start(get("/me"));
        ASSERT_TRUE(pumpUntil(
            [&] { return server.requests().size() > requestsBefore && pending.reached(c.stage); }));

        scheduler.advance(20s - 1ms);
        VirtualScheduler::drainEvents();
        EXPECT_FALSE(pending.done()) << "gave up before the limit";
        scheduler.advance(1ms);
        finish(pending);

        ASSERT_FALSE(pending.get().ok());
        EXPECT_EQ(pending.get().error->kind, HttpErrorKind::Timeout);
        EXPECT_EQ(pending.get().error->stage, c.stage);
        ASSERT_TRUE(pumpUntil([&] { return server.openConnections() == 0; }))
            << "the timed-out exchange left its connection open";
    }
}

TEST_F(HttpExchangeTest, StalledTlsHandshakeHitsTheConnectTimeout) {
    server.setFallback(CannedScript().silent());
    const Pending pending = start(get("/me"));
    // Both the overall limit and the connect allowance are running once the socket connects.
    ASSERT_TRUE(
        pumpUntil([&] { return server.connectionCount() > 0 && scheduler.pendingTimers() == 2; }));

    scheduler.advance(8s - 1ms);
    VirtualScheduler::drainEvents();
    EXPECT_FALSE(pending.done());
    scheduler.advance(1ms);
    finish(pending);

    ASSERT_FALSE(pending.get().ok());
    EXPECT_EQ(pending.get().error->kind, HttpErrorKind::ConnectTimeout);
    EXPECT_EQ(pending.get().error->stage, HttpStage::Connect);
    EXPECT_EQ(scheduler.pendingTimers(), 0) << "a timer outlived its exchange";
}

TEST_F(HttpExchangeTest, RefusedConnectionIsToldApart) {
    quint16 closedPort = 0;
    {
        QTcpServer placeholder;
        ASSERT_TRUE(placeholder.listen(QHostAddress::LocalHost, 0));
        closedPort = placeholder.serverPort();
    }
    HttpRequest request;
    request.url = QUrl(QStringLiteral("https://127.0.0.1:%1/me").arg(closedPort));

    const HttpResult result = exchange(request);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->kind, HttpErrorKind::ConnectionRefused) << describe(result);
    EXPECT_EQ(result.error->stage, HttpStage::Connect);
}

TEST_F(HttpExchangeTest, CertificateFromAnUnknownAuthorityFailsTls) {
    server.setFallback(CannedScript::respond(cannedResponse(200, {}, "secret")));
    HttpClientOptions platformTrust = options();
    platformTrust.tls.reset();
    HttpClient untrusting(scheduler, platformTrust);

    const HttpResult result = exchangeWith(untrusting, get("/me"));

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->kind, HttpErrorKind::Tls) << describe(result);
    EXPECT_EQ(result.error->stage, HttpStage::Connect);
    ASSERT_FALSE(result.error->sslErrors.isEmpty());
    for (const QSslError& error : result.error->sslErrors) {
        EXPECT_NE(error.error(), QSslError::HostNameMismatch);
    }
    EXPECT_TRUE(server.requests().isEmpty()) << "a request went out over an untrusted connection";
}

TEST_F(HttpExchangeTest, CertificateForAnotherHostFailsTls) {
    CannedTlsServer otherHost(CannedTlsServer::Identity::OtherHost);
    ASSERT_TRUE(otherHost.start());
    otherHost.setFallback(CannedScript::respond(cannedResponse(200, {}, "secret")));
    HttpRequest request;
    request.url = otherHost.url(QStringLiteral("/me"));

    const HttpResult result = exchange(request);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->kind, HttpErrorKind::Tls) << describe(result);
    const auto& errors = result.error->sslErrors;
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const QSslError& error) {
        return error.error() == QSslError::HostNameMismatch;
    })) << describe(result);
    EXPECT_TRUE(otherHost.requests().isEmpty());
}

TEST_F(HttpExchangeTest, ResetInTheMiddleOfTheBodyIsToldApart) {
    server.enqueue(CannedScript()
                       .send("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n" + patternBytes(100))
                       .waitForRelease()
                       .reset());
    const Pending pending = start(get("/sub/abc"));
    ASSERT_TRUE(pumpUntil([&] { return pending.reached(HttpStage::Read); }));
    server.release();
    finish(pending);

    ASSERT_FALSE(pending.get().ok());
    EXPECT_EQ(pending.get().error->kind, HttpErrorKind::ConnectionClosed)
        << describe(pending.get());
    EXPECT_EQ(pending.get().error->stage, HttpStage::Read);
    EXPECT_EQ(pending.get().response.status, 200) << "the head is kept after a failure";
}

TEST_F(HttpExchangeTest, BrokenAnswersAreToldApart) {
    const struct {
        const char* name;
        QByteArray answer;
        HttpErrorKind kind;
        HttpStage stage;
    } cases[] = {
        {"closed without answering", {}, HttpErrorKind::ConnectionClosed, HttpStage::Headers},
        {"body cut short", "HTTP/1.1 200 OK\r\ncontent-length: 500\r\n\r\nonly this",
         HttpErrorKind::ConnectionClosed, HttpStage::Read},
        // Qt takes a status line it cannot parse for a dropped connection.
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", HttpErrorKind::ConnectionClosed,
         HttpStage::Headers},
        {"conflicting lengths",
         "HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent-length: 3\r\n\r\nok",
         HttpErrorKind::Protocol, HttpStage::Read},
        {"negative length", "HTTP/1.1 200 OK\r\ncontent-length: -5\r\n\r\nok",
         HttpErrorKind::Protocol, HttpStage::Read},
        {"damaged gzip",
         cannedResponse(200, {{"content-encoding", "gzip"}},
                        test::gzipCompress(patternBytes(5000)).left(200)),
         HttpErrorKind::Decode, HttpStage::Read},
        {"coding it cannot undo", cannedResponse(200, {{"content-encoding", "br"}}, "\x0b\x02\x80"),
         HttpErrorKind::Decode, HttpStage::Read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Qt sends a request again when a connection closes before any answer, so every
        // connection of this case gets the same script.
        server.setFallback(CannedScript().send(c.answer));

        const HttpResult result = exchange(get("/me"));

        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error->kind, c.kind) << describe(result);
        EXPECT_EQ(result.error->stage, c.stage) << describe(result);
    }
}

TEST_F(HttpExchangeTest, RequestsGoThroughTheClientsProxy) {
    CannedTlsServer proxy(CannedTlsServer::Identity::PlainTcp);
    ASSERT_TRUE(proxy.start());
    HttpClientOptions viaProxy = options();
    viaProxy.proxy =
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port());
    HttpClient client(scheduler, viaProxy);

    // Plain HTTP is forwarded: the proxy sees the absolute address and answers for the origin.
    proxy.enqueue(CannedScript::respond(cannedResponse(204)));
    HttpRequest plain;
    plain.url = QUrl(QStringLiteral("http://connectivity.zavrin.test/generate_204"));
    const HttpResult forwarded = exchangeWith(client, plain);
    ASSERT_TRUE(forwarded.ok()) << describe(forwarded);
    EXPECT_EQ(forwarded.response.status, 204);
    ASSERT_EQ(proxy.requests().size(), 1);
    EXPECT_EQ(proxy.requests()[0].target, "http://connectivity.zavrin.test/generate_204");
    EXPECT_EQ(proxy.requests()[0].header("user-agent"), kUserAgent);

    // HTTPS asks for a tunnel; a proxy that refuses it is a proxy failure.
    proxy.setFallback(CannedScript::respond(cannedResponse(403)));
    HttpRequest tunneled;
    tunneled.url = QUrl(QStringLiteral("https://connectivity.zavrin.test/generate_204"));
    const HttpResult refused = exchangeWith(client, tunneled);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error->kind, HttpErrorKind::Proxy) << describe(refused);
    EXPECT_EQ(refused.error->stage, HttpStage::Connect);
    ASSERT_EQ(proxy.requests().size(), 2);
    EXPECT_EQ(proxy.requests()[1].method, "CONNECT");
    EXPECT_EQ(proxy.requests()[1].target, "connectivity.zavrin.test:443");
}

TEST_F(HttpExchangeTest, AddressesThatAreNotHttpAreRefusedWithoutTraffic) {
    for (const char* address :
         {"", "ftp://127.0.0.1/file", "file:///etc/hosts", "https:///me", "127.0.0.1/me"}) {
        SCOPED_TRACE(address);
        HttpRequest request;
        request.url = QUrl(QString::fromLatin1(address));
        const HttpResult result = exchange(request);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error->kind, HttpErrorKind::InvalidRequest);
    }
    EXPECT_EQ(server.connectionCount(), 0);
    EXPECT_EQ(scheduler.pendingTimers(), 0);
}

TEST_F(HttpExchangeTest, DestroyingTheClientMidExchangeResumesTheCallerWithCancelled) {
    server.enqueue(CannedScript().hang());
    const Pending pending = start(get("/me"));
    ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == 1; }));

    _client.reset();
    finish(pending);

    ASSERT_FALSE(pending.get().ok());
    EXPECT_EQ(pending.get().error->kind, HttpErrorKind::Cancelled);
    EXPECT_EQ(scheduler.pendingTimers(), 0);
    ASSERT_TRUE(pumpUntil([&] { return server.openConnections() == 0; }));
}

TEST_F(HttpExchangeTest, RetiredClientFinishesItsExchangesThenDeletesItself) {
    server.enqueue(CannedScript().waitForRelease().send(cannedResponse(200, {}, "late answer")));
    QPointer<HttpClient> retired(new HttpClient(scheduler, options()));
    const Pending pending = startWith(*retired, get("/me"));
    ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == 1; }));

    retired->retire();
    const HttpResult refused = exchangeWith(*retired, get("/me"));
    EXPECT_EQ(refused.error ? refused.error->kind : HttpErrorKind::Other, HttpErrorKind::Cancelled);
    EXPECT_TRUE(retired) << "deleted while an exchange was in flight";
    server.release();
    finish(pending);
    ASSERT_TRUE(pending.get().ok()) << describe(pending.get());
    EXPECT_EQ(pending.get().response.body, "late answer");
    EXPECT_TRUE(pumpUntil([&] { return retired.isNull(); }));
}

// The owner of a retired client may go, and with it its handle on the shared scheduler, before
// the client's last exchange has even connected: the client's time limits still need the clock.
TEST_F(HttpExchangeTest, RetiredClientKeepsASharedSchedulerUntilItsLastExchangeEnds) {
    server.enqueue(CannedScript().waitForRelease().send(cannedResponse(200, {}, "late answer")));
    auto shared = std::make_shared<QtScheduler>();
    const std::weak_ptr<Scheduler> watch = shared;
    QPointer<HttpClient> retired(new HttpClient(*shared, options()));
    const Pending pending = startWith(*retired, get("/me"));
    retired->retire();
    shared.reset();

    // Connecting arms the connect allowance on the scheduler.
    ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == 1; }));
    EXPECT_FALSE(watch.expired()) << "the scheduler went while the retired client still used it";
    server.release();
    finish(pending);
    ASSERT_TRUE(pending.get().ok()) << describe(pending.get());
    EXPECT_EQ(pending.get().response.body, "late answer");
    EXPECT_TRUE(pumpUntil([&] { return retired.isNull() && watch.expired(); }))
        << "the finished client kept the scheduler";
}

} // namespace
} // namespace zavrin
