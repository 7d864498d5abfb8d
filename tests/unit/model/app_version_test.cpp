#include "app/core/app_version.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace zavrin {
namespace {

// Answers with a fixed result, or throws when there is none to give.
class FakeVersionQuery : public VersionInfoQuery {
public:
    enum class Mode { answer, none, fail };
    FakeVersionQuery(Mode mode, VersionInfo info = {}) : _mode(mode), _info(std::move(info)) {}

    std::optional<VersionInfo> query() override {
        switch (_mode) {
        case Mode::answer:
            return _info;
        case Mode::none:
            return std::nullopt;
        case Mode::fail:
            break;
        }
        throw std::runtime_error("version resource unreadable");
    }

private:
    Mode _mode;
    VersionInfo _info;
};

class AppVersionTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        appVersion.clear();
        appBuildNumber.clear();
    }
};

struct LoadCase {
    const char* name;
    VersionInfo before;
    FakeVersionQuery::Mode mode;
    VersionInfo answer;
    VersionInfo after;
};

TEST_F(AppVersionTest, TakesBothValuesOnlyFromAQueryWithAVersion) {
    using Mode = FakeVersionQuery::Mode;
    const LoadCase cases[] = {
        {"version and build", {}, Mode::answer, {"1.4.2", "12"}, {"1.4.2", "12"}},
        {"version alone", {}, Mode::answer, {"1.4.2", ""}, {"1.4.2", ""}},
        {"empty version with build", {}, Mode::answer, {"", "12"}, {"", ""}},
        {"empty version keeps old", {"1.0.0", "5"}, Mode::answer, {"", "12"}, {"1.0.0", "5"}},
        {"no answer", {"1.0.0", "5"}, Mode::none, {}, {"1.0.0", "5"}},
        {"query throws", {}, Mode::fail, {}, {"", ""}},
        {"query throws keeps old", {"1.0.0", "5"}, Mode::fail, {}, {"1.0.0", "5"}},
    };
    for (const auto& c : cases) {
        appVersion = c.before.version;
        appBuildNumber = c.before.buildNumber;
        FakeVersionQuery query(c.mode, c.answer);
        applyAppVersion(query);
        EXPECT_EQ(appVersion, c.after.version) << c.name;
        EXPECT_EQ(appBuildNumber, c.after.buildNumber) << c.name;
    }
}

TEST_F(AppVersionTest, LoadNeverFails) {
    FakeVersionQuery failing(FakeVersionQuery::Mode::fail);
    auto task = loadAppVersion(failing);
    EXPECT_TRUE(task.isReady());
    EXPECT_EQ(appVersion, "");
}

TEST_F(AppVersionTest, BuildQueryReportsTheCompiledInVersion) {
    BuildVersionInfoQuery query;
    auto task = loadAppVersion(query);
    EXPECT_TRUE(task.isReady());
    EXPECT_EQ(appVersion, "1.0.69");
    EXPECT_EQ(appBuildNumber, "70");
}

TEST_F(AppVersionTest, UserAgentCarriesTheVersionOnceKnown) {
    EXPECT_EQ(zavrinUserAgent("windows; rules"), "Zavrin (windows; rules)");
    EXPECT_EQ(zavrinUserAgent(""), "Zavrin ()");

    FakeVersionQuery query(FakeVersionQuery::Mode::answer, {"1.4.2", "12"});
    applyAppVersion(query);
    EXPECT_EQ(zavrinUserAgent("windows; rules"), "Zavrin/1.4.2 (windows; rules)");
    EXPECT_EQ(zavrinUserAgent("linux; updates"), "Zavrin/1.4.2 (linux; updates)");
}

} // namespace
} // namespace zavrin
