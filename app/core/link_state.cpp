#include "app/core/link_state.h"

namespace zavrin::link_state {

std::string_view name(LinkState state) {
    switch (state) {
    case LinkState::disconnected:
        return "disconnected";
    case LinkState::connecting:
        return "connecting";
    case LinkState::connected:
        return "connected";
    case LinkState::disconnecting:
        return "disconnecting";
    case LinkState::recoveryRequired:
        return "recoveryRequired";
    }
    return "disconnected";
}

std::string toString(LinkState state) {
    return "LinkState." + std::string(name(state));
}

} // namespace zavrin::link_state
