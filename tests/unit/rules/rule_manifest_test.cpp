/*
 * Pins down two JSON formats: the rules manifest, read from text, and the saved rules state, read
 * from a parsed value and written back as text. Manifest cases begin with one valid document,
 * change it as JSON, dump it and parse the result, so a single edit decides the outcome. The
 * formats differ in strictness: a bad manifest is refused whole with an exception, while a bad
 * member of the state falls back to its default and leaves the other members standing. The state
 * tests also fix the exact written text, the round trip and partial copying.
 */
#include <string>

#include <gtest/gtest.h>

#include "app/core/failures.h"
#include "app/core/iso8601.h"
#include "app/core/rule_manifest.h"

using zavrin::FormatError;
using zavrin::Instant;
using zavrin::RuleHashes;
using zavrin::RuleManifest;
using zavrin::RuleState;
using Json = nlohmann::ordered_json;

namespace {

// Both digests have the accepted form of 64 lower-case hexadecimal digits. They differ from one
// another so that a parser mixing up the two entries fails the comparisons.
const std::string kShaA(64, 'a');
const std::string kShaB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a fresh document on each call, so an edit in one case cannot reach another. The sizes sit
// on the two accepted limits, 16 and 16777216, and the geoip url differs from its key, which shows
// that the url is read from the entry and not taken from the file name.
Json validManifest() {
    return Json::parse(R"({
        "schema": 1,
        "version": 7,
        "files": {
            "geosite-cn.srs": {"url": "geosite-cn.srs", "sha256": ")" +
                       kShaA + R"(", "size": 16},
            "geoip-cn.srs": {"url": "geoip_v2-cn.srs", "sha256": ")" +
                       kShaB + R"(", "size": 16777216}
        }
    })");
}

TEST(RuleManifest, ParsesTheVersionAndBothEntries) {
    const RuleManifest manifest = RuleManifest::parse(validManifest().dump());
    EXPECT_EQ(manifest.version, 7);
    ASSERT_EQ(manifest.files.size(), 2u);
    EXPECT_EQ(manifest.files.at("geosite-cn.srs"),
              (zavrin::RuleFileEntry{"geosite-cn.srs", kShaA, 16}));
    EXPECT_EQ(manifest.files.at("geoip-cn.srs"),
              (zavrin::RuleFileEntry{"geoip_v2-cn.srs", kShaB, 16777216}));
}

