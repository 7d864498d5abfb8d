// The installed version, the version order and the Retry-After reading of the update check.
#include <chrono>
#include <optional>
#include <string>

#include <QByteArray>

#include <gtest/gtest.h>

#include "app/services/client_update.h"

namespace zavrin {
namespace {

using namespace std::chrono_literals;
using Service = ClientUpdateService;

std::string describe(const std::optional<InstalledVersion>& installed) {
    return installed ? installed->version + " / " + std::to_string(installed->build) : "none";
}

TEST(InstalledVersion, ComesFromTheBuildNumberOrTheVersionsLastPart) {
    struct Case {
        const char* version;
        const char* build;
        const char* expected;
    };
    const Case cases[] = {
        {"1.4.2", "37", "1.4.2 / 37"},
        {"1.4.2+37", "", "1.4.2 / 37"},
        {"1.4.2.37", "", "1.4.2 / 37"},
        {"1.0.69", "70", "1.0.69 / 70"},
        {"1.4.2", "2147483647", "1.4.2 / 2147483647"},
        // A build number given beside the version is used as it is: no split.
        {"1.4.2+37", "38", "none"},
        // Without a build number the last part is taken, leaving a version of two parts.
        {"1.4.2", "", "none"},
        {"1.4", "", "none"},
        {"", "", "none"},
        {"", "37", "none"},
        {"+37", "", "none"}, // a separator at the start splits nothing
        {"1.4.2+", "", "none"},
        {"1.4.2+037", "", "none"},
        {"1.4.2", "0", "none"},
        {"1.4.2", "2147483648", "none"},
        {"1.4.2", "99999999999", "none"},
        {"1.4.2", "3a", "none"},
        {"1.4.2", " 37", "none"},
        {"01.4.2", "37", "none"},
        {"1.4.2-beta", "37", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " build " + c.build);
        EXPECT_EQ(describe(Service::_installedVersion(c.version, c.build)), c.expected);
    }
}

TEST(VersionRules, ValidVersionsAreThreePlainNumbersOfAtMost32Characters) {
    const std::string longest = "1.2." + std::string(28, '9'); // 32 characters
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"0.0.0", true},
        {"1.2.3", true},
        {"10.200.3000", true},
        {longest, true},
        {longest + "9", false},
        {"01.2.3", false},
        {"1.02.3", false},
        {"1.2", false},
        {"1.2.3.4", false},
        {"1.2.3\n", false},
        {" 1.2.3", false},
        {"1.2.-3", false},
        {"1..3", false},
        {"\xEF\xBC\x91.2.3", false}, // a full-width digit one
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Service::_validVersion(c.text), c.valid);
    }
}

TEST(VersionRules, CompareTakesEachPartsNumericValueWithoutASizeLimit) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"1.4.2", "1.4.2", 0},
        {"1.10.0", "1.4.2", 1},
        {"1.4.1", "1.4.2", -1},
        {"1.4.3", "1.4.2", 1},
        {"2.0.0", "1.99.99", 1},
        {"0.0.10", "0.0.9", 1},
        {"1.0.99999999999999999999999", "1.0.99999999999999999999998", 1},
        {"1.0.100000000000000000000000", "1.0.99999999999999999999999", 1},
    };
    auto sign = [](int value) { return (value > 0) - (value < 0); };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(sign(Service::_compareVersions(c.a, c.b)), c.sign);
        EXPECT_EQ(sign(Service::_compareVersions(c.b, c.a)), -c.sign);
    }
}

TEST(RetryAfter, SecondsOrAnHttpDateUpToSevenDays) {
    // Friday, 7 March 2025, 12:00:00 UTC.
    const WallTime now = std::chrono::sys_days(std::chrono::year(2025) / 3 / 7) + 12h;
    struct Case {
        std::optional<QByteArray> header;
        std::optional<std::chrono::seconds> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"120", 120s},
        {" 120\t", 120s},
        {"+30", 30s},
        {"0", 0s},
        {"-0", 0s},
        {"604800", 604800s},
        {"604801", 604800s},
        {"99999999999999999999999999", 604800s},
        {"-5", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
        {"12a", std::nullopt},
        {"1.5", std::nullopt},
        {"1 2", std::nullopt},
        // One hour ahead in each of the three date forms.
        {"Fri, 07 Mar 2025 13:00:00 GMT", 3600s},
        {"Friday, 07-Mar-25 13:00:00 GMT", 3600s},
        {"Fri Mar  7 13:00:00 2025", 3600s},
        {"Fri Mar 07 13:00:00 2025", 3600s},
        // Dates that have passed.
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0s},
        {"Sun Nov  6 08:49:37 1994", 0s},
        {"Fri, 07 Mar 2025 11:59:59 GMT", 0s},
        // Far ahead: at most seven days. A two-digit year up to 50 years ahead lies ahead.
        {"Mon, 07 Mar 2035 12:00:00 GMT", 604800s},
        {"Saturday, 07-Mar-26 12:00:00 GMT", 604800s},
        {"Fri, 14 Mar 2025 12:00:00 GMT", 604800s},
        {"Fri, 14 Mar 2025 11:59:59 GMT", 604799s},
        // Not dates.
        {"Fri, 30 Feb 2025 13:00:00 GMT", std::nullopt},
        {"Fri, 07 Mar 2025 13:00:00 UTC", std::nullopt},
        {"Fri, 7 Mar 2025 13:00:00 GMT", std::nullopt},
        {"fri, 07 mar 2025 13:00:00 GMT", std::nullopt},
        {"Fri, 07 Mar 2025 24:00:00 GMT", std::nullopt},
        {"Fri, 07 Mar 2025 13:00:00 GMT extra", std::nullopt},
        {"2025-03-07T13:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header ? c.header->toStdString() : "<no header>");
        EXPECT_EQ(Service::_retryAfter(c.header, now), c.expected);
    }
}

TEST(RetryAfter, ADateCountsWholeSecondsFromNow) {
    const WallTime now = std::chrono::sys_days(std::chrono::year(2025) / 3 / 7) + 12h + 250ms;
    EXPECT_EQ(Service::_retryAfter(QByteArray("Fri, 07 Mar 2025 12:01:00 GMT"), now), 59s);
}

} // namespace
} // namespace zavrin
