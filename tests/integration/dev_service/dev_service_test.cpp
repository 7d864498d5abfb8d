// The development service against the contract the client relies on, spoken to over loopback
// HTTPS exactly as the client does.
#include "raw_connection.h"
#include "tests/support/dev_service_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using zavrin::test::DevServiceProcess;
using zavrin::test::loopbackCerts;
using zavrin::test::RawConnection;
using zavrin::test::RawResponse;
namespace fs = std::filesystem;

// A connection the service closes must fail the call, not kill the test process.
const bool kIgnoreBrokenPipes = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

constexpr const char* kSessionExpired = "登录已失效，请重新登录";
constexpr const char* kLeaseHeader = "x-zavrin-connection-lease";

std::string sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += "0123456789abcdef"[digest[i] >> 4];
        out += "0123456789abcdef"[digest[i] & 15];
    }
    return out;
}

// Strict RFC 4648 Base64 of either alphabet; padding optional.
std::optional<std::string> base64Decode(std::string_view text) {
    static const std::string standard =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
        const auto value = standard.find(c);
        if (value == std::string::npos) {
            return std::nullopt;
        }
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::nullopt;
        }
        out.push_back(
            static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::string routeKeyOf(const std::string& link) {
    return sha256Hex(link.substr(0, link.find('#')));
}

Json bodyJson(const httplib::Result& result) {
    if (!result) {
        throw std::runtime_error("no answer: " + httplib::to_string(result.error()));
    }
    Json value = Json::parse(result->body, nullptr, false);
    if (value.is_discarded()) {
        throw std::runtime_error("answer is not JSON: " + result->body);
    }
    return value;
}

class DevServiceTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> flags = {}) {
        service_ = std::make_unique<DevServiceProcess>(std::move(flags));
        ASSERT_TRUE(service_->waitUntilListening()) << service_->errorOutput();
        api_ = client();
        admin_ = std::make_unique<httplib::Client>("127.0.0.1", service_->adminPort());
    }

    std::unique_ptr<httplib::SSLClient> client() const {
        auto api = std::make_unique<httplib::SSLClient>("127.0.0.1", service_->port());
        api->set_ca_cert_path(loopbackCerts().ca.c_str());
        api->enable_server_certificate_verification(true);
        return api;
    }

    // The headers the app sends: its own compression list, the session when it has one.
    static httplib::Headers headers(const std::string& session) {
        httplib::Headers result{{"Accept-Encoding", "gzip, deflate"}};
        if (!session.empty()) {
            result.emplace("Authorization", "Bearer " + session);
        }
        return result;
    }

    httplib::Result postText(const std::string& path, const std::string& body,
                             const std::string& session = "") {
        return api_->Post(path.c_str(), headers(session), body, "application/json; charset=utf-8");
    }
    httplib::Result post(const std::string& path, const Json& body,
                         const std::string& session = "") {
        return postText(path, body.dump(), session);
    }
    httplib::Result get(const std::string& path, const std::string& session = "") {
        return api_->Get(path.c_str(), headers(session));
    }

    Json adminPost(const std::string& path, const Json& body = Json::object()) {
        const auto result = admin_->Post(path.c_str(), body.dump(), "application/json");
        if (!result || result->status != 200) {
            throw std::runtime_error("admin call " + path + " failed: " +
                                     (result ? result->body : httplib::to_string(result.error())));
        }
        return bodyJson(result);
    }
    Json adminGet(const std::string& path) {
        const auto result = admin_->Get(path.c_str());
        if (!result || result->status != 200) {
            throw std::runtime_error("admin call " + path + " failed");
        }
        return bodyJson(result);
    }

    std::string sendCode(const std::string& email) {
        const auto sent = post("/auth/code/send", Json{{"email", email}});
        if (!sent || sent->status != 200) {
            throw std::runtime_error("send code failed");
        }
        return adminGet("/admin/code?email=" + email)["code"].get<std::string>();
    }

    std::string signIn(const std::string& email) {
        const std::string code = sendCode(email);
        const auto result = post("/auth/code/login", Json{{"email", email}, {"code", code}});
        if (!result || result->status != 200) {
            throw std::runtime_error("sign-in failed");
        }
        return bodyJson(result)["session"].get<std::string>();
    }

    std::vector<std::string> links(const std::string& session) {
        const Json member = bodyJson(get("/me", session));
        const auto result = get(member["subUrl"].get<std::string>(), session);
        if (!result || result->status != 200) {
            throw std::runtime_error("subscription failed");
        }
        const auto decoded = base64Decode(result->body);
        if (!decoded) {
            throw std::runtime_error("subscription is not Base64");
        }
        std::vector<std::string> lines;
        std::string line;
        for (char c : *decoded) {
            if (c == '\n') {
                if (!line.empty()) {
                    lines.push_back(line);
                }
                line.clear();
            } else {
                line.push_back(c);
            }
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
        return lines;
    }

    httplib::Result acquire(const std::string& session, const std::string& connectionId,
                            const std::string& routeKey) {
        return post("/me/connection/acquire",
                    Json{{"connectionId", connectionId}, {"routeKey", routeKey}}, session);
    }
    httplib::Result renew(const std::string& session, const std::string& connectionId) {
        return post("/me/connection/renew", Json{{"connectionId", connectionId}}, session);
    }
    httplib::Result release(const std::string& session, const std::string& connectionId) {
        return post("/me/connection/release", Json{{"connectionId", connectionId}}, session);
    }

    std::unique_ptr<DevServiceProcess> service_;
    std::unique_ptr<httplib::SSLClient> api_;
    std::unique_ptr<httplib::Client> admin_;
};

// ------------------------------------------------------------------------- sign-in

