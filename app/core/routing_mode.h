#pragma once

#include <string>
#include <string_view>

namespace zavrin {

// smart: split routing with the rule sets; global: everything through the proxy.
enum class RoutingMode { smart, global };

namespace routing_mode {
// Only the exact stored text "global" selects global routing; anything else, the empty text
// and "Global" included, falls back to the safe default.
inline RoutingMode fromStored(std::string_view text) {
    return text == "global" ? RoutingMode::global : RoutingMode::smart;
}
inline std::string_view name(RoutingMode mode) {
    return mode == RoutingMode::global ? "global" : "smart";
}
std::string toString(RoutingMode mode); // "RoutingMode.smart"
} // namespace routing_mode

} // namespace zavrin
