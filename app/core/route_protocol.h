#pragma once

#include <string>
#include <string_view>

namespace zavrin {

enum class RouteProtocol { vlessReality, tuic, hysteria2 };

namespace route_protocol {
std::string_view name(RouteProtocol protocol); // "vlessReality"
std::string toString(RouteProtocol protocol);  // "RouteProtocol.vlessReality"
} // namespace route_protocol

} // namespace zavrin
