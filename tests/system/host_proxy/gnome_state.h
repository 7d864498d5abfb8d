#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system/host_proxy/desktop_session.h"

// GNOME's proxy settings read and written straight through GSettings, independently of the
// store under test, and the per-process private session the tests run in.
namespace zavrin::test {

struct GnomeState {
    std::string mode = "none";
    std::string autoconfigUrl;
    std::vector<std::string> ignoreHosts;
    std::string httpHost;
    int httpPort = 8080;
    std::string httpsHost;
    int httpsPort = 0;
    std::string socksHost;
    int socksPort = 0;
    friend bool operator==(const GnomeState&, const GnomeState&) = default;
};

void PrintTo(const GnomeState& state, std::ostream* out);

GnomeState ReadGnomeState();
// Written and synced, so other processes read it next.
void WriteGnomeState(const GnomeState& state);
// The schemas' defaults, as a new user has them.
GnomeState DefaultGnomeState();

// The session of this test process, started before the first test.
DesktopSession& Session();
// Registers the environment that starts it (once per test binary).
void UseDesktopSession(bool withKeyring);
// Why the bus or the keyring is missing; empty when it runs, and in a death test's child, which
// keeps its parent's session (see WithoutOwnSession).
std::string BusProblem();
std::string KeyringProblem();
// Marks the death tests started from here: their child processes start no session of their own,
// so nothing in them is connected to a bus before the statement under test runs.
void WithoutOwnSessionInChildren();

} // namespace zavrin::test

// Skips the current test when the private bus (or keyring) could not start.
#define ZAVRIN_REQUIRE_BUS()                                                                       \
    if (!::zavrin::test::BusProblem().empty())                                                     \
    GTEST_SKIP() << "no private D-Bus session: " << ::zavrin::test::BusProblem()
#define ZAVRIN_REQUIRE_KEYRING()                                                                   \
    if (!::zavrin::test::KeyringProblem().empty())                                                 \
    GTEST_SKIP() << "no Secret Service: " << ::zavrin::test::KeyringProblem()