TEST_F(DevServiceTest, SendCodePrintsTheCodeAndRefusesRepeatsDuringTheCoolDown) {
    start({"--code-cooldown", "45"});
    const auto sent = post("/auth/code/send", Json{{"email", "Reader@Example.com"}});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200);
    EXPECT_EQ(bodyJson(sent), (Json{{"retryAfter", 45}}));

    const auto printed = service_->waitForLine("code for reader@example.com: ");
    ASSERT_TRUE(printed);
    const std::string code = printed->substr(printed->rfind(' ') + 1);
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
    EXPECT_EQ(adminGet("/admin/code?email=reader@example.com")["code"], code);

    const auto repeat = post("/auth/code/send", Json{{"email", "reader@example.com"}});
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->status, 429);
    const int retryAfter = std::stoi(repeat->get_header_value("retry-after"));
    EXPECT_GE(retryAfter, 1);
    EXPECT_LE(retryAfter, 45);
    EXPECT_TRUE(bodyJson(repeat)["error"].is_string());

    // The cool-down is per address, and the admin interface can lift it.
    EXPECT_EQ(post("/auth/code/send", Json{{"email", "other@example.com"}})->status, 200);
    adminPost("/admin/codes/cooldown/clear", Json{{"email", "reader@example.com"}});
    EXPECT_EQ(post("/auth/code/send", Json{{"email", "reader@example.com"}})->status, 200);

    EXPECT_EQ(admin_->Get("/admin/code?email=nobody@example.com")->status, 404);
}

TEST_F(DevServiceTest, LoginChecksTheCodeAndIssuesAFreshSessionEachTime) {
    start({"--code-cooldown", "0"});
    const std::string code = sendCode("me@example.com");
    const std::string wrong = code == "000000" ? "000001" : "000000";

    const auto refused =
        post("/auth/code/login", Json{{"email", "me@example.com"}, {"code", wrong}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(bodyJson(refused), (Json{{"error", "验证码错误，请重试"}}));

    const auto accepted =
        post("/auth/code/login", Json{{"email", "me@example.com"}, {"code", code}});
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->status, 200);
    const std::string first = bodyJson(accepted)["session"].get<std::string>();
    EXPECT_TRUE(std::regex_match(first, std::regex("[a-f0-9]{48}"))) << first;

    // A code signs in once.
    EXPECT_EQ(post("/auth/code/login", Json{{"email", "me@example.com"}, {"code", code}})->status,
              400);

    const std::string second = signIn("me@example.com");
    EXPECT_NE(second, first);
    EXPECT_EQ(get("/me", first)->status, 200);
    EXPECT_EQ(get("/me", second)->status, 200);
}

TEST_F(DevServiceTest, RepeatedWrongGuessesUseUpTheCode) {
    start();
    const std::string code = sendCode("guess@example.com");
    const std::string wrong = code == "999999" ? "999998" : "999999";
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(
            post("/auth/code/login", Json{{"email", "guess@example.com"}, {"code", wrong}})->status,
            400);
    }
    const auto late =
        post("/auth/code/login", Json{{"email", "guess@example.com"}, {"code", code}});
    EXPECT_EQ(late->status, 400);
    EXPECT_EQ(bodyJson(late)["error"], "验证码错误，请重试");
}

TEST_F(DevServiceTest, MalformedSignInRequestsGetAJsonErrorAndChangeNothing) {
    start();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/auth/code/send", "not json"},
        {"/auth/code/send", "[\"a@example.com\"]"},
        {"/auth/code/send", "{}"},
        {"/auth/code/send", "{\"email\": 5}"},
        {"/auth/code/send", "{\"email\": \"no-at-sign\"}"},
        {"/auth/code/send", "{\"email\": \"a b@example.com\"}"},
        {"/auth/code/send", "{\"email\": \"\xff\xfe@example.com\"}"},
        {"/auth/code/login", "{\"email\": \"a@example.com\"}"},
        {"/auth/code/login", "{\"email\": \"a@example.com\", \"code\": 123456}"},
        {"/auth/code/login", "{\"code\": \"123456\"}"},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(path + " " + body);
        const auto result = postText(path, body);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400);
        EXPECT_TRUE(bodyJson(result)["error"].is_string());
    }
    EXPECT_FALSE(service_->waitForLine("code for", std::chrono::milliseconds(0)));
    EXPECT_EQ(get("/generate_204")->status, 204);
}

// ------------------------------------------------------------------------- membership

TEST_F(DevServiceTest, MeAnswersTheMemberRecord) {
    start({"--member-days", "10"});
    const std::string session = signIn("member@example.com");
    const auto result = get("/me", session);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    const Json member = bodyJson(result);

    std::vector<std::string> keys;
    for (const auto& [key, value] : member.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"email", "valid", "connectionLeaseVersion", "reason",
                                              "expiresAt", "subUrl"}));
    EXPECT_EQ(member["email"], "member@example.com");
    EXPECT_EQ(member["valid"], true);
    EXPECT_EQ(member["connectionLeaseVersion"], 1);
    EXPECT_EQ(member["reason"], "active");
    EXPECT_TRUE(std::regex_match(member["expiresAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")));
    EXPECT_TRUE(
        std::regex_match(member["subUrl"].get<std::string>(), std::regex("/sub/[a-f0-9]{32}")));
}

TEST_F(DevServiceTest, RequestsWithoutAValidSessionGet401) {
    start();
    signIn("known@example.com");
    const std::vector<httplib::Headers> cases = {
        {},
        {{"Authorization", "Bearer"}},
        {{"Authorization", "Bearer " + std::string(48, 'a')}},
        {{"Authorization", "Bearer " + std::string(48, 'A')}},
        {{"Authorization", "Basic bWU6cGFzcw=="}},
    };
    for (const auto& header : cases) {
        const auto result = api_->Get("/me", header);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 401);
        EXPECT_EQ(bodyJson(result), (Json{{"error", kSessionExpired}}));
    }
}

TEST_F(DevServiceTest, LogoutEndsTheSession) {
    start();
    const std::string session = signIn("leaving@example.com");
    const auto routeKey = routeKeyOf(links(session).front());

    const auto out = post("/auth/logout", Json::object(), session);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
    EXPECT_TRUE(bodyJson(out).is_object());

    EXPECT_EQ(get("/me", session)->status, 401);
    const auto refused = acquire(session, "0123456789abcdef", routeKey);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->get_header_value(kLeaseHeader), "1");
    EXPECT_EQ(post("/auth/logout", Json::object(), session)->status, 200);
}

