#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/platform/windows/wide_text.h"
#include "host/platform/windows/windows_tun_store.h"
#include "host/tun/host_address.h"
#include "tests/windows/support/windows_test_support.h"

#include <iphlpapi.h>

// The route store's reads against the running system's own tables (Wine shows the host's). No
// route is ever created or removed here: Wine cannot, and a test must not change the machine's
// routing; that side is covered on the fake store.
namespace zavrin::wintest {
namespace {

// The loopback adapter's friendly name, found independently of the store.
std::wstring LoopbackAlias() {
    ULONG size = 0;
    ::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
    std::vector<std::uint64_t> buffer(size / 8 + 1);
    auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, adapters, &size) != NO_ERROR) {
        return {};
    }
    for (auto* adapter = adapters; adapter; adapter = adapter->Next) {
        if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
            return adapter->FriendlyName;
        }
    }
    return {};
}

RouteEntry HostRoute(RouteAddress destination, std::uint64_t luid) {
    RouteEntry entry;
    entry.family = kFamilyIpv4;
    entry.destination = destination;
    entry.prefixLength = 32;
    entry.luid = luid;
    return entry;
}

TEST(WindowsTunStoreTest, LooksUpTheLoopbackAdapterByItsAlias) {
    const std::wstring wide = LoopbackAlias();
    ASSERT_FALSE(wide.empty()) << "no loopback adapter listed";
    const std::string alias = *win::WideToUtf8(wide);

    WindowsTunStore store;
    TunInterfaceState state;
    ASSERT_TRUE(store.LookupInterface(alias, state));
    EXPECT_TRUE(state.found);
    EXPECT_TRUE(state.up);
    EXPECT_TRUE(state.hasIpv4) << "127.0.0.1";
    EXPECT_NE(state.luid, 0u);
}

TEST(WindowsTunStoreTest, AliasLengthsAndUnknownNames) {
    struct Case {
        std::string alias;
        bool result;
    };
    const std::vector<Case> cases = {
        {"", false},
        {std::string(64, 'x'), false},
        {std::string(63, 'x'), true}, // not found by alias, nor by the adapters' friendly names
        {"zavrin-no-such-adapter", true},
    };
    WindowsTunStore store;
    for (const Case& c : cases) {
        TunInterfaceState state;
        state.found = true;
        EXPECT_EQ(store.LookupInterface(c.alias, state), c.result) << c.alias.size();
        EXPECT_FALSE(state.found) << c.alias.size();
    }
}

TEST(WindowsTunStoreTest, EveryListedDefaultRouteIsFoundExactly) {
    WindowsTunStore store;
    std::vector<DefaultRoute> routes;
    ASSERT_TRUE(store.ListDefaultRoutes(routes));
    for (const DefaultRoute& route : routes) {
        EXPECT_TRUE(route.family == kFamilyIpv4 || route.family == kFamilyIpv6);
        RouteEntry entry;
        entry.family = route.family;
        entry.prefixLength = 0;
        entry.luid = route.luid;
        entry.hasNextHop = route.hasNextHop ? 1 : 0;
        entry.nextHop = route.nextHop;
        RouteEntry found;
        found.created = 1;
        EXPECT_TRUE(store.FindRoute(entry, /*exact=*/true, &found));
        EXPECT_EQ(found.luid, route.luid);
        EXPECT_EQ(found.created, 0) << "a row read from the table was never created by us";
    }
}

TEST(WindowsTunStoreTest, AbsentAndInvalidRoutesAreNeitherFoundNorTouched) {
    WindowsTunStore store;
    const RouteEntry absent = HostRoute(RouteAddress{192, 0, 2, 55}, 1);
    EXPECT_FALSE(store.FindRoute(absent, /*exact=*/false, nullptr));
    EXPECT_FALSE(store.DeleteRoute(absent)) << "nothing matches";

    RouteEntry subnet = HostRoute(RouteAddress{192, 0, 2, 0}, 1);
    subnet.prefixLength = 24;
    EXPECT_FALSE(store.AddRoute(subnet)) << "only half-default and host routes";
    EXPECT_FALSE(store.DeleteRoute(subnet));
}

TEST(ResolveHostTest, LiteralsNamesAndEmpty) {
    std::vector<HostAddress> addresses;
    ASSERT_TRUE(ResolveHost("127.0.0.1", addresses));
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0], (HostAddress{kFamilyIpv4, RouteAddress{127, 0, 0, 1}}));

    ASSERT_TRUE(ResolveHost("::1", addresses));
    ASSERT_EQ(addresses.size(), 1u);
    RouteAddress loopback6{};
    loopback6[15] = 1;
    EXPECT_EQ(addresses[0], (HostAddress{kFamilyIpv6, loopback6}));

    ASSERT_TRUE(ResolveHost("localhost", addresses));
    bool loopback = false;
    for (const HostAddress& address : addresses) {
        EXPECT_TRUE(address.family == kFamilyIpv4 || address.family == kFamilyIpv6);
        loopback = loopback || address == HostAddress{kFamilyIpv4, RouteAddress{127, 0, 0, 1}} ||
                   address == HostAddress{kFamilyIpv6, loopback6};
    }
    EXPECT_TRUE(loopback);

    addresses.push_back({});
    EXPECT_FALSE(ResolveHost("", addresses));
    EXPECT_TRUE(addresses.empty());
    EXPECT_FALSE(ResolveHost(std::string_view("127.0.0.1\0x", 11), addresses));
}

} // namespace
} // namespace zavrin::wintest
