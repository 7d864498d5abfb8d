#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/platform/linux/tun_store_linux.h"
#include "tests/system/tun/netns.h"

namespace zavrin::test {

// A machine of its own for each test: a network namespace where a veth pair with a default
// route plays the physical network and a TUN device plays the core's adapter, and a private
// state folder for the recovery record.
//
//   phys0 10.200.0.2/24, default via 10.200.0.1 metric 100 (its peer is peer0)
//   ztun0 172.19.0.1/30, held open so it has a carrier; its gateway is 172.19.0.2
class TunNamespaceTest : public ::testing::Test {
protected:
    static constexpr const char* kAdapter = "ztun0";
    static constexpr const char* kAdapterGateway = "172.19.0.2";
    static constexpr const char* kServer = "198.51.100.7";

    void SetUp() override {
        if (access("/dev/net/tun", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no usable /dev/net/tun on this kernel";
        }
        _namespace = std::make_unique<NetworkNamespace>();
        if (!_namespace->refusal().empty()) {
            GTEST_SKIP() << _namespace->refusal();
        }
        char folder[] = "/tmp/zavrin-tun-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        stateFolder = folder;
        if (const char* old = std::getenv("XDG_STATE_HOME")) {
            _oldStateHome = old;
        }
        setenv("XDG_STATE_HOME", stateFolder.c_str(), 1);

        // Addresses without duplicate detection, so no route appears later on its own.
        for (const char* scope : {"all", "default"}) {
            std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + scope + "/accept_dad") << "0";
        }
        Ip({"link", "set", "lo", "up"});
        Ip({"link", "add", "phys0", "type", "veth", "peer", "name", "peer0"});
        Ip({"link", "set", "peer0", "up"});
        Ip({"link", "set", "phys0", "up"});
        Ip({"addr", "add", "10.200.0.2/24", "dev", "phys0"});
        Ip({"route", "add", "default", "via", "10.200.0.1", "dev", "phys0", "metric", "100"});
        Ip({"tuntap", "add", "dev", kAdapter, "mode", "tun"});
        Ip({"addr", "add", "172.19.0.1/30", "dev", kAdapter});
        Ip({"link", "set", kAdapter, "up"});
        adapterQueue = std::make_unique<TunQueue>(kAdapter);
        ASSERT_TRUE(adapterQueue->isOpen());
        ASSERT_TRUE(AwaitAdapterUp(true));
        before = MainRoutes();
    }

    void TearDown() override {
        adapterQueue.reset();
        _namespace.reset();
        if (!stateFolder.empty()) {
            RunCommand({"rm", "-rf", stateFolder});
            if (_oldStateHome) {
                setenv("XDG_STATE_HOME", _oldStateHome->c_str(), 1);
            } else {
                unsetenv("XDG_STATE_HOME");
            }
        }
    }

    // Whether the adapter has (or has lost) its carrier, once the kernel has caught up.
    bool AwaitAdapterUp(bool up) {
        return AwaitLinkState([&] {
            TunInterfaceState state;
            return store.LookupInterface(kAdapter, state) && state.up == up;
        });
    }

    std::string RecordPath() const { return stateFolder + "/Zavrin/tun_recovery.bin"; }
    bool RecordExists() const {
        struct stat info {};
        return stat(RecordPath().c_str(), &info) == 0;
    }
    static std::uint64_t IndexOf(const char* name) { return if_nametoindex(name); }

    LinuxTunStore store;
    std::string stateFolder;
    std::string before;
    std::unique_ptr<TunQueue> adapterQueue;

private:
    std::unique_ptr<NetworkNamespace> _namespace;
    std::optional<std::string> _oldStateHome;
};

} // namespace zavrin::test
