#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/failures.h"
#include "app/core/leaf_process.h"
#include "app/services/desktop_host.h"
#include "app/services/tunnel.h"
#include "tests/integration/leaf_process/core_fixture.h"
#include "tests/integration/leaf_process/probe_target.h"
#include "tests/support/fake_host.h"

namespace zavrin {
namespace {

using engine::Map;
using engine::MethodReply;
using engine::Value;
using namespace test;
using Methods = std::vector<std::string>;

// The flag is public and mutable so that a hook can end the lease while a connect is under way.
class Lease final : public LeaseStatus {
public:
    bool active() const override { return isActive; }
    bool isActive = true;
};

// A core as the tunnel sees it, scripted.
struct FakeCore {
    // Read through a callback each time the session asks, so a test can stop the core after the
    // connect and the tunnel sees it.
    bool running = true;
    int proxyPort = 20002;
    std::int64_t pid = 4242;
    int probes = 0;
    int disposals = 0;
    std::function<void()> duringProbe; // runs inside the probe, before its outcome
    std::exception_ptr probeFailure;
    std::exception_ptr disposeFailure;

    // The caller passes the owning pointer as self, and the callbacks capture it, so the fake
    // lives as long as a session that may still call it.
    DesktopCoreSession session(std::shared_ptr<FakeCore> self) const {
        return DesktopCoreSession([self] { return self->running; }, proxyPort, pid,
                                  [self] { return probe(self); }, [self] { return dispose(self); });
    }
    // Static with the pointer by value: the coroutine frame then holds its own reference, where a
    // member coroutine would keep just a bare this.
    static QCoro::Task<void> probe(std::shared_ptr<FakeCore> core) {
        // Counted before the hook and the failure, so a probe that fails still shows up in the
        // count.
        ++core->probes;
        if (core->duringProbe) {
            core->duringProbe();
        }
        if (core->probeFailure) {
            std::rethrow_exception(core->probeFailure);
        }
        co_return;
    }
    static QCoro::Task<void> dispose(std::shared_ptr<FakeCore> core) {
        ++core->disposals;
        // Set before the failure is thrown, so a core whose disposal fails still reads as stopped.
        core->running = false;
        if (core->disposeFailure) {
            std::rethrow_exception(core->disposeFailure);
        }
        co_return;
    }
};

struct LaunchRequest {
    RoutingMode mode;
    bool tun;
};

// Turns an exception into a short text that the case tables can compare. The specific types are
// caught ahead of std::exception; a ChannelFailure with code "tun" becomes "channel tun", and a
// null pointer becomes "ok".
std::string outcome(const std::exception_ptr& error) {
    if (!error) {
        return "ok";
    }
    try {
        std::rethrow_exception(error);
    } catch (const LeafFailure& failure) {
        return failure.message;
    } catch (const ChannelFailure& failure) {
        return "channel " + failure.code;
    } catch (const ProbeError&) {
        return "probe error";
    } catch (const std::exception& other) {
        return std::string("other: ") + other.what();
    }
}

// Runs the task to its end and drops its value, so success reads "ok" whatever T is.
template <typename T> std::string outcomeOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (...) {
        return outcome(std::current_exception());
    }
    return "ok";
}

// Member order matters: tunnel is initialised by makeTunnel, which uses host, which in turn uses
// fake and scheduler. The launcher also captures this, so the tunnel must not outlive the fixture.
class TunnelTest : public ::testing::Test {
public: // the case tables arrange the fixture through these
    TunnelTest() {
        fake.serveAll();
        // Elevation is granted by default; the TUN test overrides the reply to cover the refusal.
        fake.reply("isElevated", MethodReply::success(true));
    }