TEST_F(DevServiceTest, MembershipSwitchesShowInTheRecordAndRefuseConnections) {
    start();
    const std::string session = signIn("switch@example.com");
    const std::string routeKey = routeKeyOf(links(session).front());
    const std::string subUrl = bodyJson(get("/me", session))["subUrl"];

    struct Case {
        std::string state;
        std::string reason;
    };
    for (const Case& c :
         {Case{"expired", "expired"}, Case{"suspended", "disabled"},
          Case{"pending", "pending_activation"}, Case{"over_quota", "over_quota"}}) {
        SCOPED_TRACE(c.state);
        adminPost("/admin/membership", Json{{"email", "switch@example.com"}, {"state", c.state}});
        const Json member = bodyJson(get("/me", session));
        EXPECT_EQ(member["valid"], false);
        EXPECT_EQ(member["reason"], c.reason);
        const auto refused = acquire(session, "00000000000000aa", routeKey);
        EXPECT_EQ(refused->status, 403);
        EXPECT_FALSE(bodyJson(refused).contains("code"));
        EXPECT_EQ(get(subUrl, session)->status, 403);
    }

    adminPost("/admin/membership", Json{{"email", "switch@example.com"},
                                        {"state", "active"},
                                        {"expiresAt", "2099-06-30T00:00:00Z"}});
    EXPECT_EQ(bodyJson(get("/me", session))["expiresAt"], "2099-06-30T00:00:00.000Z");
    EXPECT_EQ(acquire(session, "00000000000000aa", routeKey)->status, 200);

    const auto bad =
        admin_->Post("/admin/membership", R"({"email":"switch@example.com","state":"gold"})",
                     "application/json");
    EXPECT_EQ(bad->status, 400);
}

// ------------------------------------------------------------------------- subscription

TEST_F(DevServiceTest, SubscriptionIsBase64OfShareLinksOnAllowedLoopbackHosts) {
    start();
    const auto lines = links(signIn("routes@example.com"));
    ASSERT_EQ(lines.size(), 4u);

    const std::regex shape(
        R"(^(vless|tuic|hysteria2|hy2)://([^@]+)@([0-9.]+):([0-9]+)\?([^#]*)#(.+)$)");
    const std::regex uuid("^[a-fA-F0-9]{8}(-[a-fA-F0-9]{4}){3}-[a-fA-F0-9]{12}$");
    std::vector<std::string> schemes;
    std::vector<std::string> names;
    for (const auto& link : lines) {
        SCOPED_TRACE(link);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(link, m, shape));
        const std::string scheme = m[1], user = m[2], host = m[3], query = m[5];
        schemes.push_back(scheme);
        EXPECT_TRUE(host.starts_with("127.0.0.") && host != "127.0.0.1" && host != "127.0.0.0");
        const int port = std::stoi(m[4]);
        EXPECT_TRUE(port >= 1 && port <= 65535);
        const auto name = percentDecode(m[6].str());
        ASSERT_TRUE(name);
        names.push_back(*name);

        if (scheme == "vless") {
            EXPECT_TRUE(std::regex_match(user, uuid));
            EXPECT_THAT(query, HasSubstr("security=reality"));
            std::smatch pbk;
            ASSERT_TRUE(std::regex_search(query, pbk, std::regex("pbk=([A-Za-z0-9_-]{43})(&|$)")));
            EXPECT_EQ(base64Decode(pbk[1].str())->size(), 32u);
            EXPECT_TRUE(std::regex_search(query, std::regex("sni=[a-zA-Z0-9.-]+")));
        } else if (scheme == "tuic") {
            const auto colon = user.find(':');
            ASSERT_NE(colon, std::string::npos);
            EXPECT_TRUE(std::regex_match(user.substr(0, colon), uuid));
            EXPECT_FALSE(user.substr(colon + 1).empty());
        } else {
            EXPECT_FALSE(user.empty());
        }
    }
    EXPECT_EQ(schemes, (std::vector<std::string>{"vless", "tuic", "hysteria2", "hy2"}));
    EXPECT_EQ(names, (std::vector<std::string>{"香港 01", "日本 01", "新加坡 01", "美国 01"}));
}

TEST_F(DevServiceTest, UnknownSubscriptionPathsAre404) {
    start();
    const std::string session = signIn("sub@example.com");
    const std::string subUrl = bodyJson(get("/me", session))["subUrl"];
    std::string upper = subUrl;
    std::transform(upper.begin() + 5, upper.end(), upper.begin() + 5, ::toupper);
    for (const std::string& path : {"/sub/" + std::string(32, '0'), upper,
                                    subUrl.substr(0, subUrl.size() - 1), std::string("/sub/")}) {
        SCOPED_TRACE(path);
        const auto result = get(path, session);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 404);
    }
}

TEST_F(DevServiceTest, RoutesFileReplacesTheBuiltInRoutes) {
    const fs::path file = fs::temp_directory_path() / ("zavrin-routes-" + std::to_string(getpid()));
    {
        std::ofstream out(file);
        out << "# test routes\n"
               "hysteria2://pw@127.0.0.9:443?sni=a.example.com#%E5%8F%B0%E6%B9%BE\r\n"
               "\n"
               "hy2://pw2@127.0.0.10:443#b\n";
    }
    start({"--routes", file.string()});
    fs::remove(file);
    const auto lines = links(signIn("file@example.com"));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "hysteria2://pw@127.0.0.9:443?sni=a.example.com#%E5%8F%B0%E6%B9%BE",
                         "hy2://pw2@127.0.0.10:443#b"}));
    EXPECT_EQ(adminGet("/admin/routes")[0]["name"], "台湾");
}

// ------------------------------------------------------------------------- connection leases

