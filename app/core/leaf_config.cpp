#include "app/core/leaf_config.h"

#include <algorithm>
#include <mutex>
#include <ostream>
#include <utility>

#include "app/core/sha256.h"
#include "app/core/share_link_uri.h"

namespace zavrin {

namespace {

constexpr std::string_view kDefaultName = "Zavrin线路";
constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char toLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), toLower);
    return out;
}

// ^[a-fA-F0-9]{8}(-[a-fA-F0-9]{4}){3}-[a-fA-F0-9]{12}$
bool isIdentifier(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) {
            return false;
        }
    }
    return true;
}

// ^[a-zA-Z0-9.-]+$
bool isRealityServerName(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return isAlnum(c) || c == '.' || c == '-'; });
}

// ^([a-fA-F0-9]{2}){0,8}$
bool isShortId(std::string_view text) {
    return text.size() % 2 == 0 && text.size() <= 16 &&
           std::all_of(text.begin(), text.end(), isHex);
}

int base64UrlValue(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '-') {
        return 62;
    }
    if (c == '_') {
        return 63;
    }
    return -1;
}

// ^[A-Za-z0-9_-]{43}$ and a strict URL-safe Base64 decoding to 32 bytes: 43 characters carry
// 258 bits, so the last character's two spare bits must be zero, as a strict decoder demands.
bool isRealityPublicKey(std::string_view text) {
    if (text.size() != 43) {
        return false;
    }
    for (char c : text) {
        if (base64UrlValue(c) < 0) {
            return false;
        }
    }
    return (base64UrlValue(text.back()) & 0x03) == 0;
}

// A DNS name, or an IPv4 address (which is written with the same characters).
bool isDnsName(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return isAlnum(c) || c == '.' || c == '-' || c == '_'; });
}

struct QueryItem {
    std::string key;
    std::string value;
};

