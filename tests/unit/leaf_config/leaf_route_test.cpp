#include <sstream>
#include <string>
#include <vector>

#include <QBuffer>
#include <QDebug>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/leaf_config.h"
#include "app/core/sha256.h"
#include "route_links.h"

namespace zavrin {
namespace {

using namespace test_links;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kFormatMessage = "当前线路配置暂不受支持，请联系管理员更新线路";

struct Rejected {
    const char* why;
    std::string link;
};

void PrintTo(const Rejected& c, std::ostream* out) {
    *out << c.why;
}

class RejectedLink : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedLink, FailsWithTheOneFormatError) {
    const std::string& link = GetParam().link;
    EXPECT_FALSE(LeafRoute::tryFromUri(link).has_value());
    try {
        LeafRoute::fromUri(link);
        ADD_FAILURE() << "accepted";
    } catch (const RouteFormatError& error) {
        EXPECT_EQ(error.what(), kFormatMessage);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Uri, RejectedLink,
    ::testing::Values(
        Rejected{"empty", ""}, Rejected{"blank", "   \t "},
        Rejected{"no port", vless(kVlessQuery, "vl.example.com")},
        Rejected{"empty port", vless(kVlessQuery, "vl.example.com:")},
        Rejected{"port 0", vless(kVlessQuery, "vl.example.com:0")},
        Rejected{"port 65536", vless(kVlessQuery, "vl.example.com:65536")},
        Rejected{"huge port", vless(kVlessQuery, "vl.example.com:99999999999999999999443")},
        Rejected{"signed port", vless(kVlessQuery, "vl.example.com:+443")},
        // Read digit by digit without the digits-only check, "44a" would be port 489.
        Rejected{"letter in port", vless(kVlessQuery, "vl.example.com:44a")},
        Rejected{"letter first in port", vless(kVlessQuery, "vl.example.com:a44")},
        Rejected{"port after bracketless IPv6", vless(kVlessQuery, "2001:db8::1:443")},
        Rejected{"unclosed bracket", vless(kVlessQuery, "[2001:db8::1:443")},
        Rejected{"bracketed non-address", vless(kVlessQuery, "[vl.example.com]:443")},
        Rejected{"IPvFuture", vless(kVlessQuery, "[v1.fe80::1]:443")},
        Rejected{"zone identifier", vless(kVlessQuery, "[fe80::1%25eth0]:443")},
        Rejected{"IPv6 with two gaps", vless(kVlessQuery, "[1::2::3]:443")},
        Rejected{"IPv6 with nine groups", vless(kVlessQuery, "[1:2:3:4:5:6:7:8:9]:443")},
        Rejected{"text after bracket", vless(kVlessQuery, "[::2]x:443")},
        Rejected{"LOCALHOST", vless(kVlessQuery, "LOCALHOST:443")},
        Rejected{"127.0.0.1", vless(kVlessQuery, "127.0.0.1:443")},
        Rejected{"::1", vless(kVlessQuery, "[::1]:443")},
        Rejected{"0.0.0.0", vless(kVlessQuery, "0.0.0.0:443")},
        Rejected{"empty host", vless(kVlessQuery, ":443")},
        Rejected{"no authority", "vless:" + kUuid + "@vl.example.com:443?" + kVlessQuery},
        Rejected{"host not a DNS name", vless(kVlessQuery, "vl!example.com:443")},
        Rejected{"raw blank in host", vless(kVlessQuery, "vl example.com:443")},
        Rejected{"second @", "vless://" + kUuid + "@x@vl.example.com:443?" + kVlessQuery},
        Rejected{"broken escape in fragment", vless(kVlessQuery, "vl.example.com:443", "#a%2")},
        Rejected{"non-hex escape in fragment", vless(kVlessQuery, "vl.example.com:443", "#%zz")},
        Rejected{"escape of invalid UTF-8 in fragment",
                 vless(kVlessQuery, "vl.example.com:443", "#%C3%28")},
        Rejected{"raw invalid UTF-8 in fragment",
                 vless(kVlessQuery, "vl.example.com:443", "#\xE9\xA6")},
        Rejected{"lone % in fragment", vless(kVlessQuery, "vl.example.com:443", "#100% off")},
        Rejected{"control character in fragment", vless(kVlessQuery, "vl.example.com:443",
                                                        "#HK\x01"
                                                        " 01")},
        Rejected{"tab inside fragment", vless(kVlessQuery, "vl.example.com:443", "#HK\t01")},
        Rejected{"DEL in fragment", vless(kVlessQuery, "vl.example.com:443",
                                          "#HK\x7F"
                                          "01")},
        Rejected{"NUL in fragment",
                 vless(kVlessQuery, "vl.example.com:443", std::string("#HK\0 01", 7))},
        Rejected{"raw blank in query", vless(kVlessQuery + "&x=a b")},
        Rejected{"raw non-ASCII in query", vless(kVlessQuery + "&x=香港")},
        Rejected{"broken escape in query", vless(kVlessQuery + "&x=%4")},
        Rejected{"raw non-ASCII in path",
                 "vless://" + kUuid + "@vl.example.com:443/香港?" + kVlessQuery},
        Rejected{"broken escape in user information",
                 "vless://" + kUuid + "%@vl.example.com:443?" + kVlessQuery},
        Rejected{"short scheme in capitals", "HY2://secret@hy.example.com:443"},
        Rejected{"short scheme without slashes", "hy2:secret@hy.example.com:443"},
        Rejected{"unknown scheme", "vmess://" + kUuid + "@vl.example.com:443?" + kVlessQuery},
        Rejected{"scheme not starting with a letter", "1vless://" + kUuid + "@h.example:1"},
        Rejected{"repeated sni, equal values", vless(kVlessQuery + "&sni=www.example.org")},
        Rejected{"repeated key spelt with an escape", vless(kVlessQuery + "&%73ni=a.example")},
        Rejected{"repeated ignored key", vless(kVlessQuery + "&x=1&x=1")}));

INSTANTIATE_TEST_SUITE_P(
    Vless, RejectedLink,
    ::testing::Values(
        Rejected{"identifier not a UUID", "vless://not-a-uuid@vl.example.com:443?" + kVlessQuery},
        Rejected{"identifier with a password",
                 "vless://" + kUuid + ":pw@vl.example.com:443?" + kVlessQuery},
        Rejected{"no user information", "vless://vl.example.com:443?" + kVlessQuery},
        Rejected{"security tls", vless("security=tls&sni=a.example&pbk=" + kPublicKey)},
        Rejected{"security missing", vless("sni=a.example&pbk=" + kPublicKey)},
        Rejected{"security in capitals", vless("security=REALITY&sni=a.example&pbk=" + kPublicKey)},
        Rejected{"type ws", vless(kVlessQuery + "&type=ws")},
        Rejected{"type grpc", vless(kVlessQuery + "&type=grpc")},
        Rejected{"type empty", vless(kVlessQuery + "&type=")},
        Rejected{"flow of another kind", vless(kVlessQuery + "&flow=xtls-rprx-direct")},
        Rejected{"encryption other than none", vless(kVlessQuery + "&encryption=aes")},
        Rejected{"encryption empty", vless(kVlessQuery + "&encryption=")},
        Rejected{"sni missing", vless("security=reality&pbk=" + kPublicKey)},
        Rejected{"sni empty", vless("security=reality&sni=&pbk=" + kPublicKey)},
        Rejected{"sni with an underscore",
                 vless("security=reality&sni=a_b.example&pbk=" + kPublicKey)},
        Rejected{"sid of 17 digits",
                 vless("security=reality&sni=a.example&sid=0123456789abcdef0&pbk=" + kPublicKey)},
        Rejected{"sid of 18 digits",
                 vless("security=reality&sni=a.example&sid=0123456789abcdef01&pbk=" + kPublicKey)},
        Rejected{"sid of odd length",
                 vless("security=reality&sni=a.example&sid=abc&pbk=" + kPublicKey)},
        Rejected{"sid not hexadecimal",
                 vless("security=reality&sni=a.example&sid=zz&pbk=" + kPublicKey)},
        Rejected{"pbk missing", vless("security=reality&sni=a.example")},
        Rejected{"pbk of 42 characters",
                 vless("security=reality&sni=a.example&pbk=" + kPublicKey.substr(1))},
        Rejected{"pbk of 44 characters",
                 vless("security=reality&sni=a.example&pbk=" + kPublicKey + "A")},
        Rejected{"pbk padded", vless("security=reality&sni=a.example&pbk=" + kPublicKey + "=")},
        Rejected{"pbk in the standard alphabet",
                 vless("security=reality&sni=a.example&pbk=" + kPublicKey.substr(0, 5) + "/" +
                       kPublicKey.substr(6))},
        // 43 characters whose spare bits are set decode to 32 bytes only under a lax decoder.
        Rejected{"pbk with spare bits set",
                 vless("security=reality&sni=a.example&pbk=" + kPublicKey.substr(0, 42) + "l")}));

INSTANTIATE_TEST_SUITE_P(
    TuicAndHysteria2, RejectedLink,
    ::testing::Values(Rejected{"tuic without ':'", tuic("", kTuicUser)},
                      Rejected{"tuic with nothing after ':'", tuic("", kTuicUser + ":")},
                      Rejected{"tuic with nothing before ':'", tuic("", ":pw")},
                      Rejected{"tuic ':' only escaped", tuic("", kTuicUser + "%3Apw")},
                      Rejected{"tuic identifier not a UUID", tuic("", "user:pw")},
                      Rejected{"tuic without user information", "tuic://tu.example.com:8443"},
                      Rejected{"tuic empty sni", tuic("sni=")},
                      Rejected{"hysteria2 without password", "hysteria2://hy.example.com:443"},
                      Rejected{"hysteria2 empty password", "hysteria2://@hy.example.com:443"},
                      Rejected{"hysteria2 empty sni", hysteria2("sni=")},
                      Rejected{"hysteria2 raw '@' in password", "hy2://pa@ss@hy.example.com:443"}));

struct Accepted {
    const char* why;
    std::string link;
    RouteProtocol protocol;
    std::string server;
    int port;
    std::string serverName;
};

void PrintTo(const Accepted& c, std::ostream* out) {
    *out << c.why;
}

class AcceptedLink : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedLink, GivesServerPortAndServerName) {
    const Accepted& c = GetParam();
    const LeafRoute route = LeafRoute::fromUri(c.link);
    EXPECT_EQ(route.protocol(), c.protocol);
    EXPECT_EQ(route.server(), c.server);
    EXPECT_EQ(route.serverPort(), c.port);
    EXPECT_EQ(route.serverName(), c.serverName);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, AcceptedLink,
    ::testing::Values(
        Accepted{"IPv6 in brackets", vless(kVlessQuery, "[2001:DB8::1]:443"),
                 RouteProtocol::vlessReality, "2001:db8::1", 443, "www.example.org"},
        Accepted{"IPv6 with an IPv4 tail", vless(kVlessQuery, "[::ffff:192.0.2.1]:443"),
                 RouteProtocol::vlessReality, "::ffff:192.0.2.1", 443, "www.example.org"},
        Accepted{"full IPv6", vless(kVlessQuery, "[1:2:3:4:5:6:7:8]:443"),
                 RouteProtocol::vlessReality, "1:2:3:4:5:6:7:8", 443, "www.example.org"},
        Accepted{"port 65535", vless(kVlessQuery, "vl.example.com:65535"),
                 RouteProtocol::vlessReality, "vl.example.com", 65535, "www.example.org"},
        Accepted{"port 1", vless(kVlessQuery, "vl.example.com:1"), RouteProtocol::vlessReality,
                 "vl.example.com", 1, "www.example.org"},
        Accepted{"port with leading zeros", vless(kVlessQuery, "vl.example.com:00443"),
                 RouteProtocol::vlessReality, "vl.example.com", 443, "www.example.org"},
        Accepted{"127.0.0.2", vless(kVlessQuery, "127.0.0.2:443"), RouteProtocol::vlessReality,
                 "127.0.0.2", 443, "www.example.org"},
        Accepted{"host in capitals", vless(kVlessQuery, "VL.Example.COM:443"),
                 RouteProtocol::vlessReality, "vl.example.com", 443, "www.example.org"},
        Accepted{"host with an escape", vless(kVlessQuery, "vl.ex%61mple.com:443"),
                 RouteProtocol::vlessReality, "vl.example.com", 443, "www.example.org"},
        Accepted{"path, empty query items",
                 "vless://" + kUuid + "@vl.example.com:443/?&" + kVlessQuery + "&#VL",
                 RouteProtocol::vlessReality, "vl.example.com", 443, "www.example.org"},
        Accepted{"white space around",
                 " \t\r\n\xE3\x80\x80" + vless(kVlessQuery) + "\r\n\xEF\xBB\xBF",
                 RouteProtocol::vlessReality, "vl.example.com", 443, "www.example.org"},
        Accepted{"scheme in capitals", "VLESS://" + kUuid + "@vl.example.com:443?" + kVlessQuery,
                 RouteProtocol::vlessReality, "vl.example.com", 443, "www.example.org"},
        Accepted{"Hysteria2 with a capital", "Hysteria2://secret@hy.example.com:443",
                 RouteProtocol::hysteria2, "hy.example.com", 443, "hy.example.com"},
        Accepted{"short scheme", "hy2://secret@hy.example.com:443?sni=s.example",
                 RouteProtocol::hysteria2, "hy.example.com", 443, "s.example"},
        Accepted{"hysteria2 without sni", hysteria2(""), RouteProtocol::hysteria2, "hy.example.com",
                 443, "hy.example.com"},
        Accepted{"tuic without sni, IPv6 host", "tuic://" + kTuicUser + ":pw@[2001:db8::2]:1",
                 RouteProtocol::tuic, "2001:db8::2", 1, "2001:db8::2"},
        Accepted{"tuic with sni", tuic("sni=t.example"), RouteProtocol::tuic, "tu.example.com",
                 8443, "t.example"}));

TEST(LeafRoute, VlessCarriesTheRealityFields) {
    const LeafRoute route = LeafRoute::fromUri(
        vless(kVlessQuery + "&flow=xtls-rprx-vision&type=raw&encryption=none&fp=safari&spx=%2F"));
    EXPECT_EQ(route.uuid(), kUuid);
    EXPECT_EQ(route.publicKey(), kPublicKey);
    EXPECT_EQ(route.shortId(), "6ba85179e30d4fc2");
    EXPECT_EQ(route.fingerprint(), "safari");
    EXPECT_EQ(route.flow(), "xtls-rprx-vision");
    EXPECT_EQ(route.password(), "");
    EXPECT_EQ(route.congestionControl(), "");
    EXPECT_TRUE(route.alpn().empty());
    EXPECT_FALSE(route.insecure());
}

TEST(LeafRoute, VlessDefaultsForAbsentKeys) {
    const LeafRoute bare =
        LeafRoute::fromUri(vless("security=reality&sni=a.example&pbk=" + kPublicKey));
    EXPECT_EQ(bare.shortId(), "");
    EXPECT_EQ(bare.flow(), "");
    EXPECT_EQ(bare.fingerprint(), "chrome");

    // A present fingerprint is taken as it stands, even empty; an empty flow is no flow.
    const LeafRoute empty = LeafRoute::fromUri(
        vless("security=reality&sni=a.example&pbk=" + kPublicKey + "&fp=&flow=&sid="));
    EXPECT_EQ(empty.fingerprint(), "");
    EXPECT_EQ(empty.flow(), "");
    EXPECT_EQ(empty.shortId(), "");
}

TEST(LeafRoute, TuicSplitsUserInformationAtTheFirstColon) {
    const LeafRoute route = LeafRoute::fromUri(tuic("", kTuicUser + ":p%40ss:w:0rd"));
    EXPECT_EQ(route.uuid(), kTuicUser);
    EXPECT_EQ(route.password(), "p@ss:w:0rd");
    EXPECT_EQ(route.congestionControl(), "bbr");
    EXPECT_THAT(route.alpn(), ElementsAre("h3"));
    EXPECT_FALSE(route.insecure());
    EXPECT_EQ(route.publicKey(), "");
    EXPECT_EQ(route.shortId(), "");
    EXPECT_EQ(route.fingerprint(), "");
    EXPECT_EQ(route.flow(), "");

    EXPECT_EQ(LeafRoute::fromUri(tuic("congestion_control=anything+goes")).congestionControl(),
              "anything goes");
}

TEST(LeafRoute, Hysteria2TakesTheWholeUserInformationAsPassword) {
    const LeafRoute route = LeafRoute::fromUri("hy2://a%2Fb:c+d@hy.example.com:443?obfs=x");
    EXPECT_EQ(route.password(), "a/b:c+d");
    EXPECT_EQ(route.uuid(), "");
    EXPECT_EQ(route.congestionControl(), "");
    EXPECT_EQ(route.fingerprint(), "");
    // The short form is kept as it was received.
    EXPECT_EQ(route.link(), "hy2://a%2Fb:c+d@hy.example.com:443?obfs=x");
}

struct AlpnCase {
    std::string query;
    std::vector<std::string> alpn;
};

TEST(LeafRoute, AlpnListOfTuicAndHysteria2) {
    const std::vector<AlpnCase> cases = {
        {"", {"h3"}},      {"alpn=h3,%20,h2", {"h3", "h2"}}, {"alpn=,", {"h3"}},
        {"alpn=", {"h3"}}, {"alpn=+h2+,+h3+", {"h2", "h3"}}, {"alpn=h2", {"h2"}},
    };
    for (const AlpnCase& c : cases) {
        EXPECT_EQ(LeafRoute::fromUri(tuic(c.query)).alpn(), c.alpn) << c.query;
        EXPECT_EQ(LeafRoute::fromUri(hysteria2(c.query)).alpn(), c.alpn) << c.query;
    }
}

TEST(LeafRoute, InsecureOnlyForTheExactValueOne) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {"insecure=1", true},
        {"allow_insecure=1", true},
        {"allowInsecure=1", true},
        {"insecure=true", false},
        {"insecure=01", false},
        {"insecure=0&allowInsecure=1", true},
        {"Insecure=1", false},
    };
    for (const auto& [query, insecure] : cases) {
        EXPECT_EQ(LeafRoute::fromUri(tuic(query)).insecure(), insecure) << query;
        EXPECT_EQ(LeafRoute::fromUri(hysteria2(query)).insecure(), insecure) << query;
    }
}