TEST_F(DevServiceTest, LeaseIsAcquiredRenewedAndReleased) {
    start({"--lease-ttl-ms", "45000", "--renew-after", "15"});
    const std::string session = signIn("lease@example.com");
    const std::string routeKey = routeKeyOf(links(session)[1]);
    const std::string id = "a1b2c3d4e5f60718";

    const auto granted = acquire(session, id, routeKey);
    ASSERT_TRUE(granted);
    ASSERT_EQ(granted->status, 200);
    EXPECT_EQ(granted->get_header_value(kLeaseHeader), "1");
    EXPECT_EQ(granted->body, R"({"leaseTtlMs":45000,"renewAfterSeconds":15})");

    const Json held = adminGet("/admin/leases");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["connectionId"], id);
    EXPECT_EQ(held[0]["routeKey"], routeKey);

    const auto renewed = renew(session, id);
    EXPECT_EQ(renewed->status, 200);
    EXPECT_EQ(renewed->get_header_value(kLeaseHeader), "1");
    EXPECT_EQ(bodyJson(renewed), (Json{{"leaseTtlMs", 45000}, {"renewAfterSeconds", 15}}));

    const auto released = release(session, id);
    EXPECT_EQ(released->status, 200);
    EXPECT_TRUE(bodyJson(released).is_object());
    EXPECT_TRUE(adminGet("/admin/leases").empty());

    const auto gone = renew(session, id);
    EXPECT_EQ(gone->status, 410);
    EXPECT_EQ(gone->get_header_value(kLeaseHeader), "1");
    EXPECT_EQ(release(session, id)->status, 200);
}

TEST_F(DevServiceTest, LeasesBeyondTheAccountsLimitAre409) {
    start({"--connection-limit", "1", "--code-cooldown", "0"});
    const std::string first = signIn("limit@example.com");
    const std::string second = signIn("limit@example.com");
    const std::string routeKey = routeKeyOf(links(first)[0]);

    ASSERT_EQ(acquire(first, "1111111111111111", routeKey)->status, 200);
    // Asking again for the same connection is not a second connection.
    EXPECT_EQ(acquire(first, "1111111111111111", routeKey)->status, 200);
    const auto refused = acquire(second, "2222222222222222", routeKey);
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(refused->get_header_value(kLeaseHeader), "1");

    // Another account may not take over a connection identifier in use.
    const std::string stranger = signIn("stranger@example.com");
    EXPECT_EQ(acquire(stranger, "1111111111111111", routeKey)->status, 409);

    ASSERT_EQ(release(first, "1111111111111111")->status, 200);
    EXPECT_EQ(acquire(second, "2222222222222222", routeKey)->status, 200);
}

TEST_F(DevServiceTest, WithdrawnOrUnknownRoutesAre403RouteUnavailable) {
    start();
    const std::string session = signIn("withdraw@example.com");
    const auto before = links(session);
    const std::string hongKong = routeKeyOf(before[0]);
    const std::string tokyo = routeKeyOf(before[1]);
    ASSERT_EQ(acquire(session, "00000000000000b1", hongKong)->status, 200);

    adminPost("/admin/routes/withdraw", Json{{"name", "香港 01"}});
    const auto after = links(session);
    ASSERT_EQ(after.size(), before.size() - 1);
    EXPECT_EQ(after.front(), before[1]);

    const auto acquireRefused = acquire(session, "00000000000000b2", hongKong);
    EXPECT_EQ(acquireRefused->status, 403);
    EXPECT_EQ(bodyJson(acquireRefused)["code"], "route_unavailable");
    const auto renewRefused = renew(session, "00000000000000b1");
    EXPECT_EQ(renewRefused->status, 403);
    EXPECT_EQ(bodyJson(renewRefused)["code"], "route_unavailable");
    EXPECT_EQ(renewRefused->get_header_value(kLeaseHeader), "1");

    const auto unknown = acquire(session, "00000000000000b3", sha256Hex("not a route"));
    EXPECT_EQ(unknown->status, 403);
    EXPECT_EQ(bodyJson(unknown)["code"], "route_unavailable");

    EXPECT_EQ(acquire(session, "00000000000000b4", tokyo)->status, 200);
    adminPost("/admin/routes/restore", Json{{"routeKey", hongKong}});
    EXPECT_EQ(acquire(session, "00000000000000b5", hongKong)->status, 200);
}

TEST_F(DevServiceTest, LapsedLeasesAre410) {
    start();
    const std::string session = signIn("lapse@example.com");
    const std::string routeKey = routeKeyOf(links(session)[2]);
    ASSERT_EQ(acquire(session, "00000000000000c1", routeKey)->status, 200);
    ASSERT_EQ(acquire(session, "00000000000000c2", routeKey)->status, 200);

    EXPECT_EQ(adminPost("/admin/leases/expire")["expired"], 2);
    for (const char* id : {"00000000000000c1", "00000000000000c2", "00000000000000c9"}) {
        const auto result = renew(session, id);
        EXPECT_EQ(result->status, 410);
        EXPECT_TRUE(bodyJson(result)["error"].is_string());
    }
}

TEST_F(DevServiceTest, InjectedFailuresAnswerTheNextRequestsOfAPath) {
    start();
    const std::string session = signIn("flaky@example.com");
    const std::string routeKey = routeKeyOf(links(session)[0]);
    ASSERT_EQ(acquire(session, "00000000000000d1", routeKey)->status, 200);

    adminPost("/admin/fail", Json{{"count", 2}, {"status", 503}, {"retryAfter", 7}});
    for (int i = 0; i < 2; ++i) {
        const auto failed = renew(session, "00000000000000d1");
        EXPECT_EQ(failed->status, 503);
        EXPECT_EQ(failed->get_header_value("retry-after"), "7");
        EXPECT_EQ(failed->get_header_value(kLeaseHeader), "1");
    }
    EXPECT_EQ(renew(session, "00000000000000d1")->status, 200);

    adminPost("/admin/fail", Json{{"path", "/auth/code/send"},
                                  {"status", 429},
                                  {"retryAfter", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                  {"body", {{"error", "稍后再试"}}}});
    const auto limited = post("/auth/code/send", Json{{"email", "flaky2@example.com"}});
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->get_header_value("retry-after"), "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(bodyJson(limited), (Json{{"error", "稍后再试"}}));
    EXPECT_FALSE(service_->waitForLine("code for flaky2", std::chrono::milliseconds(0)));
}

TEST_F(DevServiceTest, MalformedLeaseRequestsAre400) {
    start();
    const std::string session = signIn("shape@example.com");
    const std::string routeKey = routeKeyOf(links(session)[0]);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/me/connection/acquire", "not json"},
        {"/me/connection/acquire", R"({"routeKey":")" + routeKey + "\"}"},
        {"/me/connection/acquire",
         R"({"connectionId":"0123456789ABCDEF","routeKey":")" + routeKey + "\"}"},
        {"/me/connection/acquire",
         R"({"connectionId":"0123456789abcde","routeKey":")" + routeKey + "\"}"},
        {"/me/connection/acquire", R"({"connectionId":"0123456789abcdef"})"},
        {"/me/connection/acquire", R"({"connectionId":"0123456789abcdef","routeKey":42})"},
        {"/me/connection/renew", R"({"connectionId":12})"},
        {"/me/connection/release", "[]"},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(path + " " + body);
        const auto result = postText(path, body, session);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400);
        EXPECT_EQ(result->get_header_value(kLeaseHeader), "1");
    }
    EXPECT_TRUE(adminGet("/admin/leases").empty());
}

