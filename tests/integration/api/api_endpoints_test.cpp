// The service operations against a canned loopback server: request bodies, answer validation
// and the failures each operation raises itself.
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <QByteArray>

#include <gtest/gtest.h>

#include "app/core/iso8601.h"
#include "tests/integration/api/api_test_support.h"
#include "tests/support/canned_http.h"

namespace zavrin {
namespace {

using namespace std::chrono_literals;
using test::ApiFixture;
using test::cannedResponse;
using test::describe;
using test::failureOf;
using test::runTask;
using Json = nlohmann::ordered_json;

// Forty-eight lowercase hexadecimal digits, the shape the login test expects to be accepted.
// kOtherSession has the same shape but different digits, so a test can store one, pass the other,
// and tell from the authorization header which of them a call used.
const std::string kSession = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOtherSession(48, 'e');
const std::string kSubPath = "/sub/00112233445566778899aabbccddeeff";
const std::string kRouteKey(64, 'c');
// An HTML error page that names the acquire path. Sent with status 404, it is what
// acquireConnection() reads as a server without leases.
const QByteArray kLegacyPage =
    "<html><body><pre>Cannot POST /me/connection/acquire</pre></body></html>";
// The text after # is the route's name, written as raw UTF-8 with a space in it. The subscription
// test expects to get exactly that text back from LeafRoute::name().
const char* const kLink = "hysteria2://secret@127.0.0.2:443?sni=example.com#香港 01";
const char* const kTuicLink =
    "tuic://0d9e8f7a-1b2c-4d3e-8f90-a1b2c3d4e5f6:pw@127.0.0.3:8443?alpn=h3#日本 01";

// Builds a status 200 answer. The headers are taken by value, so the content type is appended to a
// copy and the caller's list stays as it was.
QByteArray jsonAnswer(const std::string& body, test::CannedHeaders headers = {}) {
    headers.append(std::pair<QByteArray, QByteArray>("content-type", "application/json"));
    return cannedResponse(200, headers, QByteArray::fromStdString(body));
}

class ApiEndpointsTest : public ApiFixture {
protected:
    // Builds a member that routes() accepts: valid, with a term ending 24 hours from now on the
    // fixture's scheduler clock, and a well-formed subscription path. The refusal cases start from
    // this and spoil one property each, so a refusal can have one cause only.
    Member member(std::string subUrl = kSubPath) const {
        Member m;
        m.valid = true;
        m.expiresAt = scheduler.now() + std::chrono::hours(24);
        m.subUrl = std::move(subUrl);
        return m;
    }
    // The ticket carries kSession itself, independent of whatever setSession() stored. The lease
    // tests rely on that difference.
    LeaseTicket ticket() const { return LeaseTicket{"00112233aabbccdd", kSession, kRouteKey}; }
};

TEST_F(ApiEndpointsTest, SendCodeReadsTheCooldown) {
    // A missing or null cooldown falls back to 60 seconds, while an explicit 0 stays 0. Fractions
    // are cut toward zero, so 12.7 gives 12 and -2.9 gives -2, where rounding down would give -3.
    // Numbers beyond the signed 64-bit range, such as 1e300 or 18446744073709551615, end at the
    // maximum instead of wrapping.
    const struct {
        const char* answer;
        std::int64_t seconds;
    } cases[] = {
        {"{}", 60},
        {R"({"retryAfter":12.7})", 12},
        {R"({"retryAfter":null})", 60},
        {R"({"retryAfter":30})", 30},
        {R"({"retryAfter":0})", 0},
        {R"({"retryAfter":-2.9})", -2},
        {R"({"retryAfter":1e300})", std::numeric_limits<std::int64_t>::max()},
        {R"({"retryAfter":18446744073709551615})", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        answer(jsonAnswer(c.answer));
        EXPECT_EQ(runTask(api().sendCode("me@example.com")), c.seconds);
        EXPECT_EQ(lastRequest().target, "/auth/code/send");
        EXPECT_EQ(lastRequest().body, R"({"email":"me@example.com"})");
    }
}

TEST_F(ApiEndpointsTest, SendCodeWithACooldownOfAnotherTypeFailsOutsideApiFailure) {
    // The default of 60 covers absence and null, not a wrong type. Even "12" in quotes is not
    // converted. The error is a JsonTypeError, so a caller that catches ApiFailure alone has to
    // expect this one separately.
    for (const char* body :
         {R"({"retryAfter":"12"})", R"({"retryAfter":true})", R"({"retryAfter":[1]})"}) {
        SCOPED_TRACE(body);
        answer(jsonAnswer(body));
        EXPECT_THROW(runTask(api().sendCode("me@example.com")), JsonTypeError);
    }
}

TEST_F(ApiEndpointsTest, SendCodeFailureCarriesTheServersCooldown) {
    // The 42 comes from the retry-after header and ends up as the last member of the failure, next
    // to the status. The message comes from the error member of the body.
    answer(cannedResponse(429, {{"retry-after", "42"}}, R"({"error":"请求过于频繁"})"));
    EXPECT_EQ(describe(failureOf(api().sendCode("me@example.com"))),
              describe(ApiFailure("other", "http", "response", "请求过于频繁", 429, 42)));
}

TEST_F(ApiEndpointsTest, LoginAcceptsOnlyA48DigitLowercaseHexSession) {
    // kSession ends in f, so this differs from it in the case of one letter and nothing else.
    const std::string capital = kSession.substr(0, 47) + "F";
    // Each refused row misses the accepted form by one property. The line break row sends the JSON
    // escape \n, which decodes to a real 49th character; a pattern that ends in $ can overlook a
    // final line break, so this row guards the end of the match. In the last row a well-formed
    // value under another member name must not be picked up.
    const struct {
        const char* name;
        std::string answer;
        bool accepted;
    } cases[] = {
        {"well-formed", R"({"session":")" + kSession + "\"}", true},
        {"one capital letter", R"({"session":")" + capital + "\"}", false},
        {"47 digits", R"({"session":")" + kSession.substr(1) + "\"}", false},
        {"49 digits", R"({"session":")" + kSession + "0\"}", false},
        {"trailing line break", R"({"session":")" + kSession + "\\n\"}", false},
        {"not hexadecimal", R"({"session":")" + std::string(48, 'g') + "\"}", false},
        {"a number", R"({"session":123})", false},
        {"null", R"({"session":null})", false},
        {"missing", R"({"token":")" + kSession + "\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshApi();
        // Storing a different session first gives the refused rows something to preserve, and
        // makes the accepted row prove that login() replaces it.
        api().setSession(kOtherSession);
        answer(jsonAnswer(c.answer));
        if (c.accepted) {
            EXPECT_EQ(runTask(api().login("me@example.com", "042913")), kSession);
            EXPECT_EQ(api().session(), kSession);
        } else {
            EXPECT_EQ(describe(failureOf(api().login("me@example.com", "042913"))),
                      describe(ApiFailure("登录响应异常")));
            EXPECT_EQ(api().session(), kOtherSession) << "a failed login changed the session";
        }
        EXPECT_EQ(lastRequest().body, R"({"email":"me@example.com","code":"042913"})");
        // The request carries the previously stored session even when the login succeeds, because
        // the new one is known only once the answer has arrived.
        EXPECT_EQ(lastRequest().header("authorization"),
                  QByteArray::fromStdString("Bearer " + kOtherSession));
    }
}

