#include <string>

#include <QUrl>

#include <gtest/gtest.h>

#include "app/services/api.h"
#include "tests/support/virtual_scheduler.h"

namespace zavrin {
namespace {

TEST(ZelvoApiOrigin, TextFormNamesOnlyANonDefaultPort) {
    test::VirtualScheduler scheduler;
    const struct {
        const char* origin;
        const char* text;
    } cases[] = {
        {"https://api.example.com", "https://api.example.com"},
        {"https://API.Example.com/", "https://api.example.com"},
        {"https://api.example.com:443/", "https://api.example.com"},
        {"https://api.example.com:8443", "https://api.example.com:8443"},
        {"https://127.0.0.1:9443/", "https://127.0.0.1:9443"},
        {"https://[::1]:9443/", "https://[::1]:9443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        const ZelvoApi api(QUrl(QString::fromUtf8(c.origin)), scheduler);
        EXPECT_EQ(api.originText(), c.text);
        EXPECT_FALSE(api.leaseProtocol());
        EXPECT_EQ(api.session(), std::nullopt);
    }
}

TEST(ZelvoApiOrigin, CachedMemberOfThisOriginRestoresTheLeaseProtocol) {
    test::VirtualScheduler scheduler;
    Member lease;
    lease.leaseRequired = true;
    const Member plain;
    const struct {
        const char* cachedOrigin;
        const Member& member;
        bool on;
    } cases[] = {
        {"https://api.example.com:8443", lease, true},
        {"https://api.example.com:8443", plain, false},
        {"https://api.example.com", lease, false},
        {"https://api.example.com:8443/", lease, false},
        {"https://other.example.com:8443", lease, false},
        {"", lease, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cachedOrigin);
        ZelvoApi api(QUrl(QStringLiteral("https://api.example.com:8443/")), scheduler);
        api.restoreLeaseProtocol(c.cachedOrigin, c.member);
        EXPECT_EQ(api.leaseProtocol(), c.on);
        api.restoreLeaseProtocol(c.cachedOrigin, plain);
        EXPECT_EQ(api.leaseProtocol(), c.on) << "the lease protocol never turns back off";
    }
}

} // namespace
} // namespace zavrin
