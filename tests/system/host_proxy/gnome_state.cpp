#include "tests/system/host_proxy/gnome_state.h"

#include <cstdlib>
#include <memory>
#include <ostream>

#include <gio/gio.h>

namespace zavrin::test {

namespace {

std::string GetString(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string text(value);
    g_free(value);
    return text;
}

struct Child {
    const char* schema;
    std::string GnomeState::*host;
    int GnomeState::*port;
};

const Child kChildren[] = {
    {"org.gnome.system.proxy.http", &GnomeState::httpHost, &GnomeState::httpPort},
    {"org.gnome.system.proxy.https", &GnomeState::httpsHost, &GnomeState::httpsPort},
    {"org.gnome.system.proxy.socks", &GnomeState::socksHost, &GnomeState::socksPort},
};

DesktopSession* gSession = nullptr;
constexpr const char* kNoSessionVariable = "ZAVRIN_TEST_INHERITED_SESSION";

class SessionEnvironment : public ::testing::Environment {
public:
    explicit SessionEnvironment(bool withKeyring) : _withKeyring(withKeyring) {}
    void SetUp() override {
        if (std::getenv(kNoSessionVariable)) {
            return;
        }
        _session = std::make_unique<DesktopSession>(_withKeyring);
        gSession = _session.get();
    }
    void TearDown() override {
        gSession = nullptr;
        _session.reset();
    }

private:
    bool _withKeyring;
    std::unique_ptr<DesktopSession> _session;
};

} // namespace

void PrintTo(const GnomeState& s, std::ostream* out) {
    *out << "{mode " << s.mode << ", url '" << s.autoconfigUrl << "', ignore [";
    for (const auto& host : s.ignoreHosts) {
        *out << "'" << host << "' ";
    }
    *out << "], http " << s.httpHost << ":" << s.httpPort << ", https " << s.httpsHost << ":"
         << s.httpsPort << ", socks " << s.socksHost << ":" << s.socksPort << "}";
}

GnomeState ReadGnomeState() {
    GnomeState state;
    GSettings* main = g_settings_new("org.gnome.system.proxy");
    state.mode = GetString(main, "mode");
    state.autoconfigUrl = GetString(main, "autoconfig-url");
    gchar** hosts = g_settings_get_strv(main, "ignore-hosts");
    for (gchar** host = hosts; *host; ++host) {
        state.ignoreHosts.emplace_back(*host);
    }
    g_strfreev(hosts);
    g_object_unref(main);
    for (const Child& child : kChildren) {
        GSettings* settings = g_settings_new(child.schema);
        state.*child.host = GetString(settings, "host");
        state.*child.port = g_settings_get_int(settings, "port");
        g_object_unref(settings);
    }
    return state;
}

void WriteGnomeState(const GnomeState& state) {
    GSettings* main = g_settings_new("org.gnome.system.proxy");
    std::vector<const gchar*> hosts;
    for (const auto& host : state.ignoreHosts) {
        hosts.push_back(host.c_str());
    }
    hosts.push_back(nullptr);
    g_settings_set_string(main, "mode", state.mode.c_str());
    g_settings_set_string(main, "autoconfig-url", state.autoconfigUrl.c_str());
    g_settings_set_strv(main, "ignore-hosts", hosts.data());
    g_object_unref(main);
    for (const Child& child : kChildren) {
        GSettings* settings = g_settings_new(child.schema);
        g_settings_set_string(settings, "host", (state.*child.host).c_str());
        g_settings_set_int(settings, "port", state.*child.port);
        g_object_unref(settings);
    }
    g_settings_sync();
}

GnomeState DefaultGnomeState() {
    GnomeState state;
    state.ignoreHosts = {"localhost", "127.0.0.0/8", "::1"};
    return state;
}

DesktopSession& Session() {
    return *gSession;
}

std::string BusProblem() {
    return gSession ? gSession->busProblem() : std::string();
}

std::string KeyringProblem() {
    return gSession ? gSession->keyringProblem() : std::string();
}

void WithoutOwnSessionInChildren() {
    ::setenv(kNoSessionVariable, "1", 1);
}

void UseDesktopSession(bool withKeyring) {
    ::testing::AddGlobalTestEnvironment(new SessionEnvironment(withKeyring));
}

} // namespace zavrin::test
