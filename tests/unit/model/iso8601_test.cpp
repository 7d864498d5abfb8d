#include "app/core/iso8601.h"

#include <gtest/gtest.h>

#include "tests/unit/model/time_zone.h"

namespace zavrin {
namespace {

using std::chrono::microseconds;
using testing::ScopedTimeZone;

std::string parsedAsUtc(std::string_view text) {
    const auto instant = parseIso8601(text);
    return instant ? formatIso8601Utc(*instant) : "none";
}

struct ParseCase {
    const char* text;
    const char* utc; // "none" when the text must be refused
};

// Local time is UTC+8 here, so every zone-less row shows the shift.
TEST(Iso8601Parse, ReadsDatesAndDateTimes) {
    ScopedTimeZone zone(testing::kUtcPlus8);
    const ParseCase cases[] = {
        {"2025-03-07T08:09:10Z", "2025-03-07T08:09:10.000Z"},
        {"2025-03-07t08:09:10z", "2025-03-07T08:09:10.000Z"},
        {"2025-03-07 08:09:10Z", "2025-03-07T08:09:10.000Z"},
        {"2025-03-07T08:09:10.5Z", "2025-03-07T08:09:10.500Z"},
        {"2025-03-07T08:09:10.123456Z", "2025-03-07T08:09:10.123456Z"},
        // Digits past the microsecond are cut, not rounded.
        {"2025-03-07T08:09:10.1234569999Z", "2025-03-07T08:09:10.123456Z"},
        {"2025-03-07T08:09:10,25Z", "2025-03-07T08:09:10.250Z"},
        {"2025-03-07T08:09:10.000001Z", "2025-03-07T08:09:10.000001Z"},
        {"2025-03-07T08:09Z", "2025-03-07T08:09:00.000Z"},
        {"2025-03-07T08Z", "2025-03-07T08:00:00.000Z"},
        {"2025-03-07T08:09:10+08:00", "2025-03-07T00:09:10.000Z"},
        {"2025-03-07T08:09:10-0530", "2025-03-07T13:39:10.000Z"},
        {"2025-03-07T08:09:10+01", "2025-03-07T07:09:10.000Z"},
        {"2025-03-07T08:09:10-00:00", "2025-03-07T08:09:10.000Z"},
        {"2025-01-01T02:00:00+03:00", "2024-12-31T23:00:00.000Z"},
        {"20250307T080910Z", "2025-03-07T08:09:10.000Z"},
        {"20250307T080910.75+0100", "2025-03-07T07:09:10.750Z"},
        {"20250307T0809Z", "2025-03-07T08:09:00.000Z"},
        {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00.000Z"},
        {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
        {"2025-03-07T24:00:00Z", "2025-03-08T00:00:00.000Z"},
        {"1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999999Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
        {"+012345-06-07T00:00:00Z", "+012345-06-07T00:00:00.000Z"},
        {"-000001-12-31T00:00:00Z", "-000001-12-31T00:00:00.000Z"},
        // Without a zone: local time.
        {"2025-03-07T08:09:10", "2025-03-07T00:09:10.000Z"},
        {"2025-03-07T08:09:10.123456", "2025-03-07T00:09:10.123456Z"},
        {"2025-03-07", "2025-03-06T16:00:00.000Z"},
        {"20250307", "2025-03-06T16:00:00.000Z"},
        {"2025-03-07T24:00", "2025-03-07T16:00:00.000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsedAsUtc(c.text), c.utc) << c.text;
    }
}

TEST(Iso8601Parse, RefusesWhatIsNoDate) {
    ScopedTimeZone zone(testing::kUtcPlus8);
    const char* cases[] = {
        "",
        "no date",
        "2025",
        "2025-03",
        "2025-3-7",
        "2025-0307",
        "202503-07",
        "25-03-07",
        "2025-13-01",
        "2025-00-10",
        "2025-03-00",
        "2025-04-31",
        "2023-02-29",
        "1900-02-29",
        "2025-03-07T",
        "2025-03-07X08:09",
        "2025-03-07T8:09",
        "2025-03-07T25:00Z",
        "2025-03-07T24:00:01Z",
        "2025-03-07T24:00:00.000001Z",
        "2025-03-07T23:60Z",
        "2025-03-07T23:59:60Z",
        "2025-03-07T08:0910Z",
        "2025-03-07T0809:10Z",
        "2025-03-07T08:09:10.Z",
        "2025-03-07T08:09.5Z",
        "2025-03-07T08:09:10Zjunk",
        "2025-03-07T08:09:10 Z",
        "2025-03-07T08:09:10+24:00",
        "2025-03-07T08:09:10+08:60",
        "2025-03-07T08:09:10+8",
        "2025-03-07T08:09:10+08:0",
        "2025-03-07T08:09:10+",
        " 2025-03-07",
        "2025-03-07 ",
        "+2025-03-07",
        "+999999-01-01T00:00:00Z",
        "-999999-01-01T00:00:00Z",
        "２０２５-03-07",
    };
    for (const char* text : cases) {
        EXPECT_EQ(parsedAsUtc(text), "none") << '"' << text << '"';
    }
    EXPECT_FALSE(parseIso8601(std::string_view("2025-03-07\0Z", 12)));
}

// Summer time is decided by the zone rules for the date itself, not by today's state.
TEST(Iso8601Parse, LocalTimeFollowsSummerTime) {
    ScopedTimeZone zone(testing::kNewYork);
    EXPECT_EQ(parsedAsUtc("2025-01-15T12:00:00"), "2025-01-15T17:00:00.000Z");
    EXPECT_EQ(parsedAsUtc("2025-07-01T12:00:00"), "2025-07-01T16:00:00.000Z");
    EXPECT_EQ(parsedAsUtc("2025-07-01"), "2025-07-01T04:00:00.000Z");
}

struct FormatCase {
    long long micros;
    const char* text;
};

TEST(Iso8601Format, WritesUtcWithMillisecondsAndMicrosecondsOnlyWhenPresent) {
    ScopedTimeZone zone(testing::kUtcPlus8); // formatting must not depend on it
    const FormatCase cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1, "1970-01-01T00:00:00.000001Z"},
        {1'000, "1970-01-01T00:00:00.001Z"},
        {1'500, "1970-01-01T00:00:00.001500Z"},
        {999'999, "1970-01-01T00:00:00.999999Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
        {-1'000, "1969-12-31T23:59:59.999Z"},
        {1'741'334'950'123'000, "2025-03-07T08:09:10.123Z"},
        {1'741'334'950'123'456, "2025-03-07T08:09:10.123456Z"},
        {4'070'908'800'000'000, "2099-01-01T00:00:00.000Z"},
        {253'402'300'799'999'999, "9999-12-31T23:59:59.999999Z"},
        {253'402'300'800'000'000, "+010000-01-01T00:00:00.000Z"},
        {-62'167'219'200'000'000, "0000-01-01T00:00:00.000Z"},
        {-62'167'219'200'000'001, "-000001-12-31T23:59:59.999999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatIso8601Utc(Instant(microseconds(c.micros))), c.text) << c.micros;
    }
}

TEST(Iso8601Format, ExtremeInstantsDoNotBreakTheFormatter) {
    const std::string low = formatIso8601Utc(Instant::min());
    const std::string high = formatIso8601Utc(Instant::max());
    EXPECT_EQ(low.front(), '-');
    EXPECT_EQ(high.front(), '+');
    EXPECT_EQ(high.back(), 'Z');
}

TEST(Iso8601, FormattedInstantsReadBackUnchanged) {
    ScopedTimeZone zone(testing::kUtcMinus5);
    const long long cases[] = {0,
                               1,
                               -1,
                               1'741'334'950'123'456,
                               1'741'334'950'123'000,
                               4'070'908'800'000'001,
                               -62'167'219'200'000'001,
                               253'402'300'800'000'000,
                               -999'999'999'999'999'999};
    for (long long micros : cases) {
        const Instant instant{microseconds(micros)};
        EXPECT_EQ(parseIso8601(formatIso8601Utc(instant)), instant) << micros;
    }
}

struct LocalDateCase {
    const char* zone;
    const char* utc;
    LocalDate date;
};

TEST(Iso8601LocalDate, UsesTheLocalCalendar) {
    const LocalDateCase cases[] = {
        {testing::kUtcPlus8, "2098-12-31T16:00:00Z", {2099, 1, 1}},
        {testing::kUtcPlus8, "2098-12-31T15:59:59.999999Z", {2098, 12, 31}},
        {testing::kUtcMinus5, "2025-03-07T01:00:00Z", {2025, 3, 6}},
        {testing::kUtcMinus5, "2025-03-07T05:00:00Z", {2025, 3, 7}},
        {testing::kUtcMinus5, "1969-12-31T23:59:59.5Z", {1969, 12, 31}},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.zone);
        const auto instant = parseIso8601(c.utc);
        ASSERT_TRUE(instant) << c.utc;
        EXPECT_EQ(localDate(*instant), c.date) << c.zone << ' ' << c.utc;
    }
}

} // namespace
} // namespace zavrin
