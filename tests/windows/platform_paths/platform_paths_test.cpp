#include "app/core/platform_paths.h"
#include "app/services/rule_sync.h"
#include "app/services/tunnel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "tests/support/environment_guard.h"

namespace zavrin {
namespace {

using test::EnvironmentGuard;

TEST(WindowsPlatformPaths, NamesTheWindowsCoreAndPlatform) {
    EXPECT_EQ(platform::kPathSeparator, QChar(u'\\'));
    EXPECT_STREQ(platform::kCoreProgramName, "sing-box.exe");
    EXPECT_STREQ(platform::kPlatformWord, "windows");
}

// Set through the wide C runtime call, as Windows hands the variable to a program: the narrow
// one would pass a non-ASCII user name through the ANSI code page.
void setAppData(const wchar_t* value) {
    ASSERT_EQ(_wputenv_s(L"APPDATA", value), 0);
}

TEST(WindowsPlatformPaths, DataFolderFollowsAppData) {
    EnvironmentGuard guard({"APPDATA"});
    const struct {
        const char* name;
        const wchar_t* appData; // empty removes the variable
        std::optional<QString> expected;
    } cases[] = {
        {"roaming folder", LR"(C:\Users\u\AppData\Roaming)",
         QStringLiteral(R"(C:\Users\u\AppData\Roaming\Zavrin)")},
        {"trailing backslash", LR"(C:\Users\u\AppData\Roaming\)",
         QStringLiteral(R"(C:\Users\u\AppData\Roaming\Zavrin)")},
        {"non-ASCII user", LR"(C:\Users\用户\AppData\Roaming)",
         QStringLiteral(R"(C:\Users\用户\AppData\Roaming\Zavrin)")},
        {"unset", L"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setAppData(c.appData);
        EXPECT_EQ(platform::dataFolder(), c.expected);
    }
}

TEST(WindowsPlatformPaths, RulesFolderLiesInTheDataFolder) {
    EnvironmentGuard guard({"APPDATA"});
    setAppData(LR"(C:\Users\u\AppData\Roaming)");
    EXPECT_EQ(RuleSync::_platformDir(),
              QStringLiteral(R"(C:\Users\u\AppData\Roaming\Zavrin\routing)"));
    setAppData(L"");
    EXPECT_EQ(RuleSync::_platformDir(), std::nullopt);
}

TEST(WindowsPlatformPaths, InstallFolderIsTheExecutablesFolderWithBackslashes) {
    const QString folder = platform::installFolder();
    EXPECT_FALSE(folder.contains(u'/')) << folder.toStdString();
    EXPECT_EQ(QDir::fromNativeSeparators(folder), QCoreApplication::applicationDirPath());
}

TEST(WindowsPlatformPaths, InstallationPathsJoinWithBackslashes) {
    const QString install = QStringLiteral(R"(C:\Program Files\Zavrin)");
    EXPECT_EQ(builtInRuleFolder(install),
              QStringLiteral(R"(C:\Program Files\Zavrin\data\app_assets\assets\routing)"));
    // Nothing installed: the first choice is named.
    EXPECT_EQ(coreProgramPath(install), QStringLiteral(R"(C:\Program Files\Zavrin\sing-box.exe)"));
}

TEST(WindowsPlatformPaths, CoreProgramIsFoundBesideTheAppOrInCoreBin) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString install = QDir::toNativeSeparators(dir.path());
    const auto touch = [](const QString& path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    };

    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("core-bin")));
    touch(install + QStringLiteral(R"(\core-bin\sing-box.exe)"));
    EXPECT_EQ(coreProgramPath(install), install + QStringLiteral(R"(\core-bin\sing-box.exe)"));

    touch(install + QStringLiteral(R"(\sing-box.exe)"));
    EXPECT_EQ(coreProgramPath(install), install + QStringLiteral(R"(\sing-box.exe)"));
}

} // namespace
} // namespace zavrin
