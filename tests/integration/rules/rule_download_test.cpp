// Rule checks over real HTTP(S) to a loopback server: the download rules of the updater on the
// shared HTTP helper.

#include <memory>
#include <vector>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/rule_http_downloader.h"
#include "app/core/rule_updater.h"
#include "tests/support/canned_http.h"
#include "tests/support/canned_tls_server.h"
#include "tests/support/certs.h"
#include "tests/support/run_task.h"
#include "tests/support/virtual_scheduler.h"
#include "tests/unit/rules/rule_test_support.h"

using namespace std::chrono_literals;
using namespace zavrin;
using namespace zavrin::test;

namespace {

const RuleSet kSet{srsBytes(3000, 's'), srsBytes(70000, 'i')};
const QByteArray kAgent = "Zavrin/1.0.69 (linux; rules)";

class RuleDownloadTest : public testing::Test {
protected:
    explicit RuleDownloadTest(
        CannedTlsServer::Identity identity = CannedTlsServer::Identity::Localhost)
        : server(identity) {}

    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(server.start());
    }

    std::shared_ptr<RuleUpdater> makeUpdater(QUrl manifest) {
        RuleDownloaderFactory factory = [this] {
            HttpClientOptions options;
            options.userAgent = kAgent;
            options.tls = tlsTrustingTestCa();
            options.connectTimeout = 10s;
            return std::make_unique<HttpRuleDownloader>(clock, std::move(options));
        };
        return RuleUpdater::create({.directory = temp.path() + "/routing",
                                    .manifestUri = std::move(manifest),
                                    .userAgent = kAgent.toStdString()},
                                   clock, std::move(factory));
    }

    // Real I/O races the virtual clock here, so time only moves when a test moves it.
    RuleCheckOutcome check() { return runTask(updater->checkNow()); }

    void serveSet() {
        server.enqueue(CannedScript::respond(
            cannedResponse(200, {}, QByteArray::fromStdString(manifestFor(3, kSet)))));
        server.enqueue(CannedScript::respond(cannedResponse(200, {}, kSet.geosite)));
        server.enqueue(CannedScript::respond(cannedResponse(200, {}, kSet.geoip)));
    }

    QStringList targets() const {
        QStringList seen;
        for (const auto& request : server.requests()) {
            seen.push_back(QString::fromLatin1(request.target));
        }
        return seen;
    }

    QTemporaryDir temp;
    VirtualScheduler clock;
    CannedTlsServer server;
    std::shared_ptr<RuleUpdater> updater;
};

TEST_F(RuleDownloadTest, ChecksOverTlsWithTheRulesUserAgent) {
    updater = makeUpdater(server.url("/rules/manifest.json"));
    // The manifest comes gzip-compressed and the second file chunked.
    server.enqueue(CannedScript::respond(
        cannedResponse(200, {{"content-encoding", "gzip"}},
                       gzipCompress(QByteArray::fromStdString(manifestFor(3, kSet))))));
    server.enqueue(CannedScript::respond(cannedResponse(200, {}, kSet.geosite)));
    server.enqueue(CannedScript::respond(
        cannedResponse(200, {{"transfer-encoding", "chunked"}},
                       chunked({kSet.geoip.left(1000), kSet.geoip.mid(1000)}))));

    ASSERT_EQ(check(), RuleCheckOutcome::updated) << updater->lastFailure();

    EXPECT_EQ(targets(), (QStringList{"/rules/manifest.json", "/rules/geosite-cn.srs",
                                      "/rules/geoip-cn.srs"}));
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("user-agent"), kAgent);
        EXPECT_TRUE(request.body.isEmpty());
    }
    EXPECT_EQ(installedBytes(temp.path() + "/routing").geoip, kSet.geoip);
}

struct RefusalCase {
    const char* name;
    CannedScript manifestAnswer;
    const char* failure;
};

