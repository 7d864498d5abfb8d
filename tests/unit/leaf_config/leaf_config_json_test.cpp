#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/leaf_config.h"
#include "route_links.h"

namespace zavrin {
namespace {

using namespace test_links;
using nlohmann::ordered_json;

// Windows paths with non-ASCII folder names: the core reads them as UTF-8.
const std::string kGeoip = "C:\\Zavrin\\数据\\geoip-cn.srs";
const std::string kGeosite = "C:\\Zavrin\\数据\\geosite-cn.srs";

std::string golden(const std::string& name) {
    std::ifstream file(std::string(LEAF_CONFIG_GOLDEN_DIR) + "/" + name + ".json",
                       std::ios::binary);
    EXPECT_TRUE(file) << name;
    std::stringstream text;
    text << file.rdbuf();
    std::string content = text.str();
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
        content.pop_back();
    }
    return content;
}

struct GoldenCase {
    std::string name;
    std::string link;
};

TEST(LeafConfig, CompactConfigurationMatchesGoldenByteForByte) {
    const std::vector<GoldenCase> cases = {
        {"vless", kGoldenVless}, {"tuic", kGoldenTuic}, {"hysteria2", kGoldenHysteria2}};
    for (const GoldenCase& c : cases) {
        const LeafRoute route = LeafRoute::fromUri(c.link);
        EXPECT_EQ(
            route.configuration(kGeoip, kGeosite, 20001, RoutingMode::smart, 20002, std::nullopt)
                .dump(),
            golden(c.name + "_smart_proxy"));
        EXPECT_EQ(route
                      .configuration(kGeoip, kGeosite, 20001, RoutingMode::global, std::nullopt,
                                     WindowsTunSettings{})
                      .dump(),
                  golden(c.name + "_global_tun"));
    }
}

std::vector<std::string> tagsOf(const ordered_json& inbounds) {
    std::vector<std::string> tags;
    for (const ordered_json& inbound : inbounds) {
        tags.push_back(inbound.at("tag").get<std::string>());
    }
    return tags;
}

struct Shape {
    const char* why;
    RoutingMode mode;
    std::optional<std::string> geoip;
    std::optional<std::string> geosite;
    bool tun;
    bool smartRules;
};

TEST(LeafConfig, SmartRulesOnlyWithSmartModeAndBothPaths) {
    const std::vector<Shape> cases = {
        {"smart, proxy", RoutingMode::smart, kGeoip, kGeosite, false, true},
        {"smart, TUN", RoutingMode::smart, kGeoip, kGeosite, true, true},
        {"global, proxy", RoutingMode::global, kGeoip, kGeosite, false, false},
        {"global, TUN", RoutingMode::global, kGeoip, kGeosite, true, false},
        {"smart, no geoip", RoutingMode::smart, std::nullopt, kGeosite, false, false},
        {"smart, no geosite", RoutingMode::smart, kGeoip, std::nullopt, true, false},
        {"smart, empty geoip", RoutingMode::smart, "", kGeosite, false, false},
        {"smart, empty geosite", RoutingMode::smart, kGeoip, "", false, false},
        {"smart, no paths", RoutingMode::smart, std::nullopt, std::nullopt, false, false},
    };
    const LeafRoute route = LeafRoute::fromUri(kGoldenVless);
    for (const Shape& c : cases) {
        SCOPED_TRACE(c.why);
        const ordered_json config = route.configuration(
            c.geoip, c.geosite, 30000, c.mode, c.tun ? std::nullopt : std::optional<int>(30001),
            c.tun ? std::optional<WindowsTunSettings>(WindowsTunSettings{}) : std::nullopt);

        const ordered_json& route = config.at("route");
        EXPECT_EQ(route.contains("rule_set"), c.smartRules);
        EXPECT_EQ(route.at("rules").size(), c.smartRules ? 7u : 6u);
        EXPECT_EQ(config.at("dns").at("rules").size(), c.smartRules ? 2u : 1u);
        EXPECT_EQ(route.at("rules").dump().find("geoip-cn") != std::string::npos, c.smartRules);

        EXPECT_EQ(tagsOf(config.at("inbounds")),
                  (std::vector<std::string>{"mixed-in", c.tun ? "tun-in" : "system-proxy-in"}));
        EXPECT_EQ(config.at("inbounds").at(0).at("listen_port"), 30000);
        if (!c.tun) {
            EXPECT_EQ(config.at("inbounds").at(1).at("listen_port"), 30001);
        }
    }
}

TEST(LeafConfig, OnlyTheLocalInboundWithoutProxyPortOrTun) {
    const ordered_json config = LeafRoute::fromUri(kGoldenHysteria2)
                                    .configuration(std::nullopt, std::nullopt, 1024,
                                                   RoutingMode::global, std::nullopt, std::nullopt);
    EXPECT_EQ(tagsOf(config.at("inbounds")), std::vector<std::string>{"mixed-in"});
}

struct PortCase {
    int local;
    std::optional<int> systemProxy;
    const char* error; // nullptr: accepted
};

TEST(LeafConfig, PortsAreCheckedBeforeAnythingIsBuilt) {
    const std::vector<PortCase> cases = {
        {1024, std::nullopt, nullptr},
        {65535, 1024, nullptr},
        {1024, 65535, nullptr},
        {1023, std::nullopt, "本地端口无效"},
        {65536, std::nullopt, "本地端口无效"},
        {0, std::nullopt, "本地端口无效"},
        {-1, 2000, "本地端口无效"},
        // The local port is checked first.
        {1023, 1023, "本地端口无效"},
        {2000, 2000, "系统代理端口无效"},
        {2000, 1023, "系统代理端口无效"},
        {2000, 65536, "系统代理端口无效"},
        {2000, 0, "系统代理端口无效"},
    };
    const LeafRoute route = LeafRoute::fromUri(kGoldenTuic);
    for (const PortCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.local << " / " << c.systemProxy.value_or(-99));
        try {
            route.configuration(kGeoip, kGeosite, c.local, RoutingMode::smart, c.systemProxy,
                                std::nullopt);
            EXPECT_EQ(c.error, nullptr);
        } catch (const ArgumentError& error) {
            ASSERT_NE(c.error, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

TEST(LeafConfig, VlessOutboundOmitsFlowAndShortIdWhenEmpty) {
    const std::string bare = "security=reality&sni=a.example&pbk=" + kPublicKey;
    EXPECT_EQ(LeafRoute::fromUri(vless(bare)).toSingBoxOutbound().dump(),
              R"({"type":"vless","tag":"proxy","server":"vl.example.com","server_port":443,)"
              R"("uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","tls":{"enabled":true,)"
              R"("server_name":"a.example","utls":{"enabled":true,"fingerprint":"chrome"},)"
              R"("reality":{"enabled":true,"public_key":")" +
                  kPublicKey + R"("}}})");