// One change to the valid manifest and whether the result must still parse. The edit works on the
// JSON value in place, before it is dumped to text.
struct ManifestCase {
    const char* name;
    std::function<void(Json&)> edit;
    bool valid;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure;
// without it the output would be the raw bytes of the struct.
void PrintTo(const ManifestCase& c, std::ostream* os) {
    *os << c.name;
}

class RuleManifestValidation : public testing::TestWithParam<ManifestCase> {};

// Goes through the text form, so the numbers are typed again by the JSON reader: 3.0 is dumped as
// "3.0" and comes back as a floating-point value, not as an integer.
TEST_P(RuleManifestValidation, AcceptsOrFailsWithManifest) {
    Json json = validManifest();
    GetParam().edit(json);
    if (GetParam().valid) {
        EXPECT_NO_THROW(RuleManifest::parse(json.dump()));
    } else {
        try {
            RuleManifest::parse(json.dump());
            // Reached when parse returns normally. FAIL() records the failure and leaves the test
            // body, so the handler below does not run for it.
            FAIL() << "parsed";
        } catch (const FormatError& error) {
            // The type alone is not enough: a rejected manifest carries the fixed text "manifest",
            // whichever member was wrong.
            EXPECT_STREQ(error.what(), "manifest");
        }
    }
}

// Returns a reference into the given document, so assignments through it change that document. It
// must not be used once "files" has been replaced by something other than an object, since the
// string index would then throw inside the test.
Json& site(Json& j) {
    return j["files"]["geosite-cn.srs"];
}

// Limits are tested in pairs: url lengths 128 and 129, sizes 16 and 16777216 against 15 and
// 16777217, digests of 63 and 65 digits. Number kinds matter too. The schema is accepted as 1.0,
// but version 3.0 and size 16.0 are refused although their values are whole. A version of
// 9223372036854775807 passes, while 18446744073709551615 fits only an unsigned 64-bit integer and
// fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleManifestValidation,
    testing::Values(
        ManifestCase{"schema 2", [](Json& j) { j["schema"] = 2; }, false},
        ManifestCase{"schema missing", [](Json& j) { j.erase("schema"); }, false},
        ManifestCase{"schema as string", [](Json& j) { j["schema"] = "1"; }, false},
        ManifestCase{"schema 1.0", [](Json& j) { j["schema"] = 1.0; }, true},
        ManifestCase{"version 0", [](Json& j) { j["version"] = 0; }, false},
        ManifestCase{"version negative", [](Json& j) { j["version"] = -3; }, false},
        ManifestCase{"version 3.5", [](Json& j) { j["version"] = 3.5; }, false},
        ManifestCase{"version 3.0", [](Json& j) { j["version"] = 3.0; }, false},
        ManifestCase{"version as string", [](Json& j) { j["version"] = "7"; }, false},
        ManifestCase{"version above int64", [](Json& j) { j["version"] = 18446744073709551615ull; },
                     false},
        ManifestCase{"version int64 max", [](Json& j) { j["version"] = 9223372036854775807ll; },
                     true},
        ManifestCase{"files not an object", [](Json& j) { j["files"] = Json::array(); }, false},
        ManifestCase{"geoip missing", [](Json& j) { j["files"].erase("geoip-cn.srs"); }, false},
        ManifestCase{"extra file ignored",
                     [](Json& j) {
                         // The nested braces become an object with one member. Its url contains
                         // slashes and it has no digest or size, so it would be refused as one of
                         // the two known entries; the manifest passes because other file names are
                         // not checked.
                         j["files"]["other.srs"] = {{"url", "/etc/passwd"}};
                     },
                     true},
        ManifestCase{"extra members ignored",
                     [](Json& j) {
                         // Unknown members are tolerated at the top level and inside an entry,
                         // which lets a manifest gain members without readers refusing it.
                         j["x"] = 1;
                         site(j)["y"] = "z";
                     },
                     true},
        ManifestCase{"entry not an object", [](Json& j) { site(j) = "geosite-cn.srs"; }, false},
        ManifestCase{"url 128 characters", [](Json& j) { site(j)["url"] = std::string(128, 'a'); },
                     true},
        ManifestCase{"url 129 characters", [](Json& j) { site(j)["url"] = std::string(129, 'a'); },
                     false},
        ManifestCase{"url all allowed characters", [](Json& j) { site(j)["url"] = "AZaz09._-"; },
                     true},
        ManifestCase{"url empty", [](Json& j) { site(j)["url"] = ""; }, false},
        ManifestCase{"url with slash", [](Json& j) { site(j)["url"] = "a/b.srs"; }, false},
        ManifestCase{"url with colon", [](Json& j) { site(j)["url"] = "https:x"; }, false},
        ManifestCase{"url with blank", [](Json& j) { site(j)["url"] = "a b"; }, false},
        ManifestCase{"url with percent", [](Json& j) { site(j)["url"] = "a%2f"; }, false},
        ManifestCase{"url with trailing newline", [](Json& j) { site(j)["url"] = "a\n"; }, false},
        ManifestCase{"url not a string", [](Json& j) { site(j)["url"] = 5; }, false},
        ManifestCase{"sha256 upper case",
                     [](Json& j) { site(j)["sha256"] = "A" + std::string(63, 'a'); }, false},
        ManifestCase{"sha256 63 digits", [](Json& j) { site(j)["sha256"] = std::string(63, 'a'); },
                     false},
        ManifestCase{"sha256 65 digits", [](Json& j) { site(j)["sha256"] = std::string(65, 'a'); },
                     false},
        ManifestCase{"sha256 missing", [](Json& j) { site(j).erase("sha256"); }, false},
        ManifestCase{"size 15", [](Json& j) { site(j)["size"] = 15; }, false},
        ManifestCase{"size 16", [](Json& j) { site(j)["size"] = 16; }, true},
        ManifestCase{"size 16 MiB", [](Json& j) { site(j)["size"] = 16777216; }, true},
        ManifestCase{"size 16 MiB + 1", [](Json& j) { site(j)["size"] = 16777217; }, false},
        ManifestCase{"size 16.0", [](Json& j) { site(j)["size"] = 16.0; }, false},
        ManifestCase{"size as string", [](Json& j) { site(j)["size"] = "16"; }, false},
        ManifestCase{"two entries with one url",
                     [](Json& j) { j["files"]["geoip-cn.srs"]["url"] = "geosite-cn.srs"; }, true}));