TEST_F(DevServiceTest, LegacyModeAnswersAcquireWithTheNotFoundPage) {
    start({"--legacy"});
    const std::string session = signIn("legacy@example.com");
    const std::string routeKey = routeKeyOf(links(session)[0]);
    EXPECT_FALSE(bodyJson(get("/me", session)).contains("connectionLeaseVersion"));

    const auto page = acquire(session, "00000000000000e1", routeKey);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404);
    EXPECT_TRUE(page->get_header_value("Content-Type").starts_with("text/html"));
    EXPECT_THAT(page->body, HasSubstr("<pre>Cannot POST /me/connection/acquire</pre>"));
    EXPECT_FALSE(page->has_header(kLeaseHeader));

    adminPost("/admin/leases/required", Json{{"required", true}});
    EXPECT_EQ(bodyJson(get("/me", session))["connectionLeaseVersion"], 1);
    const auto granted = acquire(session, "00000000000000e1", routeKey);
    EXPECT_EQ(granted->status, 200);
    EXPECT_EQ(granted->get_header_value(kLeaseHeader), "1");

    adminPost("/admin/leases/required", Json{{"required", false}});
    EXPECT_EQ(acquire(session, "00000000000000e1", routeKey)->status, 404);
}

// ------------------------------------------------------------------------- rules

class RulesFolder {
public:
    RulesFolder() {
        std::string pattern = (fs::temp_directory_path() / "zavrin-rules-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
    }
    ~RulesFolder() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }
    std::string path() const { return dir_.string(); }

private:
    fs::path dir_;
};

TEST_F(DevServiceTest, RulesManifestDescribesTheFolderAndFilesAreServedExactly) {
    RulesFolder rules;
    const std::string geosite = std::string("SRS\0\x01 geosite rule data", 22);
    const std::string geoip = std::string(1000, '\xab');
    rules.write("geosite-cn.srs", geosite);
    rules.write("geoip-cn.srs", geoip);
    start({"--rules-dir", rules.path(), "--rules-version", "7"});

    const Json manifest = bodyJson(get("/rules/manifest.json"));
    const Json expected = {
        {"schema", 1},
        {"version", 7},
        {"files",
         {{"geosite-cn.srs",
           {{"url", "geosite-cn.srs"}, {"sha256", sha256Hex(geosite)}, {"size", geosite.size()}}},
          {"geoip-cn.srs",
           {{"url", "geoip-cn.srs"}, {"sha256", sha256Hex(geoip)}, {"size", geoip.size()}}}}}};
    EXPECT_EQ(manifest, expected);
    EXPECT_EQ(get("/rules/geosite-cn.srs")->body, geosite);
    EXPECT_EQ(get("/rules/geoip-cn.srs")->body, geoip);

    adminPost("/admin/rules", Json{{"version", 8}});
    EXPECT_EQ(bodyJson(get("/rules/manifest.json"))["version"], 8);

    // A manifest of the folder's own is served as it stands, faults included.
    rules.write("manifest.json", R"({"schema":2})");
    EXPECT_EQ(get("/rules/manifest.json")->body, R"({"schema":2})");
}

TEST_F(DevServiceTest, RuleFilesOutsideTheFolderAreNotServed) {
    RulesFolder rules;
    rules.write("geosite-cn.srs", "0123456789abcdef");
    const fs::path outside =
        fs::path(rules.path()).parent_path() / ("zavrin-outside-" + std::to_string(getpid()));
    std::ofstream(outside) << "secret";
    start({"--rules-dir", rules.path()});
    for (const std::string& path : std::vector<std::string>{
             "/rules/..", "/rules/%2e%2e", "/rules/..%2f" + outside.filename().string(),
             "/rules/missing.srs", "/rules/manifest.json"}) {
        SCOPED_TRACE(path);
        const auto result = get(path);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 404);
        EXPECT_THAT(result->body, ::testing::Not(HasSubstr("secret")));
    }
    fs::remove(outside);
}

TEST_F(DevServiceTest, WithoutARulesFolderRulesAre404) {
    start();
    EXPECT_EQ(get("/rules/manifest.json")->status, 404);
}

// ------------------------------------------------------------------------- client updates

