#include "app/core/member.h"

#include <gtest/gtest.h>

#include "app/core/failures.h"
#include "tests/unit/model/time_zone.h"

namespace zavrin {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::seconds;
using testing::ScopedTimeZone;

Instant at(const char* text) {
    const auto instant = parseIso8601(text);
    EXPECT_TRUE(instant) << text;
    return instant.value_or(Instant{});
}

TEST(MemberFromJson, ReadsEveryField) {
    const Member member = Member::fromJson(json::parse(R"({
        "email": "li@example.com", "reason": "active", "subUrl": "/sub/0123456789abcdef0123456789abcdef",
        "valid": true, "connectionLeaseVersion": 2, "expiresAt": "2025-03-07T08:09:10.123456Z",
        "extra": [1, 2]})"));
    EXPECT_EQ(member.email, "li@example.com");
    EXPECT_EQ(member.reason, "active");
    EXPECT_EQ(member.subUrl, "/sub/0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(member.valid);
    EXPECT_TRUE(member.leaseRequired);
    EXPECT_EQ(member.expiresAt, at("2025-03-07T08:09:10.123456Z"));
}

TEST(MemberFromJson, MissingAndNullMembersReadAsEmpty) {
    const Member empty;
    EXPECT_EQ(Member::fromJson(json::object()), empty);
    EXPECT_EQ(Member::fromJson(json::parse(
                  R"({"email":null,"reason":null,"subUrl":null,"valid":null,
                      "connectionLeaseVersion":null,"expiresAt":null})")),
              empty);
}

TEST(MemberFromJson, ValidOnlyForTheLiteralTrue) {
    const char* cases[] = {R"("true")", "1", "false", "null", "{}", "[true]"};
    for (const char* value : cases) {
        EXPECT_FALSE(Member::fromJson(json::parse(std::string(R"({"valid":)") + value + "}")).valid)
            << value;
    }
    EXPECT_TRUE(Member::fromJson(json::parse(R"({"valid":true})")).valid);
}

TEST(MemberFromJson, LeaseRequiredOnlyForAnIntegerOfOneOrMore) {
    const std::pair<const char*, bool> cases[] = {
        {"1", true},     {"2", true},    {"18446744073709551615", true},
        {"0", false},    {"-1", false},  {"1.0", false},
        {"1.5", false},  {"1e0", false}, {R"("1")", false},
        {"true", false}, {"[1]", false}, {"null", false},
    };
    for (const auto& [value, required] : cases) {
        const auto text = std::string(R"({"connectionLeaseVersion":)") + value + "}";
        EXPECT_EQ(Member::fromJson(json::parse(text)).leaseRequired, required) << value;
    }
}

TEST(MemberFromJson, ExpiryTextThatIsNoDateGivesNoExpiry) {
    const Instant now = at("2025-03-07T00:00:00Z");
    const char* cases[] = {"", "tomorrow", "2025-02-30", "2099-01-01T00:00:00+25:00"};
    for (const char* text : cases) {
        const Member member = Member::fromJson({{"valid", true}, {"expiresAt", text}});
        EXPECT_FALSE(member.expiresAt) << text;
        EXPECT_FALSE(member.canConnect(now)) << text;
    }
}

TEST(MemberFromJson, CheckingPlaceholderHasNoExpiry) {
    const Member member = Member::fromJson({{"email", "li@example.com"},
                                            {"valid", false},
                                            {"reason", "checking"},
                                            {"expiresAt", ""},
                                            {"subUrl", ""}});
    EXPECT_EQ(member.email, "li@example.com");
    EXPECT_EQ(member.reason, "checking");
    EXPECT_FALSE(member.valid);
    EXPECT_FALSE(member.expiresAt);
}

TEST(MemberFromJson, MembersOfTheWrongTypeFailWithoutAnApiFailure) {
    const char* cases[] = {
        R"({"email": 5})",
        R"({"email": true})",
        R"({"reason": ["active"]})",
        R"({"subUrl": {}})",
        R"({"expiresAt": 1741334950})",
        R"({"expiresAt": false})",
        R"([])",
        R"("member")",
        R"(null)",
    };
    for (const char* text : cases) {
        try {
            Member::fromJson(json::parse(text));
            ADD_FAILURE() << "accepted " << text;
        } catch (const ApiFailure&) {
            ADD_FAILURE() << "ApiFailure for " << text;
        } catch (const JsonTypeError&) {
        }
    }
}

TEST(MemberToJson, WritesMembersInOrder) {
    Member member;
    member.email = "li@example.com";
    member.reason = "active";
    member.subUrl = "/sub/0123456789abcdef0123456789abcdef";
    member.valid = true;
    member.leaseRequired = true;
    member.expiresAt = at("2025-03-07T16:09:10.123456+08:00");
    EXPECT_EQ(member.toJson().dump(),
              R"({"email":"li@example.com","valid":true,"connectionLeaseVersion":1,)"
              R"("reason":"active","expiresAt":"2025-03-07T08:09:10.123456Z",)"
              R"("subUrl":"/sub/0123456789abcdef0123456789abcdef"})");

    member.leaseRequired = false;
    member.expiresAt = at("2025-03-07T08:09:10Z");
    EXPECT_EQ(member.toJson().dump(), R"({"email":"li@example.com","valid":true,"reason":"active",)"
                                      R"("expiresAt":"2025-03-07T08:09:10.000Z",)"
                                      R"("subUrl":"/sub/0123456789abcdef0123456789abcdef"})");

    EXPECT_EQ(Member{}.toJson().dump(),
              R"({"email":"","valid":false,"reason":"","expiresAt":null,"subUrl":""})");
}

TEST(MemberToJson, ReadsBackToTheSameRecord) {
    ScopedTimeZone zone(testing::kUtcPlus8);
    Member leased;
    leased.email = "li@example.com";
    leased.reason = "active";
    leased.subUrl = "/sub/0123456789abcdef0123456789abcdef";
    leased.valid = true;
    leased.leaseRequired = true;
    leased.expiresAt = at("2025-03-07T08:09:10.000001"); // local time, microseconds
    Member millis = leased;
    millis.leaseRequired = false;
    millis.expiresAt = at("2099-12-31T23:59:59.999Z");
    Member unknown;
    unknown.reason = "pending_activation";

    for (const Member& member : {leased, millis, unknown}) {
        const Member back = Member::fromJson(json::parse(member.toJson().dump()));
        EXPECT_EQ(back, member) << member.toJson().dump();
    }
}

struct CanConnectCase {
    bool valid;
    std::optional<seconds> expiresIn;
    bool canConnect;
};

TEST(MemberCanConnect, NeedsValidAndAnExpiryStrictlyAfterNow) {
    const Instant now = at("2025-03-07T08:09:10.5Z");
    const CanConnectCase cases[] = {
        {true, seconds(1), true},   {true, seconds(0), false},   {true, seconds(-1), false},
        {false, seconds(1), false}, {true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        Member member;
        member.valid = c.valid;
        if (c.expiresIn) {
            member.expiresAt = now + *c.expiresIn;
        }
        EXPECT_EQ(member.canConnect(now), c.canConnect)
            << c.valid << ' ' << (c.expiresIn ? c.expiresIn->count() : 0);
    }

    // The same record turns unable to connect once its term has run out.
    Member member;
    member.valid = true;
    member.expiresAt = now;
    EXPECT_TRUE(member.canConnect(now - std::chrono::microseconds(1)));
    EXPECT_FALSE(member.canConnect(now));
}

struct StatusCase {
    bool valid;
    seconds expiresIn;
    const char* reason;
    const char* label;
};

TEST(MemberStatusLabel, FirstMatchingRow) {
    const Instant now = at("2025-03-07T08:09:10Z");
    const StatusCase cases[] = {
        {true, seconds(60), "active", "会员使用中"},
        {true, seconds(60), "disabled", "会员使用中"},
        {true, seconds(-1), "", "会员已到期"},
        {true, seconds(-1), "active", "会员已到期"},
        {true, seconds(-1), "pending_activation", "待开通会员"},
        {false, seconds(60), "pending_activation", "待开通会员"},
        {false, seconds(60), "over_quota", "流量已用完"},
        {false, seconds(60), "disabled", "账号已暂停"},
        {false, seconds(60), "Disabled", "会员已到期"},
        {false, seconds(60), "checking", "会员已到期"},
        {false, seconds(60), "expired", "会员已到期"},
    };
    for (const auto& c : cases) {
        Member member;
        member.valid = c.valid;
        member.reason = c.reason;
        member.expiresAt = now + c.expiresIn;
        EXPECT_EQ(member.statusLabel(now), c.label) << c.reason << ' ' << c.expiresIn.count();
    }
}

struct ExpiryCase {
    const char* expiresAt; // nullptr: no expiry
    const char* label;
};

// Local time is UTC+8, so a label taken from the UTC date would be a day early in several rows.
TEST(MemberExpiryLabel, UsesTheLocalDate) {
    ScopedTimeZone zone(testing::kUtcPlus8);
    const ExpiryCase cases[] = {
        {nullptr, "请联系管理员检查会员状态"},
        {"2099-01-01", "长期有效"},
        {"2098-12-31T16:00:00Z", "长期有效"},
        {"2150-06-01T00:00:00Z", "长期有效"},
        {"2098-12-31", "有效期至 2098.12.31"},
        {"2098-12-31T23:59:59.999999", "有效期至 2098.12.31"},
        {"2025-03-07", "有效期至 2025.03.07"},
        {"2025-03-06T16:30:00Z", "有效期至 2025.03.07"},
        {"2025-03-07T15:59:59Z", "有效期至 2025.03.07"},
        {"2025-03-07T16:00:00Z", "有效期至 2025.03.08"},
    };
    for (const auto& c : cases) {
        Member member;
        if (c.expiresAt) {
            member.expiresAt = at(c.expiresAt);
        }
        EXPECT_EQ(member.expiryLabel(), c.label) << (c.expiresAt ? c.expiresAt : "none");
    }
}

} // namespace
} // namespace zavrin
