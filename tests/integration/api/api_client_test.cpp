// The service client's exchange rules against a canned loopback server: addresses, headers,
// status mapping, the body limit, decoding and the time limits.
#include <chrono>
#include <string>
#include <vector>

#include <QHostAddress>
#include <QSslServer>
#include <QSslSocket>
#include <QString>

#include <gtest/gtest.h>

#include "app/core/app_version.h"
#include "tests/integration/api/api_test_support.h"
#include "tests/support/canned_http.h"

namespace zavrin {
namespace {

using namespace std::chrono_literals;
using test::ApiFixture;
using test::cannedResponse;
using test::CannedScript;
using test::describe;
using test::failureOf;
using test::runTask;
using Json = nlohmann::ordered_json;

constexpr const char* kNetworkDown = "网络暂时不可用，请检查网络后重试";
constexpr const char* kServiceUnreachable = "暂时无法连接服务，请稍后重试";
const QByteArray kLegacyPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>Error</title>\n</head>\n<body>\n"
    "<pre>Cannot POST /me/connection/acquire</pre>\n</body>\n</html>\n";
const std::string kSession(48, 'a');

Member leaseMember() {
    Member member;
    member.leaseRequired = true;
    return member;
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

class ApiClientTest : public ApiFixture {};

TEST_F(ApiClientTest, PathsOffTheOriginFailBeforeAnyTraffic) {
    for (const std::string path : {"//evil.example/me", "https://evil.example/me", "me", "",
                                   "/\\evil.example/me", "http://127.0.0.1/me"}) {
        SCOPED_TRACE(path);
        const ApiFailure failure = failureOf(api()._request(path));
        EXPECT_EQ(describe(failure), describe(ApiFailure("服务地址无效")));
    }
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(ApiClientTest, RequestsCarryTheClientsHeadersAndTheSessionInForce) {
    const std::string saved = appVersion;
    appVersion = "1.4.2";
    api().setSession(kSession);
    answer(cannedResponse(200, {}, "{}"));
    answer(cannedResponse(200, {}, "{}"));
    answer(cannedResponse(200, {}, "{}"));
    answer(cannedResponse(200, {}, "{}"));

    runTask(api().json("/auth/code/send", Json{{"email", "我@example.com"}, {"a", 1}}));
    runTask(api().json("/me"));
    runTask(api().json("/me/connection/renew", Json::object(), std::string(48, 'b')));
    runTask(api().json("/me/connection/renew", Json::object(), std::string()));
    appVersion = saved;

    ASSERT_EQ(server.requests().size(), 4);
    const auto& post = server.requests()[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/auth/code/send");
    EXPECT_EQ(post.body, QByteArray(R"({"email":"我@example.com","a":1})"));
    EXPECT_EQ(post.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(post.header("authorization"), QByteArray::fromStdString("Bearer " + kSession));
    EXPECT_EQ(post.header("accept-encoding"), "gzip, deflate");
    EXPECT_EQ(post.header("user-agent"), "Zavrin/1.4.2 (linux; qt)");

    const auto& get = server.requests()[1];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.target, "/me");
    EXPECT_EQ(get.header("content-type"), std::nullopt);
    EXPECT_TRUE(get.body.isEmpty());

    EXPECT_EQ(server.requests()[2].header("authorization"),
              QByteArray::fromStdString("Bearer " + std::string(48, 'b')))
        << "a session given for the call overrides the stored one";
    EXPECT_EQ(server.requests()[2].body, "{}");
    EXPECT_EQ(server.requests()[3].header("authorization"), std::nullopt)
        << "an empty session given for the call must not fall back to the stored one";
}

TEST_F(ApiClientTest, SessionThatWouldBreakTheHeaderIsNotSent) {
    api().setSession(kSession + "\r\nx-injected: 1");
    answer(cannedResponse(401, {}, R"({"error":"登录已失效，请重新登录"})"));
    EXPECT_EQ(failureOf(api().me()).statusCode, 401);
    EXPECT_EQ(lastRequest().header("authorization"), std::nullopt);
    EXPECT_EQ(lastRequest().header("x-injected"), std::nullopt);
}

TEST_F(ApiClientTest, WithoutASessionNoAuthorizationIsSent) {
    answer(cannedResponse(200, {}, "{}"));
    runTask(api().json("/auth/code/login", Json::object()));
    EXPECT_EQ(lastRequest().header("authorization"), std::nullopt);
}

// Failures with a status outside the connection paths: the message comes from the body's "error"
// text when it is short enough, the retry-after from the header.
TEST_F(ApiClientTest, StatusFailuresTakeTheirMessageFromTheBody) {
    const struct {
        const char* name;
        const char* path;
        int status;
        test::CannedHeaders headers;
        std::string body;
        ApiFailure expected;
    } cases[] = {
        {"302 on /me with an error text",
         "/me",
         302,
         {{"location", "/elsewhere"}},
         R"({"error":"已迁移"})",
         ApiFailure("membership", "http", "response", "已迁移", 302, 0)},
        {"error of 159 units",
         "/auth/code/send",
         422,
         {},
         R"({"error":")" + repeat("界", 159) + "\"}",
         ApiFailure("other", "http", "response", repeat("界", 159), 422, 0)},
        {"error of 160 units",
         "/auth/code/send",
         422,
         {},
         R"({"error":")" + repeat("界", 160) + "\"}",
         ApiFailure("other", "http", "response", kServiceUnreachable, 422, 0)},
        // 80 characters outside the basic plane are 160 UTF-16 units.
        {"error of 80 astral characters",
         "/auth/code/send",
         422,
         {},
         R"({"error":")" + repeat("😀", 80) + "\"}",
         ApiFailure("other", "http", "response", kServiceUnreachable, 422, 0)},
        {"error of 79 astral characters and one more",
         "/auth/code/send",
         422,
         {},
         R"({"error":"x)" + repeat("😀", 79) + "\"}",
         ApiFailure("other", "http", "response", "x" + repeat("😀", 79), 422, 0)},
        {"error that is a number",
         "/auth/code/send",
         422,
         {},
         R"({"error":5})",
         ApiFailure("other", "http", "response", kServiceUnreachable, 422, 0)},
        {"empty error text",
         "/auth/code/send",
         422,
         {},
         R"({"error":""})",
         ApiFailure("other", "http", "response", "", 422, 0)},
        {"array body",
         "/auth/code/send",
         422,
         {},
         R"(["error"])",
         ApiFailure("other", "http", "response", kServiceUnreachable, 422, 0)},
        {"HTML body",
         "/auth/code/send",
         502,
         {},
         "<html>bad gateway</html>",
         ApiFailure("other", "http", "response", kServiceUnreachable, 502, 0)},
        {"error text in broken UTF-8",
         "/auth/code/send",
         422,
         {},
         "{\"error\":\"\xE7\x95\"}",
         ApiFailure("other", "http", "response", kServiceUnreachable, 422, 0)},
        {"retry-after in seconds",
         "/auth/code/send",
         429,
         {{"retry-after", "30"}},
         R"({"error":"请稍后再试"})",
         ApiFailure("other", "http", "response", "请稍后再试", 429, 30)},
        {"retry-after as an HTTP date",
         "/auth/code/send",
         429,
         {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         "{}",
         ApiFailure("other", "http", "response", kServiceUnreachable, 429, 0)},
        {"retry-after with a fraction",
         "/auth/code/send",
         503,
         {{"retry-after", "1.5"}},
         "{}",
         ApiFailure("other", "http", "response", kServiceUnreachable, 503, 0)},
        {"retry-after past the integer range",
         "/auth/code/send",
         503,
         {{"retry-after", "99999999999"}},
         "{}",
         ApiFailure("other", "http", "response", kServiceUnreachable, 503, 0)},
        {"subscription path",
         "/sub/0123456789abcdef0123456789abcdef",
         404,
         {},
         "{}",
         ApiFailure("routes", "http", "response", kServiceUnreachable, 404, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(cannedResponse(c.status, c.headers, QByteArray::fromStdString(c.body)));
        const ApiFailure failure = failureOf(api()._request(c.path));
        EXPECT_EQ(describe(failure), describe(c.expected));
    }
    EXPECT_EQ(server.requests().size(), std::size(cases)) << "a redirect was followed";
}

// Qt reports these answers as reply errors of its own (400 and 418 as an invalid operation, 407
// as a proxy failure) and the exchange helper does not yet take them back as answers; enable
// once it does.
TEST_F(ApiClientTest, EveryStatusIsAnAnswerNotATransportFailure) {
    for (const int status : {400, 407, 418}) {
        SCOPED_TRACE(status);
        answer(cannedResponse(status, {{"retry-after", "7"}}, R"({"error":"验证码错误，请重试"})"));
        EXPECT_EQ(
            describe(failureOf(api()._request("/auth/code/login", Json::object()))),
            describe(ApiFailure("other", "http", "response", "验证码错误，请重试", status, 7)));
    }
}

// Connection paths map statuses to fixed messages, ignore retry-after, recognise the legacy
// page of a server without leases, and learn the lease protocol from the answer's header.
TEST_F(ApiClientTest, ConnectionStatusesMapToFixedMessages) {
    const test::CannedHeaders html = {{"content-type", "text/html; charset=utf-8"}};
    const test::CannedHeaders htmlWithLease = {{"content-type", "text/html; charset=utf-8"},
                                               {"x-zavrin-connection-lease", "1"}};
    const char* const unverifiable = "暂时无法验证连接授权，请稍后重试";
    const struct {
        const char* name;
        const char* path;
        bool leaseKnown; // the lease protocol is on before the call
        int status;
        test::CannedHeaders headers;
        QByteArray body;
        const char* kind;
        const char* message;
        bool leaseAfter;
    } cases[] = {
        {"401",
         "/me/connection/renew",
         false,
         401,
         {},
         R"({"error":"x"})",
         "http",
         "登录已失效，请重新登录",
         false},
        {"403 without a code",
         "/me/connection/acquire",
         false,
         403,
         {},
         R"({"error":"x"})",
         "http",
         "当前会员状态不允许连接，请刷新会员信息",
         false},
        {"403 with another code",
         "/me/connection/acquire",
         false,
         403,
         {},
         R"({"code":"nope"})",
         "http",
         "当前会员状态不允许连接，请刷新会员信息",
         false},
        {"403 with a body that is no JSON",
         "/me/connection/acquire",
         false,
         403,
         {},
         "{code",
         "http",
         "当前会员状态不允许连接，请刷新会员信息",
         false},
        {"409",
         "/me/connection/acquire",
         false,
         409,
         {},
         "{}",
         "http",
         "已达同时连接上限，请先断开其他设备再重试",
         false},
        {"410",
         "/me/connection/renew",
         false,
         410,
         {},
         "{}",
         "http",
         "连接授权已到期，请重新连接",
         false},
        {"429 with retry-after",
         "/me/connection/renew",
         false,
         429,
         {{"retry-after", "30"}},
         R"({"error":"慢一点"})",
         "http",
         unverifiable,
         false},
        {"302",
         "/me/connection/renew",
         false,
         302,
         {{"location", "/x"}},
         "",
         "http",
         unverifiable,
         false},
        {"500 with the lease header",
         "/me/connection/renew",
         false,
         500,
         {{"x-zavrin-connection-lease", "1"}},
         "",
         "http",
         unverifiable,
         true},
        {"lease header that is not exactly 1",
         "/me/connection/renew",
         false,
         500,
         {{"x-zavrin-connection-lease", "true"}},
         "",
         "http",
         unverifiable,
         false},
        {"legacy page", "/me/connection/acquire", false, 404, html, kLegacyPage,
         "legacy_connection_endpoint", unverifiable, false},
        {"legacy page once leases are known", "/me/connection/acquire", true, 404, html,
         kLegacyPage, "http", unverifiable, true},
        {"legacy page with the lease header", "/me/connection/acquire", false, 404, htmlWithLease,
         kLegacyPage, "http", unverifiable, true},
        {"legacy page as plain text",
         "/me/connection/acquire",
         false,
         404,
         {{"content-type", "text/plain"}},
         kLegacyPage,
         "http",
         unverifiable,
         false},
        {"legacy page in upper-case media type",
         "/me/connection/acquire",
         false,
         404,
         {{"content-type", "TEXT/HTML"}},
         kLegacyPage,
         "legacy_connection_endpoint",
         unverifiable,
         false},
        {"legacy page among broken UTF-8", "/me/connection/acquire", false, 404, html,
         "\xFF\xFE" + kLegacyPage + "\xC0", "legacy_connection_endpoint", unverifiable, false},
        {"legacy page on the renew path", "/me/connection/renew", false, 404, html, kLegacyPage,
         "http", unverifiable, false},
        {"404 without the marker", "/me/connection/acquire", false, 404, html,
         "<pre>Cannot GET /me/connection/acquire</pre>", "http", unverifiable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshApi();
        if (c.leaseKnown) {
            api().restoreLeaseProtocol(api().originText(), leaseMember());
        }
        answer(cannedResponse(c.status, c.headers, c.body));

        const ApiFailure failure =
            failureOf(api()._request(c.path, Json{{"connectionId", "0123456789abcdef"}}, kSession));

        EXPECT_EQ(describe(failure),
                  describe(ApiFailure("connection", c.kind, "response", c.message, c.status, 0)));
        EXPECT_EQ(api().leaseProtocol(), c.leaseAfter);
    }
}

TEST_F(ApiClientTest, RouteUnavailableIsToldApart) {
    answer(cannedResponse(403, {{"content-type", "application/json"}},
                          R"({"code":"route_unavailable","error":"线路已下线"})"));
    const ApiFailure failure =
        failureOf(api()._request("/me/connection/acquire", Json{{"connectionId", "0"}}, kSession));
    EXPECT_EQ(describe(failure),
              describe(ApiFailure("connection", "route_unavailable", "response",
                                  "当前线路已不可用，请重新选择线路后连接", 403, 0)));
}

TEST_F(ApiClientTest, LeaseHeaderCountsOnlyOnConnectionPaths) {
    answer(cannedResponse(200, {{"x-zavrin-connection-lease", "1"}}, "{}"));
    runTask(api().json("/me"));
    EXPECT_FALSE(api().leaseProtocol());

    answer(cannedResponse(200, {{"x-zavrin-connection-lease", "1"}}, "{}"));
    runTask(api().json("/me/connection/release", Json::object(), kSession));
    EXPECT_TRUE(api().leaseProtocol());
}

TEST_F(ApiClientTest, LeaseHeaderCountsEvenWhenTheBodyThenFails) {
    server.enqueue(CannedScript().send("HTTP/1.1 200 OK\r\nx-zavrin-connection-lease: 1\r\n"
                                       "content-length: 100\r\n\r\n{"));
    EXPECT_EQ(failureOf(api()._request("/me/connection/renew", Json::object(), kSession)).kind,
              "socket");
    EXPECT_TRUE(api().leaseProtocol());
}

// The limit counts bytes after inflating, for answers of every status.
TEST_F(ApiClientTest, BodyLimitHoldsExactlyAfterInflating) {
    constexpr qsizetype kLimit = 1024 * 1024;
    const auto jsonOfSize = [](qsizetype size) {
        return "{\"a\":\"" + QByteArray(size - 8, 'x') + "\"}";
    };
    const struct {
        const char* name;
        QByteArray response;
        bool passes;
    } cases[] = {
        {"exactly the limit", cannedResponse(200, {}, jsonOfSize(kLimit)), true},
        {"one byte more", cannedResponse(200, {}, jsonOfSize(kLimit + 1)), false},
        {"exactly the limit, chunked",
         cannedResponse(
             200, {{"transfer-encoding", "chunked"}},
             test::chunked({jsonOfSize(kLimit).left(1000), jsonOfSize(kLimit).mid(1000)})),
         true},
        {"one byte more once inflated",
         cannedResponse(200, {{"content-encoding", "gzip"}},
                        test::gzipCompress(jsonOfSize(kLimit + 1))),
         false},
        {"exactly the limit once inflated",
         cannedResponse(200, {{"content-encoding", "deflate"}},
                        test::zlibCompress(jsonOfSize(kLimit))),
         true},
        {"a failure status with a body over the limit",
         cannedResponse(404, {}, jsonOfSize(kLimit + 1)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.response);
        if (c.passes) {
            const Json body = runTask(api().json("/rules/x"));
            EXPECT_EQ(body["a"].get_ref<const std::string&>().size(), kLimit - 8);
        } else {
            EXPECT_EQ(describe(failureOf(api().json("/rules/x"))),
                      describe(ApiFailure("服务响应异常")));
        }
    }
}

TEST_F(ApiClientTest, JsonNeedsAnObject) {
    for (const char* body : {"[]", "\"text\"", "12", "null", "nope", "", "{} {}", "{\"a\":1,}"}) {
        SCOPED_TRACE(body);
        answer(cannedResponse(200, {}, body));
        EXPECT_EQ(describe(failureOf(api().json("/auth/logout", Json::object()))),
                  describe(ApiFailure("服务响应异常，请稍后重试")));
    }
    answer(cannedResponse(200, {{"content-encoding", "gzip"}},
                          test::gzipCompress(R"({"名":"值","n":[1,2]})")));
    EXPECT_EQ(runTask(api().json("/auth/logout", Json::object())),
              Json::parse(R"({"名":"值","n":[1,2]})"));
}

TEST_F(ApiClientTest, MalformedUtf8InASuccessfulAnswerIsADecodeFailure) {
    for (const QByteArray body : {QByteArray("{\"a\":\"\xC3\x28\"}"), QByteArray("\xED\xA0\x80"),
                                  QByteArray("\xF4\x90\x80\x80"), QByteArray("\xC0\xAF")}) {
        SCOPED_TRACE(body.toHex().toStdString());
        answer(cannedResponse(200, {}, body));
        EXPECT_EQ(describe(failureOf(api()._request("/me"))),
                  describe(ApiFailure("membership", "decode", "decode", kNetworkDown)));
    }
}

TEST_F(ApiClientTest, SilentServerTimesOutAfterTwentySecondsOfVirtualTime) {
    server.enqueue(CannedScript().hang());
    test::Running running(api()._request("/me"));
    ASSERT_TRUE(test::pumpUntil([&] { return server.requests().size() == 1; }));

    // Step by step, so the client sees its request go out while the clock moves.
    for (int second = 0; second < 19; ++second) {
        test::pumpUntil([] { return false; }, 5ms);
        scheduler.advance(1s);
    }
    scheduler.advance(999ms);
    test::VirtualScheduler::drainEvents();
    EXPECT_FALSE(running.done()) << "gave up before twenty seconds";
    scheduler.advance(1ms);
    ASSERT_TRUE(test::pumpUntil([&] { return running.done(); }));

    EXPECT_EQ(describe(running.failure()),
              describe(ApiFailure("membership", "timeout", "headers", kNetworkDown)));
}

TEST_F(ApiClientTest, StalledConnectionGivesUpAfterEightSeconds) {
    server.setFallback(CannedScript().silent());
    test::Running running(api()._request("/auth/code/send", Json::object()));
    ASSERT_TRUE(test::pumpUntil(
        [&] { return server.connectionCount() > 0 && scheduler.pendingTimers() == 2; }));
    scheduler.advance(8s);
    ASSERT_TRUE(test::pumpUntil([&] { return running.done(); }));

    EXPECT_EQ(describe(running.failure()),
              describe(ApiFailure("other", "socket", "connect", kNetworkDown)));
}

// Answers every request with "{}" and keeps the connection open; counts connections and
// requests. (The canned server reads one request per connection.)
class KeepAliveServer : public QSslServer {
public:
    KeepAliveServer() {
        const test::TestServerIdentity identity = test::localhostIdentity();
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(identity.certificate);
        tls.setPrivateKey(identity.key);
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        setSslConfiguration(tls);
        connect(this, &QSslServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                ++connections;
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    for (qsizetype end; (end = buffer->indexOf("\r\n\r\n")) >= 0;) {
                        requestLines.append(buffer->left(buffer->indexOf("\r\n")));
                        buffer->remove(0, end + 4);
                        socket->write("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}");
                    }
                });
            }
        });
    }

    int connections = 0;
    QList<QByteArray> requestLines;
};

TEST_F(ApiClientTest, WarmOpensTheConnectionThatTheFirstRequestReuses) {
    KeepAliveServer keepAlive;
    ASSERT_TRUE(keepAlive.listen(QHostAddress::LocalHost, 0));
    ZelvoApiOptions options;
    options.tls = test::tlsTrustingTestCa();
    ZelvoApi client(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(keepAlive.serverPort())),
                    scheduler, options);
    client.setSession(kSession);