TEST_F(RuleDownloadTest, ManifestAnswersThatFailTheCheck) {
    const RefusalCase cases[] = {
        {"redirect", CannedScript::respond(cannedResponse(302, {{"location", "/elsewhere.json"}})),
         "status 302"},
        {"not found with a body",
         CannedScript::respond(cannedResponse(404, {}, QByteArray(100000, 'x'))), "status 404"},
        {"content-length above 64 KiB",
         CannedScript()
             .send("HTTP/1.1 200 OK\r\ncontent-length: 65537\r\nconnection: close\r\n\r\n")
             .hang(),
         "too large"},
        {"chunked body above 64 KiB",
         CannedScript::respond(cannedResponse(200, {{"transfer-encoding", "chunked"}},
                                              chunked({QByteArray(65537, ' ')}))),
         "too large"},
        {"gzip inflating above 64 KiB",
         CannedScript::respond(cannedResponse(200, {{"content-encoding", "gzip"}},
                                              gzipCompress(QByteArray(65537, ' ')))),
         "too large"},
    };
    updater = makeUpdater(server.url("/rules/manifest.json"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = server.requests().size();
        server.enqueue(c.manifestAnswer);
        EXPECT_EQ(check(), RuleCheckOutcome::failed);
        EXPECT_EQ(updater->lastFailure(), c.failure);
        EXPECT_EQ(server.requests().size(), before + 1) << "a redirect must not be followed";
    }
}

TEST_F(RuleDownloadTest, RuleFileOfExactlyItsSizePassesAndOneByteMoreIsTooLarge) {
    updater = makeUpdater(server.url("/rules/manifest.json"));
    // Chunked, so that only counting while reading can notice.
    const auto serveWithGeoip = [&](const QByteArray& geoip) {
        server.enqueue(CannedScript::respond(
            cannedResponse(200, {}, QByteArray::fromStdString(manifestFor(3, kSet)))));
        server.enqueue(CannedScript::respond(cannedResponse(200, {}, kSet.geosite)));
        server.enqueue(CannedScript::respond(
            cannedResponse(200, {{"transfer-encoding", "chunked"}}, chunked({geoip}))));
    };
    serveWithGeoip(kSet.geoip + "x");
    EXPECT_EQ(check(), RuleCheckOutcome::failed);
    EXPECT_EQ(updater->lastFailure(), "too large");
    serveWithGeoip(kSet.geoip);
    EXPECT_EQ(check(), RuleCheckOutcome::updated) << updater->lastFailure();
}

TEST_F(RuleDownloadTest, TheWholeExchangeIsLimitedTo60SecondsOfSchedulerTime) {
    updater = makeUpdater(server.url("/rules/manifest.json"));
    server.enqueue(CannedScript()
                       .send("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\nconnection: close\r\n\r\n")
                       .hang());
    auto outcome = std::make_shared<std::optional<RuleCheckOutcome>>();
    auto collect = [](std::shared_ptr<RuleUpdater> u,
                      std::shared_ptr<std::optional<RuleCheckOutcome>> out) -> QCoro::Task<void> {
        *out = co_await u->checkNow();
    };
    auto running = collect(updater, outcome);
    ASSERT_TRUE(pumpUntil([&] { return !server.requests().isEmpty(); }));

    clock.advance(60s - 1ms);
    VirtualScheduler::drainEvents();
    EXPECT_FALSE(outcome->has_value());
    clock.advance(1ms);
    ASSERT_TRUE(pumpUntil([&] { return outcome->has_value(); }));
    EXPECT_EQ(**outcome, RuleCheckOutcome::failed);
    EXPECT_EQ(updater->lastFailure(), "timed out");
}

TEST_F(RuleDownloadTest, PlainHttpToOtherHostsIsRefusedBeforeConnecting) {
    QUrl address = server.url("/rules/manifest.json");
    address.setScheme("http");
    address.setHost("127.0.0.2");
    updater = makeUpdater(address);
    EXPECT_EQ(check(), RuleCheckOutcome::failed);
    EXPECT_EQ(updater->lastFailure(), "https only");
    EXPECT_EQ(server.connectionCount(), 0);
}

class RulePlainDownloadTest : public RuleDownloadTest {
protected:
    RulePlainDownloadTest() : RuleDownloadTest(CannedTlsServer::Identity::PlainTcp) {}
};

TEST_F(RulePlainDownloadTest, PlainHttpToLoopbackIsFetched) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        QUrl address = server.url("/rules/manifest.json");
        ASSERT_EQ(address.scheme(), "http");
        address.setHost(host);
        updater = makeUpdater(address);
        serveSet();
        EXPECT_NE(check(), RuleCheckOutcome::failed) << updater->lastFailure();
    }
    EXPECT_EQ(server.requests().size(), 4); // the second check finds the set current
}

} // namespace
