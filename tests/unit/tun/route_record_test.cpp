#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/tun/route_entry.h"
#include "host/tun/tun_guard_config.h"
#include "host/tun/tun_snapshot.h"
#include "tests/unit/tun/fake_tun_store.h"

namespace zavrin {
namespace {

using test::HalfV4;
using test::HostRouteV4;
using test::Route;
using test::V4;
using test::V6;

std::array<std::uint8_t, RouteEntry::kSize> Bytes(const RouteEntry& entry) {
    std::array<std::uint8_t, RouteEntry::kSize> out{};
    entry.Serialize(out);
    return out;
}

TEST(RouteEntryLayout, FieldsSitAtTheirOffsetsLittleEndian) {
    RouteEntry entry = HostRouteV4(V4(198, 51, 100, 7), 0x0102030405060708ull, V4(10, 0, 0, 1), 1);
    entry.reserved = 0xBBAA;
    std::array<std::uint8_t, RouteEntry::kSize> expected{};
    expected[0] = 2; // family
    expected[4] = 198, expected[5] = 51, expected[6] = 100, expected[7] = 7;
    expected[20] = 32; // prefix length
    expected[21] = 10, expected[24] = 1;
    const std::array<std::uint8_t, 8> luid{8, 7, 6, 5, 4, 3, 2, 1};
    std::copy(luid.begin(), luid.end(), expected.begin() + 37);
    expected[45] = 1; // has next hop
    expected[46] = 1; // created
    expected[47] = 0xAA, expected[48] = 0xBB;

    EXPECT_EQ(Bytes(entry), expected);
    EXPECT_EQ(RouteEntry::Deserialize(expected), entry);
}

TEST(TunSnapshotLayout, HeaderAndSlotsSitAtTheirOffsets) {
    TunSnapshot snapshot;
    snapshot.flags = TunSnapshot::kFlagIpv4;
    snapshot.Append(HostRouteV4(V4(198, 51, 100, 7), 3, V4(10, 0, 0, 1), 1));
    snapshot.Append(HalfV4(0x80, 0x1234, V4(172, 19, 0, 2), 1));

    const auto bytes = snapshot.Serialize();
    ASSERT_EQ(bytes.size(), 800u);
    EXPECT_EQ(
        (std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 16)),
        (std::vector<std::uint8_t>{0x31, 0x54, 0x56, 0x5A, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}));
    const std::size_t second = 16 + 49;
    EXPECT_EQ(bytes[second + 4], 0x80);
    EXPECT_EQ(bytes[second + 20], 1);
    EXPECT_EQ(bytes[second + 37], 0x34);
    EXPECT_EQ(bytes[second + 38], 0x12);
    // Slots at and after `count` stay zero.
    EXPECT_TRUE(
        std::all_of(bytes.begin() + 16 + 2 * 49, bytes.end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(TunSnapshot::Deserialize(bytes), snapshot);
}

TEST(TunSnapshotLayout, AnyBytesReadBackUnchanged) {
    std::array<std::uint8_t, TunSnapshot::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    EXPECT_EQ(TunSnapshot::Deserialize(bytes).Serialize(), bytes);
}

TEST(TunSnapshotLayout, AppendStopsAtSixteenEntries) {
    TunSnapshot snapshot;
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(
            snapshot.Append(HostRouteV4(V4(10, 0, 0, static_cast<std::uint8_t>(i)), 1, {})));
    }
    EXPECT_FALSE(snapshot.Append(HostRouteV4(V4(10, 0, 1, 0), 1, {})));
    EXPECT_EQ(snapshot.count, 16u);
}

struct ValidityCase {
    const char* name;
    RouteEntry entry;
    bool valid;
};

RouteEntry WithByte(RouteEntry entry, std::size_t index, std::uint8_t value) {
    entry.destination[index] = value;
    return entry;
}

class RouteEntryValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(RouteEntryValidity, OnlyHalfDefaultAndHostRoutesAreValid) {
    EXPECT_EQ(GetParam().entry.IsValid(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouteEntryValidity,
    ::testing::Values(
        ValidityCase{"v4_lower_half", HalfV4(0x00, 1, {}), true},
        ValidityCase{"v4_upper_half", HalfV4(0x80, 1, {}), true},
        ValidityCase{"v6_lower_half", Route(kFamilyIpv6, V6({}), 1, 1, {}), true},
        ValidityCase{"v6_upper_half", Route(kFamilyIpv6, V6({0x80}), 1, 1, {}), true},
        ValidityCase{"v4_host", HostRouteV4(V4(1, 2, 3, 4), 1, {}), true},
        ValidityCase{"v6_host", Route(kFamilyIpv6, V6({0x20, 0x01}), 128, 1, {}), true},
        ValidityCase{"half_of_other_start", HalfV4(0x40, 1, {}), false},
        ValidityCase{"half_with_stray_byte", WithByte(HalfV4(0x80, 1, {}), 15, 1), false},
        ValidityCase{"prefix_24", Route(kFamilyIpv4, V4(192, 168, 1, 0), 24, 1, {}), false},
        ValidityCase{"default_route", Route(kFamilyIpv4, V4(0, 0, 0, 0), 0, 1, {}), false},
        ValidityCase{"v4_with_128", Route(kFamilyIpv4, V4(1, 2, 3, 4), 128, 1, {}), false},
        ValidityCase{"v6_with_32", Route(kFamilyIpv6, V6({0x20}), 32, 1, {}), false},
        ValidityCase{"linux_inet6_family", Route(10, V6({0x20}), 128, 1, {}), false},
        ValidityCase{"no_family", Route(0, V4(1, 2, 3, 4), 32, 1, {}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunSnapshotWellFormed, JudgesHeaderCountAndEntriesInUse) {
    TunSnapshot good;
    good.Append(HalfV4(0, 1, V4(172, 19, 0, 2), 1));
    EXPECT_TRUE(good.IsWellFormed());
    EXPECT_TRUE(TunSnapshot{}.IsWellFormed()); // count 0

    TunSnapshot badMagic = good;
    badMagic.magic[3] = 'Y';
    TunSnapshot badVersion = good;
    badVersion.version = 2;
    TunSnapshot tooMany = good;
    tooMany.count = 17;
    TunSnapshot badEntry = good;
    badEntry.Append(Route(kFamilyIpv4, V4(10, 0, 0, 0), 24, 1, {}));
    for (const TunSnapshot& bad : {badMagic, badVersion, tooMany, badEntry}) {
        EXPECT_FALSE(bad.IsWellFormed());
    }

    // Slots past `count` are not judged.
    TunSnapshot junkAfterCount = good;
    junkAfterCount.entries[5] = Route(kFamilyIpv4, V4(10, 0, 0, 0), 24, 1, {});
    EXPECT_TRUE(junkAfterCount.IsWellFormed());
}

TEST(RouteMatching, LooseIsThePlaceExactAddsInterfaceAndNextHop) {
    const RouteEntry ours = HalfV4(0, 7, V4(172, 19, 0, 2), 1);
    EXPECT_TRUE(MatchesExactly(HalfV4(0, 7, V4(172, 19, 0, 2), 0), ours)); // `created` ignored
    EXPECT_TRUE(MatchesLoosely(HalfV4(0, 9, {}), ours));
    EXPECT_FALSE(MatchesExactly(HalfV4(0, 9, V4(172, 19, 0, 2)), ours));
    EXPECT_FALSE(MatchesExactly(HalfV4(0, 7, V4(172, 19, 0, 3)), ours));
    EXPECT_FALSE(MatchesExactly(HalfV4(0, 7, {}), ours));
    EXPECT_FALSE(MatchesLoosely(HalfV4(0x80, 7, V4(172, 19, 0, 2)), ours));
}

TEST(TunGuardArguments, AdapterName) {
    for (const std::string name :
         {std::string("tun0"), std::string("Zavrin-Tun_1"), std::string(32, 'a')}) {
        EXPECT_TRUE(IsValidTunAdapterName(name)) << name;
    }
    for (const std::string name :
         {std::string(), std::string(33, 'a'), std::string("a.b"), std::string("a b"),
          std::string("tun/0"), std::string("t\xc3\xbcn"), std::string("tun\0x", 5)}) {
        EXPECT_FALSE(IsValidTunAdapterName(name)) << name;
    }
}

TEST(TunGuardArguments, GatewayAndHostText) {
    for (const std::string text :
         {std::string("172.19.0.1"), std::string("proxy.example.com"), std::string("[2001:db8::1]"),
          std::string("!~"), std::string(253, 'h')}) {
        EXPECT_TRUE(IsValidTunGuardText(text)) << text;
    }
    for (const std::string text :
         {std::string(), std::string(254, 'h'), std::string("a\"b"), std::string("a\\b"),
          std::string("a b"), std::string("a\tb"), std::string("\x7f"), std::string("h\xc3\xa9"),
          std::string("a\0b", 3)}) {
        EXPECT_FALSE(IsValidTunGuardText(text)) << text;
    }
}

TEST(TunGuardArguments, DottedIpv4) {
    EXPECT_EQ(ParseIpv4Address("172.19.0.2"), (std::array<std::uint8_t, 4>{172, 19, 0, 2}));
    EXPECT_EQ(ParseIpv4Address("0.0.0.0"), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(ParseIpv4Address("255.255.255.255"),
              (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    for (const char* text :
         {"", "256.0.0.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04", "1..2.3", " 1.2.3.4",
          "1.2.3.4 ", "1234.1.1.1", "::1", "1.2.3.-4", "0x1.2.3.4", "1.2.3.4.", "localhost"}) {
        EXPECT_FALSE(ParseIpv4Address(text).has_value()) << text;
    }
}

TEST(TunGuardArguments, ConfigKeepsAliasParsesGatewayAndCarriesAddresses) {
    const std::vector<HostAddress> servers{{kFamilyIpv4, V4(198, 51, 100, 7)}};
    const TunGuardConfig config = MakeTunGuardConfig(std::string(70, 'a'), "172.19.0.2", servers);
    EXPECT_EQ(config.alias, std::string(63, 'a'));
    EXPECT_TRUE(config.hasGatewayV4);
    EXPECT_EQ(config.gatewayV4, (std::array<std::uint8_t, 4>{172, 19, 0, 2}));
    EXPECT_EQ(config.serverAddresses, servers);
    EXPECT_EQ(config.interfaceWaitMs, 15000u);

    EXPECT_FALSE(MakeTunGuardConfig("tun0", "fe80::1", servers).hasGatewayV4);
}

} // namespace
} // namespace zavrin