TEST_F(ApiEndpointsTest, ServiceFailureLeavesTheSessionAlone) {
    api().setSession(kOtherSession);
    answer(cannedResponse(422, {}, R"({"error":"验证码错误，请重试"})"));
    EXPECT_EQ(describe(failureOf(api().login("me@example.com", "000000"))),
              describe(ApiFailure("other", "http", "response", "验证码错误，请重试", 422, 0)));
    EXPECT_EQ(api().session(), kOtherSession);
}

TEST_F(ApiEndpointsTest, MeReadsTheMemberAndLearnsTheLeaseVersion) {
    // The versions are pasted into the JSON unquoted, so "\"1\"" arrives as a string and 1.0 as a
    // floating-point number. A positive integer turns leases on. Everything else in the table
    // means no lease and is not an error, unlike a wrong type in the email member.
    const struct {
        const char* version;
        bool lease;
    } cases[] = {{"1", true},  {"2", true},   {"\"1\"", false}, {"1.0", false},
                 {"0", false}, {"-1", false}, {"true", false},  {"null", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // The lease protocol flag outlives the call that set it. Without a new instance, the rows
        // with version 1 and 2 would leave it on and the later rows would fail.
        freshApi();
        api().setSession(kSession);
        answer(jsonAnswer(std::string(R"({"email":"me@example.com","valid":true,)") +
                          R"("connectionLeaseVersion":)" + c.version +
                          R"(,"reason":"active","expiresAt":"2030-01-31T00:00:00Z","subUrl":")" +
                          kSubPath + "\"}"));

        const Member got = runTask(api().me());

        EXPECT_EQ(got.email, "me@example.com");
        EXPECT_TRUE(got.valid);
        EXPECT_EQ(got.leaseRequired, c.lease);
        // The expected value comes from the same parser, so this checks that the member's expiry
        // is filled from the answer, not that the parser itself is right.
        EXPECT_EQ(got.expiresAt, parseIso8601("2030-01-31T00:00:00Z"));
        EXPECT_EQ(got.subUrl, kSubPath);
        EXPECT_EQ(api().leaseProtocol(), c.lease);
        EXPECT_EQ(lastRequest().method, "GET");
        EXPECT_EQ(lastRequest().target, "/me");
        EXPECT_EQ(lastRequest().header("authorization"),
                  QByteArray::fromStdString("Bearer " + kSession));
    }
}

