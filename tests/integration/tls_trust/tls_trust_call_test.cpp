/*
 * Checks that a TLS connection succeeds only when the build CA is trusted and the certificate
 * names the host being called. One table of cases runs through two clients: the service API and
 * the probe sent through a core process. Each case starts its own canned server with the chosen
 * identity, then compares success or a TLS failure with the expected outcome. On a failure the
 * server must also have recorded no request.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QSslConfiguration>

#include <gtest/gtest.h>

#include "app/core/failures.h"
#include "app/core/leaf_process.h"
#include "app/core/tls_trust.h"
#include "app/services/api.h"
#include "app/services/tunnel.h"
#include "tests/integration/leaf_process/core_fixture.h"
#include "tests/support/canned_tls_server.h"
#include "tests/support/certs.h"
#include "tests/support/run_task.h"
#include "tests/support/virtual_scheduler.h"

namespace zavrin {
namespace {

using namespace test;
using Identity = CannedTlsServer::Identity;

// Both clients take this as an optional setting, and std::nullopt selects the platform trust case.
// An empty result here would give the first case the same setting as the second and break its
// expectation.
std::optional<QSslConfiguration> buildCaTrust() {
    return tlsTrustingAlso(testCertPath(QStringLiteral("ca.pem")));
}

// What each call meets: the development service's own certificate (127.0.0.1, signed by the
// build CA) or one the same CA signed for another host name.
const struct TrustCase {
    const char* name;
    bool trustBuildCa;
    Identity server;
    // True for the first row alone. The other two each change one input from it, the trust or the
    // server's identity, so a failure can be pinned to that input.
    bool passes;
} kCases[] = {
    {"build CA, its certificate for 127.0.0.1", true, Identity::Localhost, true},
    {"platform trust only", false, Identity::Localhost, false},
    {"build CA, a certificate for another host", true, Identity::OtherHost, false},
};

TEST(TlsTrustCall, TheServiceClientPassesOnlyWithTheBuildCaAndTheRightHost) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        CannedTlsServer server(c.server);
        ASSERT_TRUE(server.start());
        server.setFallback(
            CannedScript::respond("HTTP/1.1 200 OK\r\nContent-Type: "
                                  "application/json\r\nContent-Length: 2\r\n\r\n{}"));
        VirtualScheduler scheduler;
        ZelvoApi api(server.url(), scheduler,
                     ZelvoApiOptions{c.trustBuildCa ? buildCaTrust() : std::nullopt});
        try {
            EXPECT_EQ(runTask(api._request("/me")), "{}");
            // Reached only when nothing was thrown, so a certificate accepted by mistake fails
            // here.
            EXPECT_TRUE(c.passes) << "the exchange went through";
        } catch (const ApiFailure& failure) {
            EXPECT_FALSE(c.passes) << failure.kind << ": " << failure.message;
            EXPECT_EQ(failure.kind, "tls");
            // An empty list shows the client gave up during the handshake, before any HTTP request
            // reached the server.
            EXPECT_TRUE(server.requests().isEmpty());
        }
    }
}

// Does nothing; it fills the callback that LeafProcess::create asks for.
QCoro::Task<void> noop() {
    co_return;
}

TEST(TlsTrustCall, TheProbeThroughTheCorePassesOnlyWithTheBuildCaAndTheRightHost) {
    InstallFolder install;
    install.withCore();
    SwitchableScheduler clock;
    // One process serves all three cases, so each probe's outcome has to follow from its own
    // settings.tls and not from the trust an earlier probe used.
    auto process = LeafProcess::create(
        coreProgramPath(install.path()), [](std::int64_t) { return noop(); }, clock);
    drive(
        process->start(testRoute(), std::nullopt, std::nullopt, RoutingMode::global, std::nullopt),
        clock.virtualTime());

    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        CannedTlsServer server(c.server);
        ASSERT_TRUE(server.start());
        server.setFallback(CannedScript::respond("HTTP/1.1 204 No Content\r\n\r\n"));
        ProbeSettings settings;
        settings.url = server.url(QStringLiteral("/generate_204"));
        settings.tls = c.trustBuildCa ? buildCaTrust() : std::nullopt;
        try {
            drive(process->probe(settings), clock.virtualTime());
            EXPECT_TRUE(c.passes) << "the probe went through";
            // An assertion rather than an expectation, because the next line indexes the first
            // request.
            ASSERT_EQ(server.requests().size(), 1);
            EXPECT_EQ(server.requests()[0].target, "/generate_204");
        } catch (const ProbeError& error) {
            EXPECT_FALSE(c.passes) << error.what();
            EXPECT_EQ(error.error().kind, HttpErrorKind::Tls) << error.what();
            EXPECT_TRUE(server.requests().isEmpty());
        }
    }
    // Disposed after the loop, since every case probes through the same process.
    drive(process->dispose(), clock.virtualTime());
}

} // namespace
} // namespace zavrin