    const ordered_json withFlow =
        LeafRoute::fromUri(vless(bare + "&flow=xtls-rprx-vision&sid=ab&fp=")).toSingBoxOutbound();
    EXPECT_EQ(withFlow.at("flow"), "xtls-rprx-vision");
    EXPECT_EQ(withFlow.at("packet_encoding"), "xudp");
    EXPECT_EQ(withFlow.at("tls").at("reality").at("short_id"), "ab");
    EXPECT_EQ(withFlow.at("tls").at("utls").at("fingerprint"), "");
}

TEST(LeafConfig, TuicWithoutAlpnWritesH3) {
    const ordered_json outbound = LeafRoute::fromUri(tuic("")).toSingBoxOutbound();
    EXPECT_EQ(outbound.dump(),
              R"({"type":"tuic","tag":"proxy","server":"tu.example.com","server_port":8443,)"
              R"("uuid":"2dd61d77-0f5b-4e4b-9f1c-5c6e1a2b3c4d","password":"pw",)"
              R"("congestion_control":"bbr","udp_relay_mode":"native","tls":{"enabled":true,)"
              R"("server_name":"tu.example.com","alpn":["h3"],"insecure":false}})");
}

struct CoreWord {
    std::string query;   // as the link writes it
    const char* written; // nullptr: the core would refuse it
};

const std::vector<CoreWord> kCongestionControls = {
    {"", "bbr"},
    {"congestion_control=cubic", "cubic"},
    {"congestion_control=BBR", "bbr"},
    {"congestion_control=new_reno", "new_reno"},
    {"congestion_control=new+reno", "new_reno"},
    {"congestion_control=new%20reno", "new_reno"},
    {"congestion_control=newreno", "new_reno"},
    {"congestion_control=new-reno", "new_reno"},
    {"congestion_control=NewReno", "new_reno"},
    {"congestion_control=NEW_RENO", "new_reno"},
    {"congestion_control=New+-+Reno", "new_reno"},
    {"congestion_control=reno", "new_reno"},
    {"congestion_control=+Cubic%09", "cubic"},
    // Present but empty leaves the core's default, as it always did.
    {"congestion_control=", ""},
    {"congestion_control=vegas", nullptr},
    {"congestion_control=bbr2", nullptr},
    {"congestion_control=bbr_v2", nullptr},
    {"congestion_control=cubic,bbr", nullptr},
    {"congestion_control=new.reno", nullptr},
    {"congestion_control=newrenoo", nullptr},
    {"congestion_control=n%C3%A9wreno", nullptr},
};

