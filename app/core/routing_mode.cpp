#include "app/core/routing_mode.h"

namespace zavrin::routing_mode {

std::string toString(RoutingMode mode) {
    return "RoutingMode." + std::string(name(mode));
}

} // namespace zavrin::routing_mode