TEST(LeafRoute, NameComesFromTheFragment) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Zavrin线路"},
        {"#", "Zavrin线路"},
        {"#%E9%A6%99%E6%B8%AF%2001", "香港 01"},
        {"#a+b%2Bc", "a+b+c"},
        {"#%F0%9F%87%AD%F0%9F%87%B0HK", "🇭🇰HK"},
        // Raw UTF-8 and blanks, as subscriptions commonly write names.
        {"#香港 01", "香港 01"},
        {"#日本%20東京 02", "日本 東京 02"},
        {"#a/b?c:d@e", "a/b?c:d@e"},
        // Raw punctuation, as subscriptions write it.
        {"#香港 | 01", "香港 | 01"},
        {"#[JP] 02", "[JP] 02"},
        {"#a#b", "a#b"},
        {"#\"HK\" <01> {x} ^`\\", "\"HK\" <01> {x} ^`\\"},
        {"#100%25 [HK]", "100% [HK]"},
        {"#%5BJP%5D%20%7C%2002", "[JP] | 02"},
        // Trimming the link takes trailing blanks off the name.
        {"#name   ", "name"},
    };
    for (const auto& [fragment, name] : cases) {
        EXPECT_EQ(LeafRoute::fromUri(vless(kVlessQuery, "vl.example.com:443", fragment)).name(),
                  name)
            << fragment;
    }
}

