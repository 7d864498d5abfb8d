#include "app/core/route_protocol.h"

namespace zavrin::route_protocol {

std::string_view name(RouteProtocol protocol) {
    switch (protocol) {
    case RouteProtocol::vlessReality:
        return "vlessReality";
    case RouteProtocol::tuic:
        return "tuic";
    case RouteProtocol::hysteria2:
        return "hysteria2";
    }
    return "vlessReality";
}

std::string toString(RouteProtocol protocol) {
    return "RouteProtocol." + std::string(name(protocol));
}

} // namespace zavrin::route_protocol
