#pragma once

#include <string>
#include <string_view>

namespace zavrin {

// The link between this machine and the service's proxy network.
enum class LinkState {
    disconnected,
    connecting,
    connected,
    disconnecting,
    // Taking the settings back failed; the network may still point at the app.
    recoveryRequired,
};

namespace link_state {
std::string_view name(LinkState state); // "connected"
std::string toString(LinkState state);  // "LinkState.connected"
} // namespace link_state

} // namespace zavrin