    // Stands in for the launch. The hook runs first, so a lease can lapse during a launch that
    // otherwise succeeds.
    static QCoro::Task<DesktopCoreSession> launched(std::shared_ptr<FakeCore> core,
                                                    std::exception_ptr failure,
                                                    std::function<void()> during) {
        if (during) {
            during();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return core->session(core);
    }

    std::shared_ptr<Tunnel> makeTunnel() {
        return std::make_shared<Tunnel>(
            host, [this](LeafRoute, RoutingMode mode, std::optional<WindowsTunSettings> tun) {
                launches.push_back({mode, tun.has_value()});
                // Each launch gets its own copy of nextCore, so later changes to nextCore do not
                // reach a core already launched. The copy is recorded before the launch outcome is
                // known, so a failed launch leaves an entry too.
                cores.push_back(std::make_shared<FakeCore>(nextCore));
                // Both settings are read at launch time, which is why tests can set them after the
                // tunnel has been built.
                return launched(cores.back(), launchFailure, duringLaunch);
            });
    }

    // A null leaseGiven means the fixture's own lease. A test that wants no lease at all has to
    // call tunnel->connect directly.
    std::string connect(bool tun = false, std::shared_ptr<const LeaseStatus> leaseGiven = {}) {
        return outcomeOf(
            tunnel->connect(testRoute(), leaseGiven ? leaseGiven : lease, RoutingMode::smart, tun));
    }

    FakeHost fake;
    VirtualScheduler scheduler;
    std::shared_ptr<DesktopHost> host = std::make_shared<DesktopHost>(
        &fake.messenger, scheduler, DesktopHost::Options{[] { return std::nullopt; }, nullptr});
    std::shared_ptr<Lease> lease = std::make_shared<Lease>();
    // The template for the next launch; set its port, pid, hooks or failures before connecting.
    FakeCore nextCore;
    std::exception_ptr launchFailure;
    std::function<void()> duringLaunch;
    std::vector<LaunchRequest> launches;
    std::vector<std::shared_ptr<FakeCore>> cores;
    std::shared_ptr<Tunnel> tunnel = makeTunnel();
};

TEST_F(TunnelTest, ProxyModeConnectsOnlyAfterTheProbeAndPointsTheProxyAtTheCore) {
    nextCore.proxyPort = 31080;
    nextCore.pid = 777;
    EXPECT_EQ(connect(), "ok");
    // The two disable calls come first even on a fresh tunnel, so a takeover left from before is
    // gone when the proxy is enabled.
    EXPECT_EQ(fake.methods(), (Methods{"disableTun", "disableProxy", "enableProxy"}));
    EXPECT_EQ(fake.calls()[2].argument,
              Value(Map{{"port", std::int32_t{31080}}, {"corePid", std::int32_t{777}}}));
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_FALSE(launches[0].tun);
    EXPECT_EQ(cores[0]->probes, 1);
    EXPECT_TRUE(tunnel->running());
    EXPECT_FALSE(tunnel->tunMode());

    // A second connect takes the first core down before it launches another.
    EXPECT_EQ(connect(), "ok");
    // The count is on the first core's own object, which stays in cores after the tunnel has
    // replaced it.
    EXPECT_EQ(cores[0]->disposals, 1);
    EXPECT_EQ(cores.size(), 2u);
    EXPECT_TRUE(tunnel->running());
}

TEST_F(TunnelTest, TunModeNeedsElevationAndNeverSwitchesTheProxy) {
    // A success without a value must count as not elevated.
    fake.reply("isElevated", MethodReply::success());
    EXPECT_EQ(connect(true), "请以管理员身份运行客户端后再连接");
    // The refusal comes before anything else: no takeover is taken back and no core is launched.
    EXPECT_EQ(fake.methods(), Methods{"isElevated"});
    EXPECT_TRUE(launches.empty());

    fake.clear();
    fake.reply("isElevated", MethodReply::success(true));
    EXPECT_EQ(connect(true), "ok");
    // The missing enableProxy is the point here, as the proxy is left alone in TUN mode.
    EXPECT_EQ(fake.methods(), (Methods{"isElevated", "disableTun", "disableProxy"}));
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_TRUE(launches[0].tun);
    EXPECT_TRUE(tunnel->tunMode());

    // Healthy while the core runs, without asking the host.
    fake.clear();
    EXPECT_TRUE(runTask(tunnel->healthy()));
    cores[0]->running = false;
    EXPECT_FALSE(runTask(tunnel->healthy()));
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(TunnelTest, FailuresAfterTheLaunchTakeEverythingDownBeforeTheyPassOn) {
    // Changes the lease object the tunnel already holds, so its next check sees the lapse.
    const auto lapse = [this] { lease->isActive = false; };
    const struct {
        const char* name;
        std::function<void(TunnelTest&)> arrange;
        std::string expected;
        // 0 when the lease lapses during the launch, because the tunnel checks it again before
        // probing; 1 when the probe itself ran.
        int expectedProbes;
        // In the last case the hook stops the core but the probe still succeeds, so enableProxy
        // goes out before the stop is noticed. That hook looks up cores.back() when it runs,
        // because the core does not exist yet when the case is arranged.
        bool proxyEnabled = false; // the last check comes after the proxy was switched
    } cases[] = {
        {"lease lapses during the launch", [lapse](TunnelTest& t) { t.duringLaunch = lapse; },
         "连接授权已到期，请重试", 0},
        {"lease lapses during the probe",
         [lapse](TunnelTest& t) { t.nextCore.duringProbe = lapse; }, "连接授权已到期，请重试", 1},
        {"probe answered 200",
         [](TunnelTest& t) {
             t.nextCore.probeFailure =
                 std::make_exception_ptr(LeafFailure("线路暂时不可用，请切换线路"));
         },
         "线路暂时不可用，请切换线路", 1},
        {"probe time-out is not a LeafFailure",
         [](TunnelTest& t) {
             // A failure of another type has to reach the caller unchanged, after the same
             // cleanup.
             t.nextCore.probeFailure =
                 std::make_exception_ptr(ProbeError(HttpError{HttpErrorKind::Timeout}));
         },
         "probe error", 1},
        {"core stopped while being proven",
         [](TunnelTest& t) { t.nextCore.duringProbe = [&t] { t.cores.back()->running = false; }; },
         "连接组件已停止", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tunnel is shared by all cases, so what an earlier case changed is reset before
        // arrange applies the next one. This also shows that a failed connect leaves the tunnel
        // able to connect again.
        lease->isActive = true;
        nextCore = FakeCore();
        duringLaunch = nullptr;
        cores.clear();
        fake.clear();
        c.arrange(*this);

        EXPECT_EQ(connect(), c.expected);
        // Taken back in every case; before the probe succeeded the proxy was never switched.
        const Methods expectedMethods =
            c.proxyEnabled
                ? Methods{"disableTun", "disableProxy", "enableProxy", "disableTun", "disableProxy"}
                : Methods{"disableTun", "disableProxy", "disableTun", "disableProxy"};
        // The first disable pair belongs to the start of the connect, the last pair to the cleanup
        // after the failure.
        EXPECT_EQ(fake.methods(), expectedMethods);
        ASSERT_EQ(cores.size(), 1u);
        EXPECT_EQ(cores[0]->probes, c.expectedProbes);
        // Exactly one disposal: the failed core is taken down, and not a second time.
        EXPECT_EQ(cores[0]->disposals, 1);
        EXPECT_FALSE(tunnel->running());
        EXPECT_FALSE(tunnel->coreSession().has_value());
    }
}

TEST_F(TunnelTest, RefusedProxySwitchPassesTheHostsErrorOnAfterTakingTheCoreDown) {
    // The host answers with an error after the core was launched and probed, so the cleanup has a
    // running core to stop.
    fake.reply("enableProxy", MethodReply::error("proxy_conflict", "检测到其他系统代理"));
    EXPECT_EQ(connect(), "channel proxy_conflict");
    EXPECT_EQ(fake.methods(),
              (Methods{"disableTun", "disableProxy", "enableProxy", "disableTun", "disableProxy"}));
    EXPECT_EQ(cores[0]->disposals, 1);
    EXPECT_FALSE(tunnel->running());
}

TEST_F(TunnelTest, LapsedLeaseOrFailedLaunchStartsNothing) {
    lease->isActive = false;
    EXPECT_EQ(connect(), "连接授权已到期，请重试");
    EXPECT_TRUE(launches.empty());
    // A single disable pair: the lease is checked before the launch, so there is nothing to clean
    // up and no second pair follows.
    EXPECT_EQ(fake.methods(), (Methods{"disableTun", "disableProxy"}));

    // A server without leases has none to lapse.
    fake.clear();
    // The fixture's lease is still lapsed at this point, so the success comes from passing no
    // lease.
    EXPECT_EQ(outcomeOf(tunnel->connect(testRoute(), nullptr, RoutingMode::global, false)), "ok");
    EXPECT_EQ(launches.back().mode, RoutingMode::global);

    fake.clear();
    lease->isActive = true;
    launchFailure = std::make_exception_ptr(LeafFailure("连接组件未能启动，请稍后重试"));
    EXPECT_EQ(connect(), "连接组件未能启动，请稍后重试");
    // When the launch itself fails there is no session to take down, and again only the opening
    // pair is sent.
    EXPECT_EQ(fake.methods(), (Methods{"disableTun", "disableProxy"}));
    EXPECT_FALSE(tunnel->running());
}

// An error from one step must not keep the later ones from running. Each new failure replaces the
// one before, in the order TUN, proxy, disposal.
TEST_F(TunnelTest, DisconnectAlwaysAsksBothTakeoversBackAndReportsTheLatestFailure) {
    const auto error = [](const char* code) { return MethodReply::error(code, "x"); };
    const struct {
        const char* name;
        bool withCore;
        // No value leaves the host's default reply in place.
        std::optional<MethodReply> tunReply;
        std::optional<MethodReply> proxyReply;
        bool disposeFails;
        std::string expected;
    } cases[] = {
        {"no core", false, std::nullopt, std::nullopt, false, "ok"},
        {"core stopped", true, std::nullopt, std::nullopt, false, "ok"},
        {"TUN restore fails", true, error("tun"), std::nullopt, false, "channel tun"},
        {"both fail: the later one", true, error("tun"), error("proxy"), false, "channel proxy"},
        {"dispose fails last", true, error("tun"), error("proxy"), true, "other: dispose"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings back the successful replies, since the case before may have left disableTun or
        // disableProxy failing and the connect below needs both.
        fake.serveAll();
        nextCore = FakeCore();
        cores.clear();
        if (c.withCore) {
            ASSERT_EQ(connect(), "ok");
            // Set on the launched core itself, because nextCore was already copied when the tunnel
            // connected.
            cores[0]->disposeFailure = std::make_exception_ptr(std::runtime_error("dispose"));
            if (!c.disposeFails) {
                cores[0]->disposeFailure = nullptr;
            }
        }
        // Drops the calls made by the connect, so the list checked below holds those of the
        // disconnect alone.
        fake.clear();
        // The failing replies are installed only now because connect sends the same two calls and
        // would fail on them.
        if (c.tunReply) {
            fake.reply("disableTun", *c.tunReply);
        }
        if (c.proxyReply) {
            fake.reply("disableProxy", *c.proxyReply);
        }
        // With both replies failing, "channel tun" is replaced by "channel proxy"; when the
        // disposal fails as well, the result is "other: dispose".
        EXPECT_EQ(outcomeOf(tunnel->disconnect()), c.expected);
        EXPECT_EQ(fake.methods(), (Methods{"disableTun", "disableProxy"}));
        if (c.withCore) {
            EXPECT_EQ(cores[0]->disposals, 1);
        }
        // Holds after a failed disconnect too, so a reported error does not leave the tunnel
        // looking connected.
        EXPECT_FALSE(tunnel->running());
        EXPECT_FALSE(tunnel->tunMode());
    }
}

TEST_F(TunnelTest, HealthInProxyModeIsTheHostsAnswer) {
    // Without a core the answer is false at once, and the host is not asked.
    EXPECT_FALSE(runTask(tunnel->healthy())) << "not running";
    EXPECT_TRUE(fake.calls().empty());
    ASSERT_EQ(connect(), "ok");
    const struct {
        MethodReply reply;
        bool expected;
    } cases[] = {
        {MethodReply::success(true), true},
        {MethodReply::success(false), false},
        {MethodReply::success(), false},
    };
    for (const auto& c : cases) {
        // A reply without a value counts as unhealthy, the same as false.
        fake.reply("proxyAlive", c.reply);
        EXPECT_EQ(runTask(tunnel->healthy()), c.expected);
    }
    // A stopped core settles the answer before the host is consulted, as the empty call list
    // shows.
    cores[0]->running = false;
    fake.clear();
    EXPECT_FALSE(tunnel->running());
    EXPECT_FALSE(runTask(tunnel->healthy()));
    EXPECT_TRUE(fake.calls().empty());
}

// ---- with the stand-in core

class TunnelWithCore : public ::testing::Test {
protected:
    // The tunnel is built in the body because its settings need the install folder already filled
    // and the address of the probe target.
    TunnelWithCore() {
        fake.serveAll();
        install.withCore().withRules();
        CoreLaunchSettings settings;
        settings.scheduler = &clock;
        settings.host = host;
        settings.installFolder = install.path();
        settings.prepareRules = [] { return none(); };
        settings.probe.url = target.url();
        // The settings are captured by value, since the local goes away with the constructor while
        // the launcher stays in the tunnel. The clock they point to is a member declared before
        // the tunnel and so outlives it.
        tunnel = std::make_shared<Tunnel>(host, [settings](LeafRoute route, RoutingMode mode,
                                                           std::optional<WindowsTunSettings> tun) {
            return _launchLeafCore(settings, std::move(route), mode, tun);
        });
    }
    // Finishes at once without a value, so the launch has no rule preparation to wait for.
    static QCoro::Task<std::optional<QString>> none() { co_return std::nullopt; }

    // Finds the pid in the first registerCore call still recorded, or gives 0 when there is none.
    // Read it before fake.clear(), which drops the calls.
    std::int64_t registeredPid() const {
        for (const auto& call : fake.calls()) {
            if (call.method == "registerCore") {
                return call.argument.asInt32().value_or(0);
            }
        }
        return 0;
    }

    FakeHost fake;
    QtScheduler clock;
    std::shared_ptr<DesktopHost> host = std::make_shared<DesktopHost>(
        &fake.messenger, clock, DesktopHost::Options{[] { return std::nullopt; }, nullptr});
    InstallFolder install;
    ProbeTarget target;
    std::shared_ptr<Tunnel> tunnel;
};

TEST_F(TunnelWithCore, ConnectProvesTheCoreThenEnablesTheProxyAndDisconnectStopsIt) {
    runTask(tunnel->connect(testRoute(), std::make_shared<Lease>(), RoutingMode::smart, false));
    // The core is registered with the host before the proxy is pointed at it.
    EXPECT_EQ(fake.methods(),
              (Methods{"disableTun", "disableProxy", "registerCore", "enableProxy"}));
    const std::int64_t pid = registeredPid();
    ASSERT_TRUE(tunnel->coreSession().has_value());
    // The pid given to the host must be that of the session, as enableProxy names the same one
    // below.
    EXPECT_EQ(tunnel->coreSession()->processId(), pid);
    EXPECT_EQ(fake.calls()[3].argument,
              Value(Map{{"port", std::int32_t(tunnel->coreSession()->proxyPort())},
                        {"corePid", std::int32_t(pid)}}));
    // One request at the target shows that the connect really sent its probe and did not repeat
    // it.
    EXPECT_EQ(target.requests().size(), 1);
    EXPECT_TRUE(tunnel->running());
    EXPECT_TRUE(processAlive(pid));

    // The system proxy port really is the core's: it accepts connections.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress(QHostAddress::LocalHost),
                        quint16(tunnel->coreSession()->proxyPort()));
    EXPECT_TRUE(probe.waitForConnected(5000));
    probe.abort();

    fake.clear();
    runTask(tunnel->disconnect());
    EXPECT_EQ(fake.methods(), (Methods{"disableTun", "disableProxy"}));
    EXPECT_FALSE(tunnel->running());
    // Uses the pid saved earlier, as both the session and the recorded calls are gone by now.
    EXPECT_TRUE(processGone(pid));
}

TEST_F(TunnelWithCore, AProbeAnswered200LeavesTheProxyAloneAndNoCoreRunning) {
    // A 200 is a successful HTTP status, yet the probe must refuse it and report the line as
    // unavailable.
    target.setStatus(200);
    EXPECT_EQ(outcomeOf(tunnel->connect(testRoute(), nullptr, RoutingMode::global, false)),
              "线路暂时不可用，请切换线路");
    // registerCore shows that the core did start; enableProxy is absent, and the second disable
    // pair is the cleanup.
    EXPECT_EQ(fake.methods(), (Methods{"disableTun", "disableProxy", "registerCore", "disableTun",
                                       "disableProxy"}));
    // The calls were not cleared, so the pid of the core that was taken down can still be read
    // from them.
    EXPECT_TRUE(processGone(registeredPid()));
    EXPECT_FALSE(tunnel->running());
}

} // namespace
} // namespace zavrin