const std::vector<CoreWord> kFingerprints = {
    {"", "chrome"},
    {"fp=chrome", "chrome"},
    {"fp=Chrome", "chrome"},
    {"fp=FIREFOX", "firefox"},
    {"fp=Safari", "safari"},
    {"fp=iOS", "ios"},
    {"fp=Android", "android"},
    {"fp=edge", "edge"},
    {"fp=360", "360"},
    {"fp=QQ", "qq"},
    {"fp=random", "random"},
    {"fp=Randomized", "randomized"},
    {"fp=chrome_psk_shuffle", "chrome_psk_shuffle"},
    {"fp=chrome-padding-psk-shuffle", "chrome_padding_psk_shuffle"},
    {"fp=Chrome+PQ", "chrome_pq"},
    {"fp=chrome_pq_psk", "chrome_pq_psk"},
    {"fp=+firefox+", "firefox"},
    {"fp=", ""},
    {"fp=hellochrome_120", nullptr},
    {"fp=chrome120", nullptr},
    {"fp=randomizednoalpn", nullptr},
    {"fp=unsafe", nullptr},
    {"fp=none", nullptr},
    {"fp=opera", nullptr},
    {"fp=fire+fox", nullptr},
};

void expectWritten(const LeafRoute& route, const CoreWord& c,
                   const std::vector<std::string>& path) {
    if (c.written) {
        ordered_json value = route.toSingBoxOutbound();
        for (const std::string& key : path) {
            value = value.at(key);
        }
        EXPECT_EQ(value, c.written);
        return;
    }
    for (int form = 0; form < 2; ++form) {
        try {
            if (form == 0) {
                route.toSingBoxOutbound();
            } else {
                route.configuration(kGeoip, kGeosite, 20001, RoutingMode::smart, 20002,
                                    std::nullopt);
            }
            ADD_FAILURE() << (form == 0 ? "outbound" : "configuration") << " built";
        } catch (const RouteFormatError& error) {
            EXPECT_STREQ(error.what(), "当前线路配置暂不受支持，请联系管理员更新线路");
        }
    }
}

TEST(LeafConfig, CongestionControlIsWrittenInTheCoresWords) {
    for (const CoreWord& c : kCongestionControls) {
        SCOPED_TRACE(c.query);
        // The link reading is unchanged: every value is accepted and kept as written.
        const std::string link = tuic(c.query);
        const LeafRoute route = LeafRoute::fromUri(link);
        EXPECT_EQ(route.routeKey(), LeafRoute::fromUri(link + "#renamed").routeKey());
        expectWritten(route, c, {"congestion_control"});
    }
}

TEST(LeafConfig, FingerprintIsWrittenInTheCoresWords) {
    const std::string base = "security=reality&sni=a.example&pbk=" + kPublicKey;
    for (const CoreWord& c : kFingerprints) {
        SCOPED_TRACE(c.query);
        const LeafRoute route =
            LeafRoute::fromUri(vless(c.query.empty() ? base : base + "&" + c.query));
        expectWritten(route, c, {"tls", "utls", "fingerprint"});
    }
}

TEST(LeafConfig, RawValuesStayOnTheRouteAndPortsAreStillCheckedFirst) {
    const LeafRoute route = LeafRoute::fromUri(tuic("congestion_control=New+Reno"));
    EXPECT_EQ(route.congestionControl(), "New Reno");
    EXPECT_EQ(LeafRoute::fromUri(vless(kVlessQuery + "&fp=Firefox")).fingerprint(), "Firefox");

    const LeafRoute refused = LeafRoute::fromUri(tuic("congestion_control=vegas"));
    EXPECT_THROW(
        refused.configuration(kGeoip, kGeosite, 80, RoutingMode::smart, std::nullopt, std::nullopt),
        ArgumentError);
    // Hysteria2 carries neither value, so nothing about them can refuse it.
    EXPECT_NO_THROW(
        LeafRoute::fromUri(hysteria2("congestion_control=vegas&fp=opera"))
            .configuration(kGeoip, kGeosite, 20001, RoutingMode::smart, 20002, std::nullopt));
}

TEST(LeafConfig, NamesAndSecretsSurviveAsUtf8) {
    // Every text a link can carry must serialise: dump() throws on malformed UTF-8.
    const LeafRoute route = LeafRoute::fromUri("hy2://%E5%AF%86%E7%A0%81@hy.example.com:443?sni="
                                               "%E4%BE%8B.example#%E9%A6%99%E6%B8%AF");
    const ordered_json outbound = route.toSingBoxOutbound();
    EXPECT_EQ(outbound.at("password"), "密码");
    EXPECT_EQ(outbound.at("tls").at("server_name"), "例.example");
    EXPECT_NE(outbound.dump().find("密码"), std::string::npos);
}

} // namespace
} // namespace zavrin
