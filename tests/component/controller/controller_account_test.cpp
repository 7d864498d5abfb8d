#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/controller_fakes.h"

namespace zavrin {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Json = nlohmann::ordered_json;

TEST(ControllerSignIn, TheCodeCooldownFollowsTheServiceWithinItsBounds) {
    const struct {
        const char* name;
        std::function<void(FakeZelvoApi&)> arrange;
        int seconds;
        std::string notice;
    } cases[] = {
        {"answer of 12", [](FakeZelvoApi& api) { api.codeCooldown = 12; }, 12, ""},
        {"answer of 0 waits a second", [](FakeZelvoApi& api) { api.codeCooldown = 0; }, 1, ""},
        {"answer of 7200 is capped", [](FakeZelvoApi& api) { api.codeCooldown = 7200; }, 3600, ""},
        {"refused with a retry-after",
         [](FakeZelvoApi& api) {
             ApiFailure refused("other", "http", "response", "请求过于频繁", 429, 90);
             api.script.queue("sendCode", Step::fail(refused));
         },
         90, "请求过于频繁"},
        {"network failure",
         [](FakeZelvoApi& api) { api.script.queue("sendCode", Step::fail(networkDown())); }, 0,
         "网络暂时不可用，请检查网络后重试"},
        {"an answer that is no number",
         [](FakeZelvoApi& api) { api.script.queue("sendCode", Step::fail(JsonTypeError("x"))); }, 0,
         "操作未完成，请检查网络后重试"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.startSignedOut();
        c.arrange(*rig.api);
        rig.start(rig.controller->sendCode("  user@example.com "));
        EXPECT_EQ(rig.controller->resendSeconds(), c.seconds);
        EXPECT_EQ(rig.notice(), c.notice);
    }
}

TEST(ControllerSignIn, TheCooldownCountsDownAndBlocksAnotherRequest) {
    ControllerRig rig;
    rig.startSignedOut();
    rig.api->codeCooldown = 12;
    rig.start(rig.controller->sendCode("user@example.com"));
    rig.advance(1s);
    EXPECT_EQ(rig.controller->resendSeconds(), 11);
    const int notified = rig.notifications;
    rig.start(rig.controller->sendCode("user@example.com"));
    EXPECT_EQ(rig.api->script.count("sendCode"), 1);
    rig.advance(11s);
    EXPECT_EQ(rig.controller->resendSeconds(), 0);
    EXPECT_GE(rig.notifications, notified + 11); // the view counts down every second

    // While the request runs the button stays disabled.
    rig.api->script.queue("sendCode", Step::held(rig.gate()));
    rig.start(rig.controller->sendCode("user@example.com"));
    EXPECT_EQ(rig.controller->resendSeconds(), 60);
}

TEST(ControllerSignIn, AMalformedAddressOrCodeIsRefusedBeforeAnythingIsSent) {
    ControllerRig rig;
    rig.startSignedOut();
    for (const char* address : {"user", "user@example", "us er@example.com", "@example.com"}) {
        rig.start(rig.controller->sendCode(address));
        EXPECT_EQ(rig.notice(), "请输入正确的邮箱地址") << address;
    }
    rig.start(rig.controller->login("user@example.com", "12345"));
    EXPECT_EQ(rig.notice(), "请输入 6 位验证码");
    rig.start(rig.controller->login("user@example.com", "1234567"));
    EXPECT_EQ(rig.notice(), "请输入 6 位验证码");
    EXPECT_EQ(rig.api->script.count("sendCode") + rig.api->script.count("login"), 0);

    rig.start(rig.controller->login(" user@example.com ", "12 3-45\t6"));
    EXPECT_EQ(rig.notice(), "");
    EXPECT_EQ(rig.api->session(), "session-1");
}

TEST(ControllerSignIn, SignInSavesTheSessionShowsThePlaceholderThenTheRecord) {
    ControllerRig rig;
    rig.startSignedOut();
    const auto me = rig.gate();
    rig.api->script.queue("me", Step::held(me));
    rig.start(rig.controller->login("user@example.com", "123456"));
    EXPECT_EQ(rig.host->storedSession, "session-1");
    ASSERT_TRUE(rig.controller->member());
    EXPECT_TRUE(rig.controller->resolvingMembership());
    EXPECT_EQ(rig.controller->member()->email, "user@example.com");
    EXPECT_TRUE(rig.controller->accountBusy());
    me->open();
    EXPECT_FALSE(rig.controller->resolvingMembership());
    EXPECT_EQ(rig.controller->routes().size(), 3u);
    EXPECT_FALSE(rig.controller->accountBusy());
}

TEST(ControllerSignIn, OutcomesOfSignIn) {
    const struct {
        const char* name;
        std::function<void(ControllerRig&)> arrange;
        std::string notice;
        bool signedIn;
        bool placeholder;
    } cases[] = {
        {"the session cannot be saved",
         [](ControllerRig& rig) {
             rig.host->script.queue("saveSession", Step::fail(ChannelFailure("cred", "")));
         },
         "本次已登录，但无法保存登录状态；重启后需要重新登录", true, false},
        {"the first refresh fails: the placeholder stays",
         [](ControllerRig& rig) { rig.api->script.queue("me", Step::fail(apiStatus(503))); }, "",
         true, true},
        {"the first refresh is refused with 401",
         [](ControllerRig& rig) { rig.api->script.queue("me", Step::fail(apiStatus(401))); },
         "登录已失效，请重新登录。", false, false},
        {"the code is wrong",
         [](ControllerRig& rig) {
             rig.api->script.queue("login",
                                   Step::fail(apiStatus(400, "http", "验证码错误，请重试")));
         },
         "验证码错误，请重试", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.startSignedOut();
        c.arrange(rig);
        rig.start(rig.controller->login("user@example.com", "123456"));
        EXPECT_EQ(rig.notice(), c.notice);
        EXPECT_EQ(rig.controller->member().has_value(), c.signedIn);
        EXPECT_EQ(rig.controller->resolvingMembership(), c.placeholder);
    }
}

TEST(ControllerSignIn, APlaceholderLeftByAFailedRefreshIsFetchedByTheRetry) {
    ControllerRig rig;
    rig.startSignedOut();
    rig.api->script.queue("me", Step::fail(apiStatus(503)));
    rig.start(rig.controller->login("user@example.com", "123456"));
    ASSERT_TRUE(rig.controller->resolvingMembership());
    rig.advance(60s);
    EXPECT_FALSE(rig.controller->resolvingMembership());
    EXPECT_EQ(rig.controller->routes().size(), 3u);
}

TEST(ControllerSignOut, SignOutTakesTheLinkDownAndForgetsTheAccount) {
    const struct {
        const char* name;
        std::function<void(ControllerRig&)> arrange;
        std::string notice;
        bool error;
        bool signedIn;
    } cases[] = {
        {"all goes well", [](ControllerRig&) {}, "已退出登录。", false, false},
        {"the service refuses the sign-out",
         [](ControllerRig& rig) { rig.api->script.queue("logout", Step::fail(networkDown())); },
         "已退出登录。", false, false},
        {"the stored session cannot be removed",
         [](ControllerRig& rig) {
             rig.host->script.queue("saveSession", Step::fail(ChannelFailure("cred", "")));
         },
         "已退出登录。本机登录记录暂时无法清除，服务器上的旧登录已不可用。", true, false},
        {"the link cannot be taken down",
         [](ControllerRig& rig) {
             rig.host->script.queue("disableProxy",
                                    Step::fail(ChannelFailure("x", "代理恢复失败")));
         },
         "代理恢复失败", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.startConnected();
        c.arrange(rig);
        rig.start(rig.controller->logout());
        EXPECT_EQ(rig.notice(), c.notice);
        EXPECT_EQ(rig.controller->noticeIsError(), c.error);
        EXPECT_EQ(rig.controller->member().has_value(), c.signedIn);
        EXPECT_EQ(rig.api->session().has_value(), c.signedIn);
        if (!c.signedIn) {
            EXPECT_EQ(rig.link(), LinkState::disconnected);
            EXPECT_FALSE(rig.host->proxyEnabled);
            EXPECT_FALSE(rig.host->memberCache);
            EXPECT_TRUE(rig.controller->routes().empty());
        }
    }
}

TEST(ControllerSignOut, ARefreshStartedBeforeASignOutChangesNothing) {
    ControllerRig rig;
    rig.startSignedIn();
    const auto me = rig.gate();
    rig.api->script.queue("me", Step::held(me));
    rig.start(rig.controller->refresh());
    rig.start(rig.controller->logout());
    ASSERT_FALSE(rig.controller->member());
    me->open();
    EXPECT_FALSE(rig.controller->member());
    EXPECT_TRUE(rig.controller->routeList().empty());
    EXPECT_EQ(rig.notice(), "已退出登录。");
}

TEST(ControllerSession, AnExpiryWhoseDisconnectFailsLeavesTheRestoreView) {
    ControllerRig rig;
    rig.startConnected();
    rig.api->revoked.insert("session-a");
    rig.host->script.queue("disableProxy", Step::fail(ChannelFailure("x", "")));
    rig.start(rig.controller->refresh());
    EXPECT_FALSE(rig.controller->member());
    EXPECT_TRUE(rig.controller->restorePending());
    EXPECT_EQ(rig.link(), LinkState::recoveryRequired);
    EXPECT_EQ(rig.notice(), "登录已失效，网络恢复尚未完成，请重试恢复网络。");
}

TEST(ControllerRefresh, WhatTheRefreshDoesToAConnectedLink) {
    const struct {
        const char* name;
        std::function<void(ControllerRig&)> arrange;
        std::string notice;
        std::size_t routesAfter;
    } cases[] = {
        {"the membership ends",
         [](ControllerRig& rig) {
             rig.api->member.valid = false;
             rig.api->member.reason = "over_quota";
         },
         "流量已用完", 0},
        {"the connected route leaves the subscription",
         [](ControllerRig& rig) {
             rig.api->routeList = {testRoute(2), testRoute(3)};
         },
         "当前线路已不在订阅中，请选择其他线路", 2},
        {"no route is usable any more",
         [](ControllerRig& rig) {
             rig.api->script.queue("routes", Step::fail(unusableSubscription()));
         },
         "暂无兼容线路，请联系管理员配置", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.startConnected();
        c.arrange(rig);
        rig.start(rig.controller->refresh());
        EXPECT_EQ(rig.link(), LinkState::disconnected);
        EXPECT_EQ(rig.notice(), c.notice);
        EXPECT_TRUE(rig.controller->noticeIsError());
        EXPECT_EQ(rig.controller->routeList().size(), c.routesAfter);
        EXPECT_EQ(rig.cores->runningCores(), 0);
    }
}

TEST(ControllerRefresh, TheSelectionFollowsItsRouteAndANewSubscriptionDropsTheOldListFirst) {
    ControllerRig rig;
    rig.startSignedIn();
    rig.start(rig.controller->choose(1));
    rig.api->routeList = {testRoute(4), testRoute(2), testRoute(1)};
    rig.start(rig.controller->refresh());
    EXPECT_EQ(rig.controller->selectedIndex(), 1);

    rig.api->member.subUrl = "/sub/ffffffffffffffffffffffffffffffff";
    const auto routes = rig.gate();
    rig.api->script.queue("routes", Step{}); // the early request for the old path
    rig.api->script.queue("routes", Step::held(routes));
    rig.start(rig.controller->refresh());
    EXPECT_TRUE(rig.controller->routeList().empty());
    EXPECT_EQ(rig.controller->selectedIndex(), 0);
    routes->open();
    EXPECT_EQ(rig.controller->routeList().size(), 3u);
}

TEST(ControllerCache, TheCacheNeverHoldsTheSubscriptionPath) {
    ControllerRig rig;
    rig.startSignedIn();
    ASSERT_TRUE(rig.host->memberCache);
    const Json written = Json::parse(*rig.host->memberCache);
    EXPECT_EQ(written["origin"], "https://api.example.com");
    EXPECT_EQ(written["member"]["subUrl"], "");
    EXPECT_EQ(written["member"]["email"], "user@example.com");
    EXPECT_EQ(written["member"]["connectionLeaseVersion"], 1);
    EXPECT_EQ(rig.host->memberCache->find(' '), std::string::npos);

    // A member without a lease version from a server known to use leases gets one at the end.
    rig.api->member.leaseRequired = false;
    rig.start(rig.controller->refresh());
    const Json second = Json::parse(*rig.host->memberCache);
    EXPECT_EQ(second["member"].back(), 1);
    EXPECT_EQ(std::prev(second["member"].end()).key(), "connectionLeaseVersion");
}

TEST(ControllerCache, CachedDocumentsAreReadCarefully) {
    const std::string subUrl = "/sub/0123456789abcdef0123456789abcdef";
    const struct {
        const char* name;
        std::string document;
        std::string email; // empty: the "checking" placeholder
    } cases[] = {
        {"a hand-edited subscription path is not used",
         R"({"origin":"https://api.example.com","member":{"email":"a@example.com","valid":true,)"
         R"("reason":"active","expiresAt":"2030-01-01T00:00:00.000Z","subUrl":")" +
             subUrl + R"("}})",
         "a@example.com"},
        {"a bare member record", R"({"email":"b@example.com","valid":true})", "b@example.com"},
        {"not JSON", "{", ""},
        {"not an object", "[1]", ""},
        {"a member of the wrong type", R"({"member":{"email":5}})", ""},
        {"too long", R"({"email":"c@example.com","pad":")" + std::string(70000, 'x') + "\"}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.host->storedSession = "session-a";
        rig.host->memberCache = c.document;
        rig.api->script.queue("me", Step::held(rig.gate()));
        rig.start(rig.controller->initialize());
        ASSERT_TRUE(rig.controller->member());
        EXPECT_EQ(rig.controller->member()->email, c.email);
        EXPECT_EQ(rig.controller->member()->subUrl, "");
        EXPECT_EQ(rig.controller->resolvingMembership(), c.email.empty());
        EXPECT_TRUE(rig.controller->routes().empty());
    }
}

} // namespace
} // namespace zavrin
