// Any input gives a route or the one format error; an accepted route always serialises (every
// text it carries is well-formed UTF-8) and always prints redacted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "app/core/leaf_config.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<zavrin::LeafRoute> route;
    try {
        route = zavrin::LeafRoute::fromUri(text);
    } catch (const zavrin::RouteFormatError&) {
        check(!zavrin::LeafRoute::tryFromUri(text).has_value());
        return 0;
    }
    check(zavrin::LeafRoute::tryFromUri(text).has_value());

    check(route->serverPort() >= 1 && route->serverPort() <= 65535);
    check(!route->server().empty() && !route->serverName().empty());
    check(route->server().find_first_of("[]ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
    check(route->routeKey().size() == 64);
    check(route->toString() == "LeafRoute(redacted)");
    std::ostringstream printed;
    printed << *route;
    check(printed.str() == "LeafRoute(redacted)");

    const std::string config = route
                                   ->configuration("/r/geoip-cn.srs", "/r/geosite-cn.srs", 20001,
                                                   zavrin::RoutingMode::smart, 20002, std::nullopt)
                                   .dump();
    check(nlohmann::ordered_json::parse(config).dump() == config);
    nlohmann::ordered_json name = route->name();
    (void)name.dump();
    return 0;
}
