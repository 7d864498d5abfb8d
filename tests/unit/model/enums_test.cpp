#include <gtest/gtest.h>

#include "app/core/link_state.h"
#include "app/core/route_protocol.h"
#include "app/core/routing_mode.h"

namespace zavrin {
namespace {

TEST(LinkState, TextForm) {
    const std::pair<LinkState, const char*> cases[] = {
        {LinkState::disconnected, "LinkState.disconnected"},
        {LinkState::connecting, "LinkState.connecting"},
        {LinkState::connected, "LinkState.connected"},
        {LinkState::disconnecting, "LinkState.disconnecting"},
        {LinkState::recoveryRequired, "LinkState.recoveryRequired"},
    };
    for (const auto& [state, text] : cases) {
        EXPECT_EQ(link_state::toString(state), text);
    }
}

TEST(RoutingMode, FromStoredTakesOnlyTheExactWordGlobal) {
    const std::pair<const char*, RoutingMode> cases[] = {
        {"global", RoutingMode::global}, {"Global", RoutingMode::smart},
        {"GLOBAL", RoutingMode::smart},  {"global\n", RoutingMode::smart},
        {"", RoutingMode::smart},        {"smart", RoutingMode::smart},
    };
    for (const auto& [text, mode] : cases) {
        EXPECT_EQ(routing_mode::fromStored(text), mode) << '"' << text << '"';
    }
    EXPECT_EQ(routing_mode::toString(RoutingMode::smart), "RoutingMode.smart");
    EXPECT_EQ(routing_mode::toString(RoutingMode::global), "RoutingMode.global");
}

TEST(RouteProtocol, TextForm) {
    EXPECT_EQ(route_protocol::toString(RouteProtocol::vlessReality), "RouteProtocol.vlessReality");
    EXPECT_EQ(route_protocol::toString(RouteProtocol::tuic), "RouteProtocol.tuic");
    EXPECT_EQ(route_protocol::toString(RouteProtocol::hysteria2), "RouteProtocol.hysteria2");
}

} // namespace
} // namespace zavrin