TEST_F(ApiEndpointsTest, MeWithAMemberOfTheWrongTypeFailsOutsideApiFailure) {
    // A number where the email text belongs stops the whole call, and no partly filled member is
    // returned.
    answer(jsonAnswer(R"({"email":5,"valid":true})"));
    EXPECT_THROW(runTask(api().me()), JsonTypeError);
}

TEST_F(ApiEndpointsTest, MeUnauthorizedKeepsTheServersStatus) {
    answer(cannedResponse(401, {}, R"({"error":"登录已失效，请重新登录"})"));
    // A failed me() is filed under "membership", whereas the sign-in calls above use "other".
    // Status 401 gets no special kind and stays "http", so a caller recognises an expired session
    // by the status.
    EXPECT_EQ(
        describe(failureOf(api().me())),
        describe(ApiFailure("membership", "http", "response", "登录已失效，请重新登录", 401, 0)));
}

TEST_F(ApiEndpointsTest, RoutesAreRefusedBeforeAnyExchange) {
    Member lapsed = member();
    lapsed.expiresAt = scheduler.now() - 1s;
    Member invalid = member();
    invalid.valid = false;
    // A member without an expiry is refused like a lapsed one. It does not count as unlimited.
    Member noExpiry = member();
    noExpiry.expiresAt.reset();
    const std::string hex32 = "00112233445566778899aabbccddeeff";
    // The first three rows fail on membership, the rest on the path, and each group has its own
    // message. The path must be /sub/ followed by exactly 32 lowercase hexadecimal digits. The row
    // starting with // matters because such a reference, resolved against a base address, replaces
    // the host and would send the request elsewhere.
    const struct {
        const char* name;
        Member member;
        const char* message;
    } cases[] = {
        {"term ended a second ago", lapsed, "请先开通或续期会员"},
        {"not valid", invalid, "请先开通或续期会员"},
        {"no expiry", noExpiry, "请先开通或续期会员"},
        {"capital hexadecimal", member("/sub/00112233445566778899AABBCCDDEEFF"),
         "线路地址无效，请联系管理员"},
        {"31 digits", member("/sub/" + hex32.substr(1)), "线路地址无效，请联系管理员"},
        {"33 digits", member("/sub/" + hex32 + "0"), "线路地址无效，请联系管理员"},
        {"another prefix", member("/subs/" + hex32), "线路地址无效，请联系管理员"},
        {"another origin", member("//evil.example/sub/" + hex32), "线路地址无效，请联系管理员"},
        {"a query after it", member("/sub/" + hex32 + "?x=1"), "线路地址无效，请联系管理员"},
        {"line break after it", member("/sub/" + hex32 + "\n"), "线路地址无效，请联系管理员"},
        {"empty", member(""), "线路地址无效，请联系管理员"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(failureOf(api().routes(c.member))), describe(ApiFailure(c.message)));
    }
    // No answer was prepared for these calls. The count is taken after the loop, so a connection
    // opened by any of the rows would show here.
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(ApiEndpointsTest, SubscriptionAnswersGiveTheUsableRoutes) {
    // The text mixes \r\n, \n and a lone \r as line ends. The lone \r stands between a broken link
    // and the tuic link, so the second route is found only if \r also separates lines. The first
    // link is repeated at the end, and the expected names keep both the duplicate and the order.
    const QByteArray links = QByteArray(kLink) + "\r\nnot a link\n\nvless://broken\r" + kTuicLink +
                             "\n   \nhttp://example.com/\n" + kLink;
    const QByteArray urlSafe =
        links.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // Broken lines are skipped as long as one usable link remains. White space around the Base64
    // text is tolerated, but a line break inside it, here after 40 characters, makes the whole
    // answer unusable. So do the bytes FF FE, which UTF-8 does not allow, although a complete link
    // follows them.
    const struct {
        const char* name;
        QByteArray body;
        std::vector<std::string> names; // empty: unusable
    } cases[] = {
        {"padded Base64 with blank and broken lines",
         "\n " + links.toBase64() + " \r\n",
         {"香港 01", "日本 01", "香港 01"}},
        {"URL-safe without padding", urlSafe, {"香港 01", "日本 01", "香港 01"}},
        {"one usable link and three broken ones",
         QByteArray(QByteArray(kLink) + "\nx\nvless://y\ntuic://z").toBase64(),
         {"香港 01"}},
        {"only broken lines", QByteArray("x\nvless://y\ntuic://z").toBase64(), {}},
        {"line break inside the Base64 text",
         links.toBase64().left(40) + "\n" + links.toBase64().mid(40),
         {}},
        {"links not encoded at all", QByteArray(kLink), {}},
        {"decodes to broken UTF-8", QByteArray("\xFF\xFE" + QByteArray(kLink)).toBase64(), {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(cannedResponse(200, {{"content-type", "text/plain"}}, c.body));
        // routes() does not return an empty list for these bodies. Bad encoding, bad text and no
        // usable link all end in the same failure.
        if (c.names.empty()) {
            EXPECT_EQ(describe(failureOf(api().routes(member()))),
                      describe(ApiFailure("routes", "unusable_subscription", "unknown",
                                          "暂无兼容线路，请联系管理员配置")));
        } else {
            const std::vector<LeafRoute> routes = runTask(api().routes(member()));
            std::vector<std::string> names;
            for (const auto& route : routes) {
                names.push_back(route.name());
            }
            EXPECT_EQ(names, c.names);
        }
        EXPECT_EQ(lastRequest().method, "GET");
        EXPECT_EQ(lastRequest().target, QByteArray::fromStdString(kSubPath));
    }
}

TEST_F(ApiEndpointsTest, SubscriptionExchangeFailuresPassThrough) {
    // A refused exchange keeps the server's text and status 403, so it can be told apart from a
    // subscription that arrived but held nothing usable.
    answer(cannedResponse(403, {}, R"({"error":"会员已到期"})"));
    EXPECT_EQ(describe(failureOf(api().routes(member()))),
              describe(ApiFailure("routes", "http", "response", "会员已到期", 403, 0)));
}

TEST_F(ApiEndpointsTest, LogoutSendsAnEmptyObjectAndNeedsAnObjectBack) {
    api().setSession(kSession);
    answer(jsonAnswer(R"({"ok":true})"));
    runTask(api().logout());
    EXPECT_EQ(lastRequest().method, "POST");
    EXPECT_EQ(lastRequest().target, "/auth/logout");
    EXPECT_EQ(lastRequest().body, "{}");
    EXPECT_EQ(lastRequest().header("authorization"),
              QByteArray::fromStdString("Bearer " + kSession));
    EXPECT_EQ(api().session(), kSession) << "clearing the session is the controller's work";

    // An array is valid JSON and the status is 200, yet the call fails, because logout() requires
    // an object.
    answer(jsonAnswer("[]"));
    EXPECT_EQ(describe(failureOf(api().logout())),
              describe(ApiFailure("服务响应异常，请稍后重试")));
}

TEST_F(ApiEndpointsTest, GrantBoundsAreCheckedForAcquireAndRenew) {
    // The lifetime must be an integer from 1 to 90000 and the renewal delay an integer from 1 to
    // 90. Both 90000.0 and 9e4 equal an allowed number but are refused, since JSON parsing gives
    // them a floating-point type. The two values are not compared with each other: the second row
    // renews after one second although the lease lasts one millisecond.
    const struct {
        const char* answer;
        bool accepted;
    } cases[] = {
        {R"({"leaseTtlMs":90000,"renewAfterSeconds":90})", true},
        {R"({"renewAfterSeconds":1,"leaseTtlMs":1})", true},
        {R"({"leaseTtlMs":90001,"renewAfterSeconds":30})", false},
        {R"({"leaseTtlMs":0,"renewAfterSeconds":30})", false},
        {R"({"leaseTtlMs":-1,"renewAfterSeconds":30})", false},
        {R"({"leaseTtlMs":90000.0,"renewAfterSeconds":30})", false},
        {R"({"leaseTtlMs":9e4,"renewAfterSeconds":30})", false},
        {R"({"leaseTtlMs":"90000","renewAfterSeconds":30})", false},
        {R"({"leaseTtlMs":90000,"renewAfterSeconds":91})", false},
        {R"({"leaseTtlMs":90000,"renewAfterSeconds":0})", false},
        {R"({"leaseTtlMs":90000,"renewAfterSeconds":30.5})", false},
        {R"({"leaseTtlMs":90000})", false},
        {R"({"renewAfterSeconds":30})", false},
        {R"({"leaseTtlMs":18446744073709551615,"renewAfterSeconds":30})", false},
    };
    for (const bool renew : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(renew ? "renew " : "acquire ") + c.answer);
            // An accepted grant switches the lease protocol on for good, so each refused row needs
            // a new instance to show that a bad grant leaves it off.
            freshApi();
            answer(jsonAnswer(c.answer));
            if (!c.accepted) {
                const ApiFailure failure =
                    renew ? failureOf(api().renewConnection(ticket()))
                          : failureOf(api().acquireConnection(ticket(), false));
                EXPECT_EQ(describe(failure), describe(ApiFailure("连接授权响应异常，请稍后重试")));
                EXPECT_FALSE(api().leaseProtocol());
                continue;
            }
            // Acquiring yields an optional, as the server may have no leases, so it is unwrapped
            // with value(). Renewing yields the grant directly.
            const LeaseGrant grant =
                renew ? runTask(api().renewConnection(ticket()))
                      : runTask(api().acquireConnection(ticket(), false)).value();
            const Json sent = Json::parse(c.answer);
            EXPECT_EQ(grant.ttl, std::chrono::milliseconds(sent["leaseTtlMs"].get<int>()));
            EXPECT_EQ(grant.renewAfter, std::chrono::seconds(sent["renewAfterSeconds"].get<int>()));
            EXPECT_TRUE(api().leaseProtocol()) << "a grant shows the server speaks leases";
        }
    }
}

// The lease calls speak for the lease's own session, never the stored one, and send their
// members in a fixed order.
TEST_F(ApiEndpointsTest, LeaseCallsSendTheirBodiesWithTheLeasesSession) {
    // The stored session differs from the ticket's, so a call that took the stored one would show
    // up in the authorization header.
    api().setSession(kOtherSession);
    const QByteArray grant = R"({"leaseTtlMs":90000,"renewAfterSeconds":30})";
    // The answers are lined up in the order of the three calls below, two grants and then a plain
    // object for the release.
    answer(jsonAnswer(grant.toStdString()));
    answer(jsonAnswer(grant.toStdString()));
    answer(jsonAnswer(R"({"released":true})"));

    runTask(api().acquireConnection(ticket(), true));
    runTask(api().renewConnection(ticket()));
    runTask(api().releaseConnection(ticket()));

    // This has to stop the test on a mismatch, because the loop below indexes the requests without
    // checking.
    ASSERT_EQ(server.requests().size(), 3);
    const QByteArray bearer = QByteArray::fromStdString("Bearer " + kSession);
    // The route key goes out with the acquire alone; renew and release identify the lease by its
    // connection id. Bodies are compared as text, so connectionId must come before routeKey.
    const struct {
        const char* target;
        std::string body;
    } expected[] = {
        {"/me/connection/acquire",
         R"({"connectionId":"00112233aabbccdd","routeKey":")" + kRouteKey + "\"}"},
        {"/me/connection/renew", R"({"connectionId":"00112233aabbccdd"})"},
        {"/me/connection/release", R"({"connectionId":"00112233aabbccdd"})"},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].target);
        const auto& seen = server.requests()[i];
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, expected[i].target);
        EXPECT_EQ(seen.body, QByteArray::fromStdString(expected[i].body));
        EXPECT_EQ(seen.header("authorization"), bearer);
        EXPECT_EQ(seen.header("content-type"), "application/json; charset=utf-8");
    }
    EXPECT_EQ(api().session(), kOtherSession);
}