TEST_F(DevServiceTest, UpdateDocumentFollowsTheSwitch) {
    start();
    EXPECT_EQ(get("/client-updates/windows.json")->status, 204);
    EXPECT_EQ(get("/client-updates/plan9.json")->status, 404);

    struct Case {
        Json call;
        int status;
        std::string retryAfter;
    };
    const std::vector<Case> cases = {
        {{{"status", 404}}, 404, ""},
        {{{"status", 204}}, 204, ""},
        {{{"status", 429}, {"retryAfter", 120}}, 429, "120"},
        {{{"status", 503}, {"retryAfter", "soon"}}, 503, "soon"},
        {{{"status", 301}}, 301, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call.dump());
        adminPost("/admin/updates", c.call);
        const auto result = get("/client-updates/windows.json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->get_header_value("retry-after"), c.retryAfter);
    }

    adminPost("/admin/updates", Json{{"status", 200}});
    const std::string origin = "https://127.0.0.1:" + std::to_string(service_->port()) + "/";
    for (const std::string platform : {"windows", "linux"}) {
        SCOPED_TRACE(platform);
        const Json offer = bodyJson(get("/client-updates/" + platform + ".json"));
        EXPECT_TRUE(
            std::regex_match(offer["version"].get<std::string>(),
                             std::regex(R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))")));
        EXPECT_TRUE(offer["build"].is_number_integer());
        EXPECT_GE(offer["build"].get<std::int64_t>(), 1);
        const std::string url = offer["url"];
        EXPECT_TRUE(url.starts_with(origin)) << url;
        EXPECT_TRUE(url.ends_with(platform == "windows" ? ".exe" : ".deb")) << url;
        EXPECT_TRUE(offer["notes"].is_string());
    }

    adminPost("/admin/updates", Json{{"status", 200}, {"body", "{\"version\":\"01.2.3\"}"}});
    EXPECT_EQ(get("/client-updates/windows.json")->body, "{\"version\":\"01.2.3\"}");
}

// ------------------------------------------------------------------------- probe, hang, process

TEST_F(DevServiceTest, ProbeAnswers204OnBothPorts) {
    start();
    const auto probe = get("/generate_204");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 204);
    EXPECT_TRUE(probe->body.empty());
    EXPECT_EQ(admin_->Get("/generate_204")->status, 204);
}

TEST_F(DevServiceTest, HungRequestIsHeldUntilReleased) {
    start();
    adminPost("/admin/hang", Json{{"path", "/generate_204"}});

    std::optional<int> status;
    std::thread caller([&] {
        auto own = client();
        own->set_read_timeout(std::chrono::seconds(60));
        if (const auto result = own->Get("/generate_204")) {
            status = result->status;
        }
    });
    // Other paths are not held meanwhile.
    EXPECT_EQ(get("/client-updates/windows.json")->status, 204);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (adminGet("/admin/hang")["held"] != 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(adminGet("/admin/hang")["held"], 1);
    EXPECT_FALSE(status);

    EXPECT_EQ(adminPost("/admin/hang/release")["released"], 1);
    caller.join();
    EXPECT_EQ(status, 204);
    EXPECT_EQ(get("/generate_204")->status, 204);
}

TEST_F(DevServiceTest, StopsCleanlyWhenTerminated) {
    start();
    signIn("bye@example.com");
    EXPECT_EQ(service_->terminate(), 0);
}

// ------------------------------------------------------------------------- admin additions

TEST_F(DevServiceTest, LeaseGrantCanBeChangedWhileRunning) {
    start({"--lease-ttl-ms", "45000", "--renew-after", "15"});
    const std::string session = signIn("grant@example.com");
    const std::string routeKey = routeKeyOf(links(session)[0]);
    EXPECT_EQ(acquire(session, "00000000000000f1", routeKey)->body,
              R"({"leaseTtlMs":45000,"renewAfterSeconds":15})");

    EXPECT_EQ(adminPost("/admin/leases/grant", Json{{"ttlMs", 80}, {"renewAfter", 1}}),
              (Json{{"ttlMs", 80}, {"renewAfter", 1}}));
    // A lease granted earlier takes the new grant at its next renewal.
    EXPECT_EQ(renew(session, "00000000000000f1")->body,
              R"({"leaseTtlMs":80,"renewAfterSeconds":1})");

    // The service keeps the lease only as long as it granted: unrenewed, it lapses.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!adminGet("/admin/leases").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(adminGet("/admin/leases").empty());
    EXPECT_EQ(renew(session, "00000000000000f1")->status, 410);

    EXPECT_EQ(acquire(session, "00000000000000f2", routeKey)->body,
              R"({"leaseTtlMs":80,"renewAfterSeconds":1})");
    // Each member alone changes only itself; an empty call reads the grant.
    EXPECT_EQ(adminPost("/admin/leases/grant", Json{{"renewAfter", 0}}),
              (Json{{"ttlMs", 80}, {"renewAfter", 0}}));
    EXPECT_EQ(adminPost("/admin/leases/grant"), (Json{{"ttlMs", 80}, {"renewAfter", 0}}));
}

TEST_F(DevServiceTest, AdminRefusesMalformedSwitchesAndChangesNothing) {
    start();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/admin/leases/grant", R"({"ttlMs":0})"},
        {"/admin/leases/grant", R"({"ttlMs":-5})"},
        {"/admin/leases/grant", R"({"ttlMs":"100"})"},
        {"/admin/leases/grant", R"({"ttlMs":1.5})"},
        {"/admin/leases/grant", R"({"renewAfter":-1})"},
        {"/admin/leases/grant", R"({"ttlMs":18446744073709551615})"},
        {"/admin/leases/grant", "[]"},
        // A value that wraps to -1 as a signed number is still out of range.
        {"/admin/membership", R"({"email":"x@example.com","days":18446744073709551615})"},
        // Text that would end the header line (and start another) is not sent.
        {"/admin/fail", R"({"path":"/me","retryAfter":"1\r\nX-Injected: yes"})"},
        {"/admin/fail", R"({"count":0})"},
        {"/admin/hang", R"({"count":65})"},
        {"/admin/leases/required", R"({"required":"yes"})"},
        {"/admin/routes/withdraw", "{}"},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(path + " " + body);
        const auto result = admin_->Post(path.c_str(), body, "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400);
        EXPECT_TRUE(bodyJson(result)["error"].is_string());
    }
    EXPECT_EQ(adminPost("/admin/leases/grant"), (Json{{"ttlMs", 90000}, {"renewAfter", 30}}));
    EXPECT_EQ(get("/me")->status, 401);
    EXPECT_EQ(adminGet("/admin/hang")["armed"], 0);
    EXPECT_EQ(adminGet("/admin/routes").size(), 4u);
    for (const auto& route : adminGet("/admin/routes")) {
        EXPECT_EQ(route["withdrawn"], false);
    }
}

TEST_F(DevServiceTest, AdminShowsSessionsRenewalsAndTheRequestsAnswered) {
    start({"--code-cooldown", "0"});
    const std::string first = signIn("watch@example.com");
    const std::string second = signIn("watch@example.com");
    EXPECT_EQ(adminGet("/admin/sessions?email=Watch@Example.com"),
              (Json{{"email", "watch@example.com"}, {"sessions", 2}}));
    ASSERT_EQ(post("/auth/logout", Json::object(), first)->status, 200);
    EXPECT_EQ(adminGet("/admin/sessions?email=watch@example.com")["sessions"], 1);
    EXPECT_EQ(admin_->Get("/admin/sessions?email=nobody")->status, 400);

    const std::string routeKey = routeKeyOf(links(second)[0]);
    ASSERT_EQ(acquire(second, "00000000000000a7", routeKey)->status, 200);
    ASSERT_EQ(renew(second, "00000000000000a7")->status, 200);
    ASSERT_EQ(renew(second, "00000000000000a7")->status, 200);
    EXPECT_EQ(adminGet("/admin/leases")[0]["renewals"], 2);

    adminPost("/admin/requests/clear");
    const auto me =
        api_->Get("/me?view=full", httplib::Headers{{"Authorization", "Bearer " + second},
                                                    {"User-Agent", "ZavrinTest/1.0"}});
    ASSERT_EQ(me->status, 200);
    EXPECT_EQ(get("/nowhere")->status, 404);
    adminPost("/admin/fail", Json{{"path", "/me"}, {"status", 503}});
    EXPECT_EQ(get("/me", second)->status, 503);

    const Json requests = adminGet("/admin/requests");
    ASSERT_EQ(requests.size(), 3u);
    struct Expected {
        std::string path;
        int status;
    };
    const std::vector<Expected> expected = {{"/me", 200}, {"/nowhere", 404}, {"/me", 503}};
    std::int64_t previous = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i]["method"], "GET");
        EXPECT_EQ(requests[i]["path"], expected[i].path);
        EXPECT_EQ(requests[i]["status"], expected[i].status);
        EXPECT_GE(requests[i]["atMs"].get<std::int64_t>(), previous);
        previous = requests[i]["atMs"].get<std::int64_t>();
    }
    EXPECT_EQ(requests[0]["userAgent"], "ZavrinTest/1.0");

    adminPost("/admin/sessions/revoke", Json{{"email", "watch@example.com"}});
    EXPECT_EQ(adminGet("/admin/sessions?email=watch@example.com")["sessions"], 0);
}

