// Any input gives a route or the one format error; an accepted route always serialises (every
// text it carries is well-formed UTF-8) and always prints redacted. Its configuration either
// writes the congestion control and the fingerprint in words the core takes, or fails with the
// same format error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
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

bool oneOf(const nlohmann::ordered_json& value, std::initializer_list<std::string_view> words) {
    for (std::string_view word : words) {
        if (value == word) {
            return true;
        }
    }
    return false;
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

    nlohmann::ordered_json built;
    try {
        built = route->configuration("/r/geoip-cn.srs", "/r/geosite-cn.srs", 20001,
                                     zavrin::RoutingMode::smart, 20002, std::nullopt);
    } catch (const zavrin::RouteFormatError&) {
        // Only the two values the core may refuse stop it, and Hysteria2 carries neither.
        check(route->protocol() != zavrin::RouteProtocol::hysteria2);
        bool refused = false;
        try {
            (void)route->toSingBoxOutbound();
        } catch (const zavrin::RouteFormatError&) {
            refused = true;
        }
        check(refused);
        return 0;
    }
    const nlohmann::ordered_json& outbound = built.at("outbounds").at(0);
    if (route->protocol() == zavrin::RouteProtocol::tuic) {
        check(oneOf(outbound.at("congestion_control"), {"", "cubic", "new_reno", "bbr"}));
    }
    if (route->protocol() == zavrin::RouteProtocol::vlessReality) {
        check(oneOf(outbound.at("tls").at("utls").at("fingerprint"),
                    {"", "chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                     "chrome_pq", "chrome_pq_psk", "firefox", "edge", "safari", "360", "qq", "ios",
                     "android", "random", "randomized"}));
    }
    const std::string config = built.dump();
    check(nlohmann::ordered_json::parse(config).dump() == config);
    nlohmann::ordered_json name = route->name();
    (void)name.dump();
    return 0;
}