    runTask(client.warm());
    runTask(client.me());

    EXPECT_EQ(keepAlive.requestLines, (QList<QByteArray>{"GET / HTTP/1.1", "GET /me HTTP/1.1"}));
    EXPECT_EQ(keepAlive.connections, 1) << "the warmed connection was not reused";
}

TEST_F(ApiClientTest, WarmSendsNoSession) {
    api().setSession(kSession);
    answer(cannedResponse(404, {}, "<html>not here</html>"));
    runTask(api().warm());
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(lastRequest().method, "GET");
    EXPECT_EQ(lastRequest().target, "/");
    EXPECT_EQ(lastRequest().header("authorization"), std::nullopt);
}

TEST_F(ApiClientTest, WarmSwallowsEveryFailure) {
    server.setFallback(CannedScript().hang());
    test::Running running(api().warm());
    ASSERT_TRUE(test::pumpUntil([&] { return server.requests().size() == 1; }));
    scheduler.advance(5s);
    ASSERT_TRUE(test::pumpUntil([&] { return running.done(); }));

    server.setFallback(CannedScript().send("garbage"));
    runTask(api().warm());
}

TEST_F(ApiClientTest, CloseLetsRunningExchangesFinishAndLaterRequestsReconnect) {
    server.enqueue(CannedScript().waitForRelease().send(cannedResponse(200, {}, R"({"n":1})")));
    server.enqueue(CannedScript::respond(cannedResponse(200, {}, R"({"n":2})")));
    auto result = std::make_shared<std::optional<Json>>();
    auto run = [](QCoro::Task<Json> task,
                  std::shared_ptr<std::optional<Json>> out) -> QCoro::Task<void> {
        out->emplace(co_await std::move(task));
    };
    run(api().json("/me"), result);
    ASSERT_TRUE(test::pumpUntil([&] { return server.requests().size() == 1; }));

    api().close();
    server.release();
    ASSERT_TRUE(test::pumpUntil([&] { return result->has_value(); }));
    EXPECT_EQ((**result)["n"], 1);

    EXPECT_EQ(runTask(api().json("/me"))["n"], 2);
    EXPECT_EQ(server.connectionCount(), 2);
}

TEST_F(ApiClientTest, DestroyingTheClientMidExchangeEndsItWithAFailure) {
    server.enqueue(CannedScript().hang());
    api().setSession(kSession);
    test::Running running(api().me());
    ASSERT_TRUE(test::pumpUntil([&] { return server.requests().size() == 1; }));

    freshApi();
    ASSERT_TRUE(test::pumpUntil([&] { return running.done(); }));
    const ApiFailure failure = running.failure();
    EXPECT_EQ(failure.kind, "other");
    EXPECT_EQ(failure.message, kNetworkDown);
}

} // namespace
} // namespace zavrin
