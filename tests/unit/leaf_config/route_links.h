#pragma once

#include <string>

// Well-formed share links the tests vary one part at a time.
namespace zavrin::test_links {

inline const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline const std::string kPublicKey = "k1JrHVS-tdGccdEi59aKzyxWoHipTUN16UIO0hnHzqk";

inline std::string vless(const std::string& query,
                         const std::string& hostPort = "vl.example.com:443",
                         const std::string& fragment = "#VL") {
    return "vless://" + kUuid + "@" + hostPort + "?" + query + fragment;
}

inline const std::string kVlessQuery =
    "security=reality&sni=www.example.org&pbk=" + kPublicKey + "&sid=6ba85179e30d4fc2";

inline const std::string kTuicUser = "2dd61d77-0f5b-4e4b-9f1c-5c6e1a2b3c4d";

inline std::string tuic(const std::string& query, const std::string& user = kTuicUser + ":pw") {
    return "tuic://" + user + "@tu.example.com:8443?" + query;
}

inline std::string hysteria2(const std::string& query,
                             const std::string& hostPort = "hy.example.com:443") {
    return "hysteria2://secret@" + hostPort + "?" + query;
}

// The routes of the golden configurations.
inline const std::string kGoldenVless =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@Edge.Example.com:443?security=reality&"
    "encryption=none&type=tcp&flow=xtls-rprx-vision&sni=www.example.org&fp=firefox&pbk=" +
    kPublicKey + "&sid=6ba85179e30d4fc2#%E9%A6%99%E6%B8%AF%2001";
inline const std::string kGoldenTuic =
    "tuic://2dd61d77-0f5b-4e4b-9f1c-5c6e1a2b3c4d:p%40ss:w0rd@[2001:DB8::10]:8443?"
    "congestion_control=cubic&alpn=h3,%20h2&allow_insecure=1#TUIC";
inline const std::string kGoldenHysteria2 =
    "hy2://s3cr%2Bt@198.51.100.7:36712/?sni=hy.example.net&obfs=salamander&obfs-password=x#HY2";

} // namespace zavrin::test_links