// ------------------------------------------------------------------------- connections

std::string requestText(const std::string& method, const std::string& path,
                        const std::string& headers = "", const std::string& body = "") {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty()) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

std::vector<int> readStatuses(RawConnection& connection, std::size_t count) {
    std::vector<int> statuses;
    while (statuses.size() < count) {
        const auto response = connection.readResponse();
        if (!response) {
            break;
        }
        statuses.push_back(response->status);
    }
    return statuses;
}

TEST_F(DevServiceTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    start({"--code-cooldown", "0"});
    RawConnection api(service_->port(), loopbackCerts().ca);
    ASSERT_TRUE(api.connected());
    const std::string chunkedSend = "POST /auth/code/send HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n"
                                    "5\r\n{\"ema\r\n14\r\nil\":\"p@example.com\"}\r\n0\r\n\r\n";
    // Five requests in one write: bodies framed both ways, answers of five kinds.
    ASSERT_TRUE(api.send(
        requestText("GET", "/generate_204") + chunkedSend + requestText("GET", "/me") +
        requestText("POST", "/auth/code/login", "", R"({"email":"p@example.com","code":"x"})") +
        requestText("GET", "/client-updates/plan9.json")));
    EXPECT_EQ(readStatuses(api, 5), (std::vector<int>{204, 200, 401, 400, 404}));
    // The connection stays open for more.
    ASSERT_TRUE(api.send(requestText("GET", "/generate_204")));
    EXPECT_EQ(readStatuses(api, 1), (std::vector<int>{204}));

    // The plain admin port reads pipelined requests the same way, and each takes effect
    // before the next is read.
    RawConnection admin(service_->adminPort(), std::nullopt);
    ASSERT_TRUE(admin.connected());
    ASSERT_TRUE(
        admin.send(requestText("POST", "/admin/fail", "", R"({"path":"/me","status":418})") +
                   requestText("GET", "/admin/code?email=p%40example.com") +
                   requestText("GET", "/admin/nothing")));
    EXPECT_EQ(readStatuses(admin, 3), (std::vector<int>{200, 200, 404}));
    EXPECT_EQ(get("/me")->status, 418);
}