// Separates two kinds of failure that callers have to catch separately: valid JSON that is not an
// object gives FormatError, while text the JSON reader cannot accept gives its parse_error.
TEST(RuleManifest, NonObjectsAndBrokenJsonFail) {
    EXPECT_THROW(RuleManifest::parse("[1]"), FormatError);
    EXPECT_THROW(RuleManifest::parse("null"), FormatError);
    // Broken JSON and bytes that are not UTF-8 fail with the reader's own error, not "manifest".
    EXPECT_THROW(RuleManifest::parse("{\"schema\":1,"), Json::parse_error);
    // The byte 0xff never occurs in UTF-8, so the reader stops inside the string although the
    // braces and quotes are complete.
    EXPECT_THROW(RuleManifest::parse("{\"schema\":1,\"x\":\"\xff\"}"), Json::parse_error);
    EXPECT_THROW(RuleManifest::parse(""), Json::parse_error);
}

// The brackets balance, so this is well-formed JSON whose schema is an array, and the expected
// error is FormatError. Code that recursed once per level could exhaust the stack at 60000 levels
// and end the process before any exception.
TEST(RuleManifest, DeeplyNestedInputFailsWithoutCrashing) {
    const std::string deep =
        "{\"schema\":" + std::string(60000, '[') + std::string(60000, ']') + "}";
    EXPECT_THROW(RuleManifest::parse(deep), FormatError);
}

// ---- state

Instant at(const char* text) {
    // Dereferences the parse result without checking it, so the text must be a valid date-time;
    // use it with literals known to parse.
    return *zavrin::parseIso8601(text);
}

TEST(RuleState, ReadsEveryMember) {
    // Mixes in an unknown hash name with a value that is no digest, an unknown member, and an
    // attempt time with an offset: 10:09:10+02:00 is the same instant as 08:09:10Z.
    const auto json = Json::parse(R"({"version":9,"hashes":{"geosite-cn.srs":")" + kShaA +
                                  R"(","geoip-cn.srs":")" + kShaB + R"(","x.srs":"zz"},
        "lastSuccessAt":"2025-03-07T08:09:10.123Z","lastAttemptAt":"2025-03-07T10:09:10+02:00",
        "pendingRetry":true,"other":1})");
    const RuleState state = RuleState::fromJson(json);
    EXPECT_EQ(state.version, 9);
    // The "zz" under "x.srs" neither appears here nor spoils the two known digests.
    EXPECT_EQ(state.hashes, (RuleHashes{{"geosite-cn.srs", kShaA}, {"geoip-cn.srs", kShaB}}));
    EXPECT_EQ(state.lastSuccessAt, at("2025-03-07T08:09:10.123Z"));
    EXPECT_EQ(state.lastAttemptAt, at("2025-03-07T08:09:10Z"));
    EXPECT_TRUE(state.pendingRetry);
}

// The JSON may contain $A and $B, which stand for the two digests and are replaced before parsing.
// This keeps the table readable, as a literal cannot include the string constants.
struct StateCase {
    const char* name;
    const char* json;
    RuleState expected;
};

void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

class RuleStateFallbacks : public testing::TestWithParam<StateCase> {};

// Compares the whole state, so a member that should have kept its default is checked along with
// the one under test.
TEST_P(RuleStateFallbacks, EachBadMemberFallsBackOnItsOwn) {
    std::string text = GetParam().json;
    for (auto [from, to] : {std::pair{"$A", kShaA}, {"$B", kShaB}}) {
        // Searches again from the start after each replacement. The loop ends because the digests
        // contain no dollar sign, and the 2 is the length of a marker.
        for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from)) {
            text.replace(pos, 2, to);
        }
    }
    EXPECT_EQ(RuleState::fromJson(Json::parse(text)), GetParam().expected);
}

// The pair of digests that loading yields when both are valid; shared by the cases below and the
// writing tests.
const RuleHashes kBoth{{"geosite-cn.srs", kShaA}, {"geoip-cn.srs", kShaB}};

