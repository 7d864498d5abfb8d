// The download hand-over: what reaches the host, and what never does.
#include <optional>
#include <string>

#include <QUrl>

#include <gtest/gtest.h>

#include "app/core/failures.h"
#include "app/services/desktop_host.h"
#include "app/services/update_download.h"
#include "tests/support/fake_host.h"
#include "tests/support/run_task.h"
#include "tests/support/virtual_scheduler.h"

namespace zavrin {
namespace {

using engine::MethodReply;
using engine::Value;

class UpdateDownload : public ::testing::Test {
protected:
    // "ok", or the failure as the caller sees it.
    std::string outcomeOf(const QUrl& address) {
        try {
            test::runTask(openUpdateDownload(host, address));
            return "ok";
        } catch (const FormatError& error) {
            return std::string("FormatError(") + error.what() + ")";
        } catch (const ChannelFailure& failure) {
            return "ChannelFailure(" + failure.code + "," + failure.message + ")";
        }
    }

    test::FakeHost fake;
    test::VirtualScheduler scheduler;
    DesktopHost host{&fake.messenger, scheduler, {[] { return std::nullopt; }, nullptr}};
};

TEST_F(UpdateDownload, UnusableAddressesNeverReachTheHost) {
    fake.reply("openUpdateDownload", MethodReply::success());
    for (const QString text :
         {QStringLiteral("http://dl.zavrin.test/zavrin.deb"),
          QStringLiteral("https://user@dl.zavrin.test/zavrin.deb"),
          QStringLiteral("https://user:secret@dl.zavrin.test/zavrin.deb"),
          QStringLiteral("https://@dl.zavrin.test/zavrin.deb"),
          QStringLiteral("https:///zavrin.deb"), QStringLiteral("ftp://dl.zavrin.test/zavrin.deb"),
          QStringLiteral("")}) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(outcomeOf(QUrl(text)), "FormatError(更新下载地址无效)");
    }
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(UpdateDownload, SendsTheEncodedAddressAsTheOneStringArgument) {
    fake.reply("openUpdateDownload", MethodReply::success());
    struct Case {
        QString address;
        std::string sent;
    };
    const Case cases[] = {
        {QStringLiteral("https://dl.zavrin.test/zavrin_1.4.3_amd64.deb"),
         "https://dl.zavrin.test/zavrin_1.4.3_amd64.deb"},
        {QStringLiteral("HTTPS://DL.Zavrin.test:8443/A.DEB"), "https://dl.zavrin.test:8443/A.DEB"},
        {QStringLiteral("https://dl.zavrin.test/更新.deb"),
         "https://dl.zavrin.test/%E6%9B%B4%E6%96%B0.deb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        fake.clear();
        EXPECT_EQ(outcomeOf(QUrl(c.address)), "ok");
        const auto calls = fake.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "openUpdateDownload");
        EXPECT_EQ(calls[0].argument, Value(c.sent));
    }
}

TEST_F(UpdateDownload, TheHostsRefusalsComeBackAsTheyWereSent) {
    const QUrl address(QStringLiteral("https://dl.zavrin.test/zavrin.deb"));
    fake.reply("openUpdateDownload", MethodReply::error("download", "无法打开系统浏览器"));
    EXPECT_EQ(outcomeOf(address), "ChannelFailure(download,无法打开系统浏览器)");
    fake.reply("openUpdateDownload", MethodReply::error("download", "更新下载地址无效"));
    EXPECT_EQ(outcomeOf(address), "ChannelFailure(download,更新下载地址无效)");
}

} // namespace
} // namespace zavrin