TEST(LeafRoute, EveryPrintableAsciiCharacterButThePercentSignStandsRawInTheName) {
    std::string printable;
    for (char c = ' '; c <= '~'; ++c) {
        if (c != '%') {
            printable.push_back(c);
        }
    }
    const LeafRoute route =
        LeafRoute::fromUri(vless(kVlessQuery, "vl.example.com:443", "#" + printable));
    EXPECT_EQ(route.name(), printable);
    // The name is not part of the key, whichever way it is written.
    EXPECT_TRUE(route.sameRouteAs(LeafRoute::fromUri(vless(kVlessQuery))));
}

TEST(LeafRoute, RouteKeyIgnoresTheNameButNotTheScheme) {
    const LeafRoute first = LeafRoute::fromUri("  hy2://pw@hy.example.com:443?sni=a#One  ");
    const LeafRoute renamed = LeafRoute::fromUri("hy2://pw@hy.example.com:443?sni=a#Two");
    const LeafRoute unnamed = LeafRoute::fromUri("hy2://pw@hy.example.com:443?sni=a");
    const LeafRoute longForm = LeafRoute::fromUri("hysteria2://pw@hy.example.com:443?sni=a#One");

    EXPECT_EQ(first.routeKey(), sha256Hex("hy2://pw@hy.example.com:443?sni=a"));
    EXPECT_EQ(first.link(), "hy2://pw@hy.example.com:443?sni=a#One");
    EXPECT_TRUE(first.sameRouteAs(renamed));
    EXPECT_TRUE(first.sameRouteAs(unnamed));
    EXPECT_FALSE(first.sameRouteAs(longForm));
    EXPECT_FALSE(first.sameRouteAs(LeafRoute::fromUri("hy2://pw@hy.example.com:444?sni=a")));
}