// Form data: "&" separates items, the first "=" splits key from value, "+" is a blank.
bool readQuery(std::string_view query, std::vector<QueryItem>& items) {
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        if (!item.empty()) {
            const std::size_t eq = item.find('=');
            QueryItem decoded;
            if (!share_link::percentDecode(item.substr(0, eq), true, decoded.key)) {
                return false;
            }
            if (eq != std::string_view::npos &&
                !share_link::percentDecode(item.substr(eq + 1), true, decoded.value)) {
                return false;
            }
            items.push_back(std::move(decoded));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    // A repeated key is ambiguous (which "sni" did the service mean?), so it rejects the link,
    // also when the values agree.
    std::vector<std::string_view> keys;
    keys.reserve(items.size());
    for (const QueryItem& item : items) {
        keys.emplace_back(item.key);
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

const std::string* find(const std::vector<QueryItem>& items, std::string_view key) {
    for (const QueryItem& item : items) {
        if (item.key == key) {
            return &item.value;
        }
    }
    return nullptr;
}

std::string valueOr(const std::vector<QueryItem>& items, std::string_view key,
                    std::string_view fallback) {
    const std::string* value = find(items, key);
    return value ? *value : std::string(fallback);
}

std::vector<std::string> readAlpn(const std::vector<QueryItem>& items) {
    std::vector<std::string> alpn;
    const std::string* given = find(items, "alpn");
    std::string_view text = given ? std::string_view(*given) : std::string_view("h3");
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view piece = share_link::trimWhiteSpace(text.substr(0, comma));
        if (!piece.empty()) {
            alpn.emplace_back(piece);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    if (alpn.empty()) {
        alpn.emplace_back("h3");
    }
    return alpn;
}

bool readInsecure(const std::vector<QueryItem>& items) {
    for (std::string_view key : {"insecure", "allow_insecure", "allowInsecure"}) {
        const std::string* value = find(items, key);
        if (value && *value == "1") {
            return true;
        }
    }
    return false;
}

// Links carry the TUIC congestion control and the uTLS fingerprint as people spell them ("new
// reno", "NewReno", "Chrome"), and the link rules accept any value; the core takes only its own
// words and refuses to start on anything else. A spelling is folded (trimmed, lower case, each
// run of blanks, dashes and underscores between words read as one underscore) and then looked
// up.
std::string foldSpelling(std::string_view text) {
    std::string folded;
    bool separator = false;
    for (char c : share_link::trimWhiteSpace(text)) {
        if (c == ' ' || c == '-' || c == '_') {
            separator = true;
            continue;
        }
        if (separator && !folded.empty()) {
            folded.push_back('_');
        }
        separator = false;
        folded.push_back(toLower(c));
    }
    return folded;
}

struct Spelling {
    std::string_view folded;
    std::string_view core;
};

// sing-box 1.12 knows "cubic", "new_reno" and "bbr"; empty leaves its default. Elsewhere the
// core itself calls New Reno "reno".
constexpr Spelling kCongestionControls[] = {
    {"", ""},
    {"cubic", "cubic"},
    {"bbr", "bbr"},
    {"new_reno", "new_reno"},
    {"newreno", "new_reno"},
    {"reno", "new_reno"},
};

// The uTLS fingerprints of sing-box 1.12; empty is its default (chrome).
constexpr std::string_view kFingerprints[] = {
    "",
    "chrome",
    "chrome_psk",
    "chrome_psk_shuffle",
    "chrome_padding_psk_shuffle",
    "chrome_pq",
    "chrome_pq_psk",
    "firefox",
    "edge",
    "safari",
    "360",
    "qq",
    "ios",
    "android",
    "random",
    "randomized",
};

std::string coreCongestionControl(std::string_view value) {
    const std::string folded = foldSpelling(value);
    for (const Spelling& spelling : kCongestionControls) {
        if (spelling.folded == folded) {
            return std::string(spelling.core);
        }
    }
    throw RouteFormatError();
}

std::string coreFingerprint(std::string_view value) {
    std::string folded = foldSpelling(value);
    if (std::find(std::begin(kFingerprints), std::end(kFingerprints), folded) ==
        std::end(kFingerprints)) {
        throw RouteFormatError();
    }
    return folded;
}

bool inPortRange(int port) {
    return port >= 1024 && port <= 65535;
}

nlohmann::ordered_json mixedInbound(std::string_view tag, int port) {
    nlohmann::ordered_json inbound;
    inbound["type"] = "mixed";
    inbound["tag"] = tag;
    inbound["listen"] = "127.0.0.1";
    inbound["listen_port"] = port;
    return inbound;
}

nlohmann::ordered_json localRuleSet(std::string_view tag, std::string_view path) {
    nlohmann::ordered_json ruleSet;
    ruleSet["tag"] = tag;
    ruleSet["type"] = "local";
    ruleSet["format"] = "binary";
    ruleSet["path"] = path;
    return ruleSet;
}

} // namespace

struct LeafRoute::KeyCache {
    std::once_flag once;
    std::string value;
};

struct LeafRoute::Parser {
    static bool parse(std::string_view text, LeafRoute& route);
    static bool readVless(const std::vector<QueryItem>& query, std::string_view userinfo,
                          LeafRoute& route);
    static bool readTuic(const std::vector<QueryItem>& query,
                         std::optional<std::string_view> userinfo, LeafRoute& route);
    static bool readHysteria2(const std::vector<QueryItem>& query, std::string_view userinfo,
                              LeafRoute& route);
};

bool LeafRoute::Parser::parse(std::string_view text, LeafRoute& route) {
    const std::string_view link = share_link::trimWhiteSpace(text);
    // "hy2://rest" reads as "hysteria2://rest": the rest parses the same under either scheme.
    const bool shortHysteria2 = link.starts_with("hy2://");
    const std::optional<share_link::UriParts> uri = share_link::parseUri(link);
    if (!uri) {
        return false;
    }

    std::vector<QueryItem> query;
    if (uri->query && !readQuery(*uri->query, query)) {
        return false;
    }

    std::string host;
    if (uri->hostIsIpLiteral) {
        host = lowerAscii(uri->host.substr(1, uri->host.size() - 2));
    } else {
        if (!share_link::percentDecode(uri->host, false, host) || !isDnsName(host)) {
            return false;
        }
        host = lowerAscii(host);
    }

    // An explicit port from 1 to 65535; leading zeros are still digits of the port.
    if (!uri->port || uri->port->empty()) {
        return false;
    }
    long port = 0;
    for (char c : *uri->port) {
        port = port * 10 + (c - '0');
        if (port > 65535) {
            return false;
        }
    }
    if (port < 1) {
        return false;
    }

    if (host.empty() || host == "localhost" || host == "127.0.0.1" || host == "::1" ||
        host == "0.0.0.0") {
        return false;
    }

    std::string name;
    if (uri->fragment && !uri->fragment->empty()) {
        if (!share_link::percentDecode(*uri->fragment, false, name)) {
            return false;
        }
    } else {
        name = kDefaultName;
    }

    route._link = link;
    route._name = std::move(name);
    route._server = std::move(host);
    route._serverPort = static_cast<int>(port);

    const std::string scheme = shortHysteria2 ? std::string("hysteria2") : lowerAscii(uri->scheme);
    const std::string_view userinfo = uri->userinfo.value_or(std::string_view());
    if (scheme == "vless") {
        return readVless(query, userinfo, route);
    }
    if (scheme == "tuic") {
        return readTuic(query, uri->userinfo, route);
    }
    if (scheme == "hysteria2") {
        return readHysteria2(query, userinfo, route);
    }
    return false;
}

bool LeafRoute::Parser::readVless(const std::vector<QueryItem>& query, std::string_view userinfo,
                                  LeafRoute& route) {
    std::string uuid;
    if (!share_link::percentDecode(userinfo, false, uuid) || !isIdentifier(uuid)) {
        return false;
    }
    const std::string* security = find(query, "security");
    if (!security || *security != "reality") {
        return false;
    }
    std::string flow = valueOr(query, "flow", "");
    if (!flow.empty() && flow != kVisionFlow) {
        return false;
    }
    const std::string type = valueOr(query, "type", "tcp");
    if (type != "tcp" && type != "raw") {
        return false;
    }
    if (valueOr(query, "encryption", "none") != "none") {
        return false;
    }
    const std::string* sni = find(query, "sni");
    if (!sni || !isRealityServerName(*sni)) {
        return false;
    }
    std::string shortId = valueOr(query, "sid", "");
    if (!isShortId(shortId)) {
        return false;
    }
    const std::string* publicKey = find(query, "pbk");
    if (!publicKey || !isRealityPublicKey(*publicKey)) {
        return false;
    }

    route._protocol = RouteProtocol::vlessReality;
    route._uuid = std::move(uuid);
    route._serverName = *sni;
    route._publicKey = *publicKey;
    route._shortId = std::move(shortId);
    route._fingerprint = valueOr(query, "fp", "chrome");
    route._flow = std::move(flow);
    return true;
}

bool LeafRoute::Parser::readTuic(const std::vector<QueryItem>& query,
                                 std::optional<std::string_view> userinfo, LeafRoute& route) {
    if (!userinfo) {
        return false;
    }
    const std::size_t colon = userinfo->find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == userinfo->size()) {
        return false;
    }
    std::string uuid;
    std::string password;
    if (!share_link::percentDecode(userinfo->substr(0, colon), false, uuid) ||
        !share_link::percentDecode(userinfo->substr(colon + 1), false, password)) {
        return false;
    }
    std::string serverName = valueOr(query, "sni", route._server);
    if (!isIdentifier(uuid) || password.empty() || serverName.empty()) {
        return false;
    }

    route._protocol = RouteProtocol::tuic;
    route._uuid = std::move(uuid);
    route._password = std::move(password);
    route._serverName = std::move(serverName);
    route._alpn = readAlpn(query);
    route._insecure = readInsecure(query);
    route._congestionControl = valueOr(query, "congestion_control", "bbr");
    return true;
}

bool LeafRoute::Parser::readHysteria2(const std::vector<QueryItem>& query,
                                      std::string_view userinfo, LeafRoute& route) {
    std::string password;
    if (!share_link::percentDecode(userinfo, false, password)) {
        return false;
    }
    std::string serverName = valueOr(query, "sni", route._server);
    if (password.empty() || serverName.empty()) {
        return false;
    }

    route._protocol = RouteProtocol::hysteria2;
    route._password = std::move(password);
    route._serverName = std::move(serverName);
    route._alpn = readAlpn(query);
    route._insecure = readInsecure(query);
    return true;
}

std::optional<LeafRoute> LeafRoute::tryFromUri(std::string_view text) {
    LeafRoute route;
    if (!Parser::parse(text, route)) {
        return std::nullopt;
    }
    route._key = std::make_shared<KeyCache>();
    return route;
}

LeafRoute LeafRoute::fromUri(std::string_view text) {
    std::optional<LeafRoute> route = tryFromUri(text);
    if (!route) {
        throw RouteFormatError();
    }
    return std::move(*route);
}

std::string LeafRoute::_subscriptionKey() const {
    std::string_view text = share_link::trimWhiteSpace(_link);
    text = text.substr(0, text.find('#'));
    return sha256Hex(text);
}

const std::string& LeafRoute::routeKey() const {
    if (!_key) {
        static const std::string none;
        return none;
    }
    std::call_once(_key->once, [this] { _key->value = _subscriptionKey(); });
    return _key->value;
}

nlohmann::ordered_json LeafRoute::toSingBoxOutbound() const {
    using nlohmann::ordered_json;
    ordered_json outbound;
    ordered_json tls;
    tls["enabled"] = true;
    tls["server_name"] = _serverName;

    switch (_protocol) {
    case RouteProtocol::vlessReality: {
        outbound["type"] = "vless";
        outbound["tag"] = "proxy";
        outbound["server"] = _server;
        outbound["server_port"] = _serverPort;
        outbound["uuid"] = _uuid;
        if (!_flow.empty()) {
            outbound["flow"] = _flow;
        }
        if (_flow == kVisionFlow) {
            outbound["packet_encoding"] = "xudp";
        }
        ordered_json utls;
        utls["enabled"] = true;
        utls["fingerprint"] = coreFingerprint(_fingerprint);
        ordered_json reality;
        reality["enabled"] = true;
        reality["public_key"] = _publicKey;
        if (!_shortId.empty()) {
            reality["short_id"] = _shortId;
        }
        tls["utls"] = std::move(utls);
        tls["reality"] = std::move(reality);
        outbound["tls"] = std::move(tls);
        break;
    }
    case RouteProtocol::tuic:
        outbound["type"] = "tuic";
        outbound["tag"] = "proxy";
        outbound["server"] = _server;
        outbound["server_port"] = _serverPort;
        outbound["uuid"] = _uuid;
        outbound["password"] = _password;
        outbound["congestion_control"] = coreCongestionControl(_congestionControl);
        outbound["udp_relay_mode"] = "native";
        tls["alpn"] = _alpn;
        tls["insecure"] = _insecure;
        outbound["tls"] = std::move(tls);
        break;
    case RouteProtocol::hysteria2:
        outbound["type"] = "hysteria2";
        outbound["tag"] = "proxy";
        outbound["server"] = _server;
        outbound["server_port"] = _serverPort;
        outbound["password"] = _password;
        tls["alpn"] = _alpn;
        tls["insecure"] = _insecure;
        outbound["tls"] = std::move(tls);
        break;
    }
    return outbound;
}

nlohmann::ordered_json LeafRoute::configuration(std::optional<std::string_view> geoipPath,
                                                std::optional<std::string_view> geositePath,
                                                int localPort, RoutingMode mode,
                                                std::optional<int> systemProxyPort,
                                                std::optional<WindowsTunSettings> tun) const {
    using nlohmann::ordered_json;
    if (!inPortRange(localPort)) {
        throw ArgumentError("本地端口无效");
    }
    if (systemProxyPort && (!inPortRange(*systemProxyPort) || *systemProxyPort == localPort)) {
        throw ArgumentError("系统代理端口无效");
    }
    const bool smartRules = mode == RoutingMode::smart && geoipPath && !geoipPath->empty() &&
                            geositePath && !geositePath->empty();

    ordered_json log;
    log["level"] = "warn";
    log["timestamp"] = false;

    ordered_json remote;
    remote["tag"] = "remote";
    remote["type"] = "https";
    remote["server"] = "1.1.1.1";
    remote["detour"] = "proxy";
    ordered_json directDns;
    directDns["tag"] = "direct-dns";
    directDns["type"] = "udp";
    directDns["server"] = "223.5.5.5";
    ordered_json noIpv6;
    noIpv6["query_type"] = ordered_json::array({"AAAA"});
    noIpv6["action"] = "predefined";
    noIpv6["rcode"] = "NOERROR";
    ordered_json dnsRules = ordered_json::array({std::move(noIpv6)});
    if (smartRules) {
        ordered_json domestic;
        domestic["rule_set"] = ordered_json::array({"geosite-cn"});
        domestic["server"] = "direct-dns";
        dnsRules.push_back(std::move(domestic));
    }
    ordered_json dns;
    dns["servers"] = ordered_json::array({std::move(remote), std::move(directDns)});
    dns["rules"] = std::move(dnsRules);
    dns["final"] = "remote";
    dns["strategy"] = "ipv4_only";

    ordered_json inbounds = ordered_json::array({mixedInbound("mixed-in", localPort)});
    if (systemProxyPort) {
        inbounds.push_back(mixedInbound("system-proxy-in", *systemProxyPort));
    }
    if (tun) {
        ordered_json tunIn;
        tunIn["type"] = "tun";
        tunIn["tag"] = "tun-in";
        tunIn["interface_name"] = "Zavrin";
        tunIn["address"] = ordered_json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"});
        tunIn["mtu"] = 1400;
        tunIn["auto_route"] = true;
        tunIn["strict_route"] = true;
        tunIn["stack"] = "gvisor";
        inbounds.push_back(std::move(tunIn));
    }

    ordered_json direct;
    direct["type"] = "direct";
    direct["tag"] = "direct";
    ordered_json outbounds = ordered_json::array({toSingBoxOutbound(), std::move(direct)});

    ordered_json rules = ordered_json::array();
    ordered_json sniff;
    sniff["action"] = "sniff";
    rules.push_back(std::move(sniff));
    ordered_json dnsProtocol;
    dnsProtocol["protocol"] = "dns";
    dnsProtocol["action"] = "hijack-dns";
    rules.push_back(std::move(dnsProtocol));
    ordered_json dnsPort;
    dnsPort["port"] = 53;
    dnsPort["action"] = "hijack-dns";
    rules.push_back(std::move(dnsPort));
    // The connectivity probe goes through the local inbound and must reach the route's server
    // whatever the mode.
    ordered_json local;
    local["inbound"] = ordered_json::array({"mixed-in"});
    local["outbound"] = "proxy";
    rules.push_back(std::move(local));
    ordered_json ipv6;
    ipv6["ip_cidr"] = ordered_json::array({"::/0"});
    ipv6["action"] = "reject";
    rules.push_back(std::move(ipv6));
    ordered_json privateNets;
    privateNets["ip_is_private"] = true;
    privateNets["outbound"] = "direct";
    rules.push_back(std::move(privateNets));
    if (smartRules) {
        ordered_json domestic;
        domestic["rule_set"] = ordered_json::array({"geosite-cn", "geoip-cn"});
        domestic["outbound"] = "direct";
        rules.push_back(std::move(domestic));
    }
    ordered_json route;
    route["auto_detect_interface"] = true;
    route["default_domain_resolver"] = "direct-dns";
    route["rules"] = std::move(rules);
    if (smartRules) {
        route["rule_set"] = ordered_json::array(
            {localRuleSet("geosite-cn", *geositePath), localRuleSet("geoip-cn", *geoipPath)});
    }
    route["final"] = "proxy";

    ordered_json config;
    config["log"] = std::move(log);
    config["dns"] = std::move(dns);
    config["inbounds"] = std::move(inbounds);
    config["outbounds"] = std::move(outbounds);
    config["route"] = std::move(route);
    return config;
}

std::ostream& operator<<(std::ostream& out, const LeafRoute&) {
    return out << LeafRoute::redacted;
}

} // namespace zavrin