TEST_F(ApiEndpointsTest, ReleaseNeedsAnObjectBack) {
    // The bare value true is valid JSON but not an object, so it is refused with the same message
    // as a malformed logout answer.
    answer(jsonAnswer("true"));
    EXPECT_EQ(describe(failureOf(api().releaseConnection(ticket()))),
              describe(ApiFailure("服务响应异常，请稍后重试")));
}

TEST_F(ApiEndpointsTest, AcquireOnAServerWithoutLeases) {
    const QByteArray legacy = cannedResponse(404, {{"content-type", "text/html"}}, kLegacyPage);
    const char* const unverifiable = "暂时无法验证连接授权，请稍后重试";

    // Nothing known yet: no lease, and the controller connects without one.
    answer(legacy);
    // An empty optional is a normal result here, distinct from a failure, and it leaves the
    // protocol flag off. The next stage therefore starts from an instance that still knows nothing
    // about leases.
    EXPECT_EQ(runTask(api().acquireConnection(ticket(), false)), std::nullopt);
    EXPECT_FALSE(api().leaseProtocol());

    // A member with a lease version shows the server speaks leases: the same page is a failure.
    api().setSession(kSession);
    answer(jsonAnswer(R"({"valid":true,"connectionLeaseVersion":1})"));
    // The member itself is discarded. The call is made for its side effect on the protocol flag,
    // and it has to come before the acquire.
    runTask(api().me());
    answer(legacy);
    EXPECT_EQ(describe(failureOf(api().acquireConnection(ticket(), false))),
              describe(ApiFailure("connection", "http", "response", unverifiable, 404, 0)));

    // A lease required by the member turns the protocol on before the call.
    freshApi();
    answer(legacy);
    EXPECT_EQ(describe(failureOf(api().acquireConnection(ticket(), true))),
              describe(ApiFailure("connection", "http", "response", unverifiable, 404, 0)));
    // The flag stays on although the call failed, so a later legacy page on this instance counts
    // as a failure too.
    EXPECT_TRUE(api().leaseProtocol());

    // Every other failure of the acquire passes through.
    freshApi();
    answer(cannedResponse(403, {}, R"({"code":"route_unavailable"})"));
    // The kind is taken from the code member of the body. Failures above whose bodies hold just an
    // error text get the kind "http" instead.
    EXPECT_EQ(failureOf(api().acquireConnection(ticket(), false)).kind, "route_unavailable");
}

TEST_F(ApiEndpointsTest, RenewAnsweredWithTheLegacyPageIsAFailure) {
    // The page names the acquire path on purpose. Even on an instance that has not seen a lease
    // yet, renewing must not read it as a server without leases, since a renewal presupposes a
    // lease already granted.
    answer(cannedResponse(404, {{"content-type", "text/html"}},
                          "<pre>Cannot POST /me/connection/acquire</pre>"));
    EXPECT_EQ(describe(failureOf(api().renewConnection(ticket()))),
              describe(ApiFailure("connection", "http", "response",
                                  "暂时无法验证连接授权，请稍后重试", 404, 0)));
}

} // namespace
} // namespace zavrin