TEST(LeafRoute, RouteKeyIsWorkedOutOnceAndSharedByCopies) {
    const LeafRoute route = LeafRoute::fromUri(tuic(""));
    const LeafRoute copy = route;
    const std::string& key = route.routeKey();
    EXPECT_EQ(&copy.routeKey(), &key);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

    LeafRoute moved = LeafRoute::fromUri(tuic(""));
    LeafRoute target = std::move(moved);
    EXPECT_EQ(target.routeKey(), key);
}

TEST(LeafRoute, TextFormIsAlwaysRedacted) {
    const std::string link = "tuic://" + kTuicUser + ":TopSecret@tu.example.com:8443#Mine";
    const LeafRoute route = LeafRoute::fromUri(link);

    std::ostringstream stream;
    stream << route;
    EXPECT_EQ(stream.str(), "LeafRoute(redacted)");
    EXPECT_EQ(route.toString(), "LeafRoute(redacted)");
    EXPECT_EQ(::testing::PrintToString(route), "LeafRoute(redacted)");

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QDebug(&buffer).nospace() << route;
    buffer.close();
    EXPECT_EQ(bytes.toStdString(), "LeafRoute(redacted)");

    QString text;
    QDebug(&text) << "route" << route << 1;
    EXPECT_THAT(text.toStdString(), Not(HasSubstr("TopSecret")));
    EXPECT_THAT(text.toStdString(), HasSubstr("LeafRoute(redacted)"));
}

TEST(LeafRoute, FormatErrorNeverCarriesTheLink) {
    try {
        LeafRoute::fromUri("tuic://" + kTuicUser + ":TopSecret@localhost:8443");
        FAIL() << "accepted";
    } catch (const std::exception& error) {
        EXPECT_THAT(error.what(), Not(HasSubstr("TopSecret")));
        EXPECT_EQ(error.what(), kFormatMessage);
    }
}

} // namespace
} // namespace zavrin
