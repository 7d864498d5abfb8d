#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/controller_fakes.h"

namespace zavrin {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The screen disposes of the controller and drops its pointer while a long operation still
// waits. The operation keeps the controller until it ends, and then it goes; under the address
// sanitizer any touch of a freed controller fails the test.
TEST(ControllerLifetime, OutlivesEveryOperationStillRunningWhenTheScreenDropsIt) {
    const struct {
        const char* name;
        // Starts the operation and gives what makes it end.
        std::function<std::function<void()>(ControllerRig&)> begin;
    } cases[] = {
        {"a release bounded to 3 s",
         [](ControllerRig& rig) -> std::function<void()> {
             rig.startConnected();
             rig.api->script.queue("release", Step::held(rig.gate()));
             rig.start(rig.controller->toggle());
             return [&rig] { rig.advance(3s); };
         }},
        {"a refresh",
         [](ControllerRig& rig) -> std::function<void()> {
             rig.startSignedIn();
             const auto me = rig.gate();
             rig.api->script.queue("me", Step::held(me));
             rig.start(rig.controller->refresh());
             return [me] { me->open(); };
         }},
        {"a core that takes 5 s to stop",
         [](ControllerRig& rig) -> std::function<void()> {
             rig.startConnected();
             rig.cores->script.queue("stop", Step::after(5s));
             rig.start(rig.controller->toggle());
             return [&rig] { rig.advance(5s); };
         }},
        {"a lease renewal",
         [](ControllerRig& rig) -> std::function<void()> {
             rig.startConnected();
             const auto renew = rig.gate();
             rig.api->script.queue("renew", Step::held(renew));
             rig.advance(30s);
             return [renew] { renew->open(); };
         }},
        {"a connect queued behind start-up",
         [](ControllerRig& rig) -> std::function<void()> {
             rig.host->storedSession = "session-a";
             const auto recover = rig.gate();
             rig.host->script.queue("recoverProxy", Step::held(recover));
             rig.start(rig.controller->initialize());
             rig.start(rig.controller->toggle());
             return [recover] { recover->open(); };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        const auto finish = c.begin(rig);
        const std::weak_ptr<ZelvoController> watched = rig.controller;
        rig.controller->dispose();
        rig.controller.reset();
        EXPECT_FALSE(watched.expired()) << "the running operation holds the controller";
        finish();
        EXPECT_TRUE(watched.expired()) << "the controller goes with its last operation";
        EXPECT_EQ(rig.cores->runningCores(), 0);
    }
}

TEST(ControllerLifetime, TimersDoNotKeepTheControllerAlive) {
    ControllerRig rig;
    rig.startConnected();
    const std::weak_ptr<ZelvoController> watched = rig.controller;
    rig.controller.reset();
    EXPECT_TRUE(watched.expired());
    rig.advance(120s); // the tick and the lease timers find nothing to call
}

} // namespace
} // namespace zavrin
