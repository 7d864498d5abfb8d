// The service client against the development service, started as a child process: the whole
// account and lease cycle over real loopback HTTPS.
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QRandomGenerator>
#include <QUrl>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/http_exchange.h"
#include "app/core/scheduler.h"
#include "app/services/api.h"
#include "tests/integration/api/api_test_support.h"
#include "tests/support/admin_call.h"
#include "tests/support/certs.h"
#include "tests/support/dev_service_process.h"
#include "tests/support/run_task.h"

namespace zavrin {
namespace {

using test::describe;
using test::DevServiceProcess;
using test::failureOf;
using test::runTask;
using Json = nlohmann::ordered_json;

constexpr const char* kEmail = "e2e@example.com";
constexpr const char* kSessionExpired = "登录已失效，请重新登录";

std::string randomConnectionId() {
    std::string id;
    for (int i = 0; i < 8; ++i) {
        const auto byte = QRandomGenerator::system()->bounded(256);
        id += "0123456789abcdef"[byte >> 4];
        id += "0123456789abcdef"[byte & 15];
    }
    return id;
}

class ApiEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.waitUntilListening()) << service.errorOutput();
        api = makeApi();
        admin = std::make_unique<HttpClient>(scheduler, HttpClientOptions{});
    }

    std::unique_ptr<ZelvoApi> makeApi() {
        ZelvoApiOptions options;
        options.tls = test::tlsTrustingTestCa();
        return std::make_unique<ZelvoApi>(
            QUrl(QStringLiteral("https://127.0.0.1:%1").arg(service.port())), scheduler, options);
    }

    // One call on the plain-HTTP admin interface; its JSON answer.
    Json adminCall(const char* path, std::optional<Json> body = std::nullopt) {
        return test::devServiceAdminCall(*admin, service.adminPort(), path, std::move(body));
    }

    // Asks for a code, reads it from the admin interface and signs in with it.
    std::string signIn(ZelvoApi& client, const std::string& email) {
        EXPECT_EQ(runTask(client.sendCode(email)), 60);
        const Json code = adminCall(("/admin/code?email=" + email).c_str());
        return runTask(client.login(email, code["code"].get<std::string>()));
    }

    LeaseTicket ticketFor(const std::string& session, const LeafRoute& route) const {
        return LeaseTicket{randomConnectionId(), session, route.routeKey()};
    }

    QtScheduler scheduler;
    DevServiceProcess service{{"--lease-ttl-ms", "60000", "--renew-after", "20"}};
    std::unique_ptr<ZelvoApi> api;
    std::unique_ptr<HttpClient> admin;
};

TEST_F(ApiEndToEndTest, SignInFetchLeaseAndSignOut) {
    EXPECT_EQ(runTask(api->sendCode(kEmail)), 60);
    const auto printed = service.waitForLine(std::string("code for ") + kEmail + ": ");
    ASSERT_TRUE(printed);
    const std::string code = adminCall("/admin/code?email=e2e@example.com")["code"];
    EXPECT_EQ(*printed, std::string("code for ") + kEmail + ": " + code);

    const std::string session = runTask(api->login(kEmail, code));
    EXPECT_EQ(api->session(), session);
    EXPECT_EQ(session.size(), 48u);

    const Member member = runTask(api->me());
    EXPECT_EQ(member.email, kEmail);
    EXPECT_TRUE(member.canConnect(scheduler.now()));
    EXPECT_TRUE(member.leaseRequired);
    EXPECT_TRUE(api->leaseProtocol());

    const std::vector<LeafRoute> routes = runTask(api->routes(member));
    std::vector<std::string> names;
    for (const auto& route : routes) {
        names.push_back(route.name());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"香港 01", "日本 01", "新加坡 01", "美国 01"}));

    const LeaseTicket lease = ticketFor(session, routes.at(1));
    const std::optional<LeaseGrant> grant =
        runTask(api->acquireConnection(lease, member.leaseRequired));
    ASSERT_TRUE(grant);
    EXPECT_EQ(*grant, (LeaseGrant{std::chrono::seconds(20), std::chrono::milliseconds(60000)}));
    const Json held = adminCall("/admin/leases");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["connectionId"], lease.connectionId);
    EXPECT_EQ(held[0]["routeKey"], routes.at(1).routeKey());

    EXPECT_EQ(runTask(api->renewConnection(lease)), *grant);
    runTask(api->releaseConnection(lease));
    EXPECT_TRUE(adminCall("/admin/leases").empty());

    runTask(api->logout());
    EXPECT_EQ(describe(failureOf(api->me())),
              describe(ApiFailure("membership", "http", "response", kSessionExpired, 401, 0)));
    EXPECT_EQ(describe(failureOf(api->renewConnection(lease))),
              describe(ApiFailure("connection", "http", "response", kSessionExpired, 401, 0)));
}

TEST_F(ApiEndToEndTest, LeaseRefusalsReachTheCallerWithTheirKinds) {
    const std::string session = signIn(*api, kEmail);
    const Member member = runTask(api->me());
    const std::vector<LeafRoute> routes = runTask(api->routes(member));
    ASSERT_EQ(routes.size(), 4u);

    // A withdrawn route.
    adminCall("/admin/routes/withdraw", Json{{"name", "香港 01"}});
    const ApiFailure withdrawn =
        failureOf(api->acquireConnection(ticketFor(session, routes[0]), true));
    EXPECT_EQ(withdrawn.kind, "route_unavailable");
    EXPECT_EQ(withdrawn.message, "当前线路已不可用，请重新选择线路后连接");
    EXPECT_EQ(runTask(api->routes(member)).size(), 3u);

    // The account's connection limit (two by default).
    const LeaseTicket first = ticketFor(session, routes[1]);
    ASSERT_TRUE(runTask(api->acquireConnection(first, true)));
    ASSERT_TRUE(runTask(api->acquireConnection(ticketFor(session, routes[2]), true)));
    EXPECT_EQ(describe(failureOf(api->acquireConnection(ticketFor(session, routes[3]), true))),
              describe(ApiFailure("connection", "http", "response",
                                  "已达同时连接上限，请先断开其他设备再重试", 409, 0)));

    // A lapsed lease.
    adminCall("/admin/leases/expire", Json::object());
    EXPECT_EQ(describe(failureOf(api->renewConnection(first))),
              describe(ApiFailure("connection", "http", "response", "连接授权已到期，请重新连接",
                                  410, 0)));

    // A server without leases, met by a client that has not learnt otherwise.
    adminCall("/admin/leases/required", Json{{"required", false}});
    const auto legacy = makeApi();
    legacy->setSession(session);
    const Member legacyMember = runTask(legacy->me());
    EXPECT_FALSE(legacyMember.leaseRequired);
    EXPECT_EQ(runTask(legacy->acquireConnection(ticketFor(session, routes[1]), false)),
              std::nullopt);
    EXPECT_FALSE(legacy->leaseProtocol());
    // The client that knows leases takes the same page for a refusal.
    EXPECT_EQ(failureOf(api->acquireConnection(ticketFor(session, routes[1]), false)).kind, "http");
}

} // namespace
} // namespace zavrin
