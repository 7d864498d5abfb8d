#pragma once

#include <exception>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/route_protocol.h"
#include "app/core/routing_mode.h"

class QDebug;

namespace zavrin {

// The one error of fromUri, whatever the cause: its text never names the link or any part of
// it.
class RouteFormatError : public std::exception {
public:
    static constexpr const char* message = "当前线路配置暂不受支持，请联系管理员更新线路";
    const char* what() const noexcept override { return message; }
};

// A caller passed a value the configuration cannot be built from (a port out of range).
class ArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Its presence asks for a core in TUN mode.
struct WindowsTunSettings {};

// One proxy server of the subscription, read from its share link. Immutable. Copies share the
// route key once it has been worked out.
class LeafRoute {
public:
    // Fails with RouteFormatError for every link it does not accept.
    static LeafRoute fromUri(std::string_view text);
    // The same reading without the exception, for callers that skip rejected links.
    static std::optional<LeafRoute> tryFromUri(std::string_view text);

    // The link as received, trimmed. It holds the route's secrets: never log it.
    const std::string& link() const { return _link; }
    // 64 lowercase hexadecimal characters naming the route towards the service and across
    // refreshes of the list; the display name is not part of it.
    const std::string& routeKey() const;
    RouteProtocol protocol() const { return _protocol; }
    const std::string& name() const { return _name; }
    const std::string& server() const { return _server; }
    int serverPort() const { return _serverPort; }
    const std::string& uuid() const { return _uuid; }
    const std::string& password() const { return _password; }
    const std::string& serverName() const { return _serverName; }
    const std::string& publicKey() const { return _publicKey; }
    const std::string& shortId() const { return _shortId; }
    // The fingerprint and the congestion control as the link spells them; toSingBoxOutbound
    // writes the core's words.
    const std::string& fingerprint() const { return _fingerprint; }
    const std::string& flow() const { return _flow; }
    const std::string& congestionControl() const { return _congestionControl; }
    const std::vector<std::string>& alpn() const { return _alpn; }
    bool insecure() const { return _insecure; }

    bool sameRouteAs(const LeafRoute& other) const { return routeKey() == other.routeKey(); }

    // The whole configuration the core reads on its standard input; the caller writes it with
    // dump() (compact, UTF-8). Rule paths are UTF-8. Throws ArgumentError for bad ports, then
    // RouteFormatError as toSingBoxOutbound does.
    nlohmann::ordered_json configuration(std::optional<std::string_view> geoipPath,
                                         std::optional<std::string_view> geositePath, int localPort,
                                         RoutingMode mode, std::optional<int> systemProxyPort,
                                         std::optional<WindowsTunSettings> tun) const;
    // The outbound tagged "proxy". The congestion control and the fingerprint are written in the
    // core's own words ("New Reno" as "new_reno"); a value the core would refuse whatever its
    // spelling throws RouteFormatError, so no core is started to fail on it.
    nlohmann::ordered_json toSingBoxOutbound() const;

    // Always "LeafRoute(redacted)": links, identifiers and passwords never reach a log.
    static constexpr std::string_view redacted = "LeafRoute(redacted)";
    std::string toString() const { return std::string(redacted); }

private:
    struct KeyCache;
    struct Parser;

    LeafRoute() = default;
    std::string _subscriptionKey() const;

    std::string _link;
    RouteProtocol _protocol = RouteProtocol::vlessReality;
    std::string _name;
    std::string _server;
    int _serverPort = 0;
    std::string _uuid;
    std::string _password;
    std::string _serverName;
    std::string _publicKey;
    std::string _shortId;
    std::string _fingerprint;
    std::string _flow;
    std::string _congestionControl;
    std::vector<std::string> _alpn;
    bool _insecure = false;
    std::shared_ptr<KeyCache> _key; // null only in a moved-from route
};

std::ostream& operator<<(std::ostream& out, const LeafRoute& route);
QDebug operator<<(QDebug debug, const LeafRoute& route);

} // namespace zavrin