// The hashes stand or fall together: with a good geosite digest and "xyz" for geoip, the result
// has no hashes at all, yet version 4 is kept. There is no lower limit on the version here, so -2
// survives, unlike in a manifest. The flag must be a real boolean; 1 and "true" both leave it
// false.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleStateFallbacks,
    testing::Values(
        StateCase{"empty object", "{}", RuleState{}},
        StateCase{"version as string", R"({"version":"3","pendingRetry":true})",
                  RuleState{.pendingRetry = true}},
        StateCase{"version as fraction", R"({"version":3.5})", RuleState{}},
        StateCase{"negative version kept", R"({"version":-2})", RuleState{.version = -2}},
        StateCase{"hashes with one malformed digest",
                  R"({"version":4,"hashes":{"geosite-cn.srs":"$A","geoip-cn.srs":"xyz"}})",
                  RuleState{.version = 4}},
        StateCase{
            "hashes with one upper-case digest",
            R"({"hashes":{"geosite-cn.srs":"$A","geoip-cn.srs":"ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789"}})",
            RuleState{}},
        StateCase{"hashes missing one name", R"({"hashes":{"geosite-cn.srs":"$A"}})", RuleState{}},
        StateCase{"hashes not an object", R"({"hashes":["$A","$B"]})", RuleState{}},
        StateCase{"extra hash dropped",
                  R"({"hashes":{"geosite-cn.srs":"$A","geoip-cn.srs":"$B","x":"$A"}})",
                  RuleState{.hashes = kBoth}},
        StateCase{
            "attempt time that is no date-time",
            R"({"version":2,"lastAttemptAt":"yesterday","lastSuccessAt":"2025-01-02T03:04:05Z"})",
            RuleState{.version = 2, .lastSuccessAt = at("2025-01-02T03:04:05Z")}},
        StateCase{"time as number", R"({"lastSuccessAt":1700000000})", RuleState{}},
        StateCase{"pendingRetry as string", R"({"pendingRetry":"true"})", RuleState{}},
        StateCase{"pendingRetry as 1", R"({"pendingRetry":1})", RuleState{}}));

// Hashes and times that are not set are left out of the text instead of being written as null or
// empty, while the version and the flag are written even at their defaults.
TEST(RuleState, EmptyStateWritesOnlyVersionAndFlag) {
    EXPECT_EQ(RuleState{}.toText(), R"({"version":0,"pendingRetry":false})");
    EXPECT_EQ((RuleState{.version = 3, .pendingRetry = true}.toText()),
              R"({"version":3,"pendingRetry":true})");
}

TEST(RuleState, FullStateIsCompactInMemberOrderWithUtcTimes) {
    // Hashes are written geosite first whatever the map's order.
    const RuleState state{.version = 12,
                          .hashes = kBoth,
                          .lastSuccessAt = at("2025-03-07T10:09:10.5+02:00"),
                          .lastAttemptAt = at("2025-03-07T08:09:10.000250Z"),
                          .pendingRetry = true};
    // Fractions are written with three digits when milliseconds suffice and with six otherwise: .5
    // becomes .500, and .000250 stays as it is. The time given as 10:09:10.5+02:00 comes out as
    // 08:09:10.500Z.
    EXPECT_EQ(state.toText(),
              R"({"version":12,"hashes":{"geosite-cn.srs":")" + kShaA + R"(","geoip-cn.srs":")" +
                  kShaB +
                  R"("},"lastSuccessAt":"2025-03-07T08:09:10.500Z",)"
                  R"("lastAttemptAt":"2025-03-07T08:09:10.000250Z","pendingRetry":true})");
}

// The success time ends in .999999 so that a loss of microseconds, or rounding into the next year,
// would break equality.
TEST(RuleState, RoundTripsThroughItsText) {
    const RuleState state{.version = 5,
                          .hashes = kBoth,
                          .lastSuccessAt = at("2024-12-31T23:59:59.999999Z"),
                          .lastAttemptAt = at("2025-01-01T00:00:00Z"),
                          .pendingRetry = false};
    EXPECT_EQ(RuleState::fromJson(Json::parse(state.toText())), state);
}

// A member left out of the argument keeps its old value, which differs from passing an empty one:
// the second call passes empty hashes and does clear them, while the omitted success time stays.
TEST(RuleState, CopyWithReplacesGivenMembersAndKeepsTheRest) {
    const RuleState base{.version = 5,
                         .hashes = kBoth,
                         .lastSuccessAt = at("2025-01-01T00:00:00Z"),
                         .lastAttemptAt = at("2025-01-02T00:00:00Z"),
                         .pendingRetry = true};
    EXPECT_EQ(
        base.copyWith({.pendingRetry = false}),
        (RuleState{base.version, base.hashes, base.lastSuccessAt, base.lastAttemptAt, false}));
    const RuleState changed = base.copyWith({.pendingRetry = true,
                                             .version = 6,
                                             .hashes = RuleHashes{},
                                             .lastAttemptAt = at("2025-02-01T00:00:00Z")});
    EXPECT_EQ(changed, (RuleState{6, {}, base.lastSuccessAt, at("2025-02-01T00:00:00Z"), true}));
}

} // namespace