TEST_F(DevServiceTest, APipelinedAnswerWaitsForTheHeldRequestBeforeIt) {
    start();
    adminPost("/admin/hang", Json{{"path", "/generate_204"}});
    adminPost("/admin/requests/clear");
    RawConnection api(service_->port(), loopbackCerts().ca);
    ASSERT_TRUE(api.connected());
    ASSERT_TRUE(api.send(requestText("GET", "/generate_204") +
                         requestText("GET", "/client-updates/plan9.json")));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (adminGet("/admin/hang")["held"] != 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(adminGet("/admin/hang")["held"], 1);
    // The quick second request is not even answered while the first is held.
    EXPECT_TRUE(adminGet("/admin/requests").empty());

    adminPost("/admin/hang/release");
    EXPECT_EQ(readStatuses(api, 2), (std::vector<int>{204, 404}));
}

TEST_F(DevServiceTest, NothingIsReadPastAClosingOrUnreadableRequest) {
    start();
    struct Case {
        std::string name;
        std::string stream;
        std::vector<int> statuses;
    };
    const std::string probe = requestText("GET", "/generate_204");
    const std::vector<Case> cases = {
        {"close requested",
         requestText("GET", "/generate_204", "Connection: close\r\n") + probe,
         {204}},
        {"HTTP/1.0 without keep-alive", "GET /generate_204 HTTP/1.0\r\n\r\n" + probe, {204}},
        {"broken request line", probe + "NONSENSE\r\n\r\n" + probe, {204, 400}},
        {"two body framings",
         probe +
             "POST /auth/logout HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
             "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" +
             probe,
         {204, 400}},
        {"body over the limit",
         "POST /auth/code/send HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + probe,
         {413}},
        {"unknown transfer coding",
         "POST /auth/logout HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + probe,
         {501}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection api(service_->port(), loopbackCerts().ca);
        ASSERT_TRUE(api.connected());
        ASSERT_TRUE(api.send(c.stream));
        std::vector<int> statuses;
        std::optional<RawResponse> last;
        while (statuses.size() < c.statuses.size()) {
            last = api.readResponse();
            if (!last) {
                break;
            }
            statuses.push_back(last->status);
        }
        EXPECT_EQ(statuses, c.statuses);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->header("Connection"), "close");
        if (last->status >= 400) {
            EXPECT_TRUE(Json::parse(last->body)["error"].is_string()) << last->body;
        }
        EXPECT_TRUE(api.closedByServer());
    }
    EXPECT_EQ(get("/generate_204")->status, 204);
}

TEST_F(DevServiceTest, ABodyAwaitingContinueIsAskedForOrRefusedUpFront) {
    start();
    const std::string body = R"({"email":"continue@example.com"})";
    RawConnection api(service_->port(), loopbackCerts().ca);
    ASSERT_TRUE(api.connected());
    ASSERT_TRUE(api.send("POST /auth/code/send HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n"));
    EXPECT_EQ(readStatuses(api, 1), (std::vector<int>{100}));
    ASSERT_TRUE(api.send(body));
    EXPECT_EQ(readStatuses(api, 1), (std::vector<int>{200}));

    RawConnection large(service_->port(), loopbackCerts().ca);
    ASSERT_TRUE(large.connected());
    ASSERT_TRUE(large.send("POST /auth/code/send HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                           "Content-Length: 1000000\r\n\r\n"));
    EXPECT_EQ(readStatuses(large, 1), (std::vector<int>{413}));
    EXPECT_TRUE(large.closedByServer());
}

// Connections a pooling client leaves open after one request each.
std::vector<std::unique_ptr<RawConnection>> idleConnections(int port, std::size_t count) {
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (std::size_t i = 0; i < count; ++i) {
        auto connection = std::make_unique<RawConnection>(port, loopbackCerts().ca);
        if (!connection->connected() || !connection->send(requestText("GET", "/generate_204")) ||
            readStatuses(*connection, 1) != std::vector<int>{204}) {
            throw std::runtime_error("could not open idle connection " + std::to_string(i));
        }
        connections.push_back(std::move(connection));
    }
    return connections;
}

TEST_F(DevServiceTest, IdleKeptAliveConnectionsDoNotHoldUpNewClients) {
    start();
    const auto pooled = idleConnections(service_->port(), 40);

    // A new client is served well inside the client's own 8-second connect limit.
    auto fresh = client();
    fresh->set_connection_timeout(std::chrono::seconds(5));
    fresh->set_read_timeout(std::chrono::seconds(5));
    const auto result = fresh->Get("/generate_204");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 204);

    // The pooled connections were left open and still carry requests.
    for (const auto& connection : pooled) {
        ASSERT_TRUE(connection->send(requestText("GET", "/generate_204")));
        EXPECT_EQ(readStatuses(*connection, 1), (std::vector<int>{204}));
    }
}

TEST_F(DevServiceTest, PastTheConnectionLimitTheLongestIdleConnectionMakesRoom) {
    start({"--max-connections", "3"});
    const auto pooled = idleConnections(service_->port(), 3);

    RawConnection fresh(service_->port(), loopbackCerts().ca);
    ASSERT_TRUE(fresh.connected());
    ASSERT_TRUE(fresh.send(requestText("GET", "/generate_204")));
    EXPECT_EQ(readStatuses(fresh, 1), (std::vector<int>{204}));

    EXPECT_TRUE(pooled[0]->closedByServer());
    for (std::size_t i = 1; i < pooled.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(pooled[i]->send(requestText("GET", "/generate_204")));
        EXPECT_EQ(readStatuses(*pooled[i], 1), (std::vector<int>{204}));
    }
}

TEST_F(DevServiceTest, StopsWithinASecondWhateverItsConnectionsAreDoing) {
    start();
    const auto pooled = idleConnections(service_->port(), 32);
    RawConnection halfSent(service_->port(), loopbackCerts().ca);
    ASSERT_TRUE(halfSent.send("GET /generate_204 HTTP/1.1\r\nHo"));
    // A client that connected but never began TLS.
    RawConnection silent(service_->port(), std::nullopt);
    ASSERT_TRUE(silent.connected());
    adminPost("/admin/hang", Json{{"path", "/me"}});
    RawConnection held(service_->port(), loopbackCerts().ca);
    ASSERT_TRUE(held.send(requestText("GET", "/me")));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (adminGet("/admin/hang")["held"] != 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(adminGet("/admin/hang")["held"], 1);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(service_->terminate(), 0);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(pooled.front()->closedByServer());
    EXPECT_TRUE(held.closedByServer());
}

TEST(DevServiceStartup, BadFlagsStopWithAMessage) {
    struct Case {
        std::vector<std::string> flags;
        bool withCerts;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, false, "--cert and --key are required"},
        {{"--port", "70000"}, true, "--port needs an integer"},
        {{"--lease-ttl-ms", "12x"}, true, "--lease-ttl-ms needs an integer"},
        {{"--frobnicate", "1"}, true, "unknown flag: --frobnicate"},
        {{"--cert", "missing-cert.pem", "--key", "missing-key.pem"}, false, "cannot load"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        DevServiceProcess service(c.flags, c.withCerts);
        EXPECT_EQ(service.waitForExit(), 2);
        EXPECT_THAT(service.errorOutput(), HasSubstr(c.message));
    }
}

} // namespace
