// Reading a subscription's worth of share links: 10,000 links, the three protocols in the
// forms services write them, and about a fifth of odd ones: mostly rejected (other protocols,
// broken keys, local hosts), some accepted with raw brackets in their names. Reported per link.
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/core/leaf_config.h"

namespace {

constexpr std::size_t kLinks = 10'000;

std::vector<std::string> makeLinks() {
    std::mt19937 random(20240611);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const auto hex = [&](std::size_t digits) {
        std::string out;
        for (std::size_t i = 0; i < digits; ++i) {
            out.push_back("0123456789abcdef"[pick(16)]);
        }
        return out;
    };
    const auto uuid = [&] {
        return hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
    };
    const auto publicKey = [&] {
        static const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        for (int i = 0; i < 42; ++i) {
            out.push_back(alphabet[pick(64)]);
        }
        out.push_back(alphabet[pick(16) * 4]);
        return out;
    };
    const std::vector<std::string> names = {"#%E9%A6%99%E6%B8%AF%2001",
                                            "#香港 01",
                                            "#🇯🇵 东京 03",
                                            "#US-LosAngeles-04",
                                            "#%F0%9F%87%B8%F0%9F%87%AC%20Singapore",
                                            "#台湾 高速 02",
                                            ""};
    const auto host = [&] {
        switch (pick(4)) {
        case 0:
            return "203.0.113." + std::to_string(1 + pick(250));
        case 1:
            return "[2001:db8::" + hex(3) + "]";
        default:
            return "node" + std::to_string(pick(90)) + ".edge.example.com";
        }
    };
    const auto port = [&] { return std::to_string(443 + pick(40000)); };

    std::vector<std::string> links;
    links.reserve(kLinks);
    while (links.size() < kLinks) {
        const std::string name = names[pick(names.size())];
        const std::size_t kind = pick(100);
        if (kind < 35) {
            links.push_back("vless://" + uuid() + "@" + host() + ":" + port() +
                            "?encryption=none&security=reality&sni=www.example.org&fp=chrome&pbk=" +
                            publicKey() + (pick(2) ? "&sid=" + hex(2 * pick(9)) : "") +
                            "&type=tcp" + (pick(2) ? "&flow=xtls-rprx-vision" : "") +
                            "&headerType=none" + name);
        } else if (kind < 55) {
            links.push_back("tuic://" + uuid() + ":" + hex(16) + "@" + host() + ":" + port() +
                            "?congestion_control=bbr&alpn=h3%2Ch2&sni=t.example.com" +
                            (pick(3) ? "&allow_insecure=1" : "&udp_relay_mode=native") + name);
        } else if (kind < 80) {
            links.push_back(std::string(pick(2) ? "hy2://" : "hysteria2://") + hex(24) + "@" +
                            host() + ":" + port() + "/?sni=h.example.com&obfs=salamander" +
                            "&obfs-password=" + hex(12) + (pick(2) ? "&insecure=1" : "") + name);
        } else {
            switch (pick(6)) {
            case 0:
                links.push_back("vmess://eyJ2IjoiMiIsInBzIjoi5Lit6L2sIiwiYWRkIjoiMS4yLjMuNCJ9");
                break;
            case 1:
                links.push_back("ss://YWVzLTI1Ni1nY206cGFzcw@" + host() + ":" + port() + name);
                break;
            case 2: // a key one character short
                links.push_back("vless://" + uuid() + "@" + host() + ":" + port() +
                                "?security=reality&sni=a.example.com&pbk=" + publicKey().substr(1) +
                                name);
                break;
            case 3:
                links.push_back("hy2://" + hex(24) + "@localhost:" + port() + name);
                break;
            case 4:
                links.push_back("tuic://" + uuid() + "@" + host() + ":" + port() + name);
                break;
            default:
                links.push_back("hysteria2://" + hex(24) + "@" + host() + ":" + port() +
                                "?sni=h.example.com#[HK] 01");
                break;
            }
        }
    }
    return links;
}

const std::vector<std::string>& links() {
    static const std::vector<std::string> all = makeLinks();
    return all;
}

void setRates(benchmark::State& state, std::size_t accepted) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLinks));
    // Seconds per link, printed with an SI prefix ("2.1u" is 2.1 microseconds).
    state.counters["per_link"] = benchmark::Counter(static_cast<double>(kLinks),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
    state.counters["accepted"] = static_cast<double>(accepted);
}

// The throwing form, as a caller that catches the format error per line would use it.
void BM_FromUri(benchmark::State& state) {
    const std::vector<std::string>& all = links();
    std::size_t accepted = 0;
    for (auto _ : state) {
        accepted = 0;
        for (const std::string& link : all) {
            try {
                benchmark::DoNotOptimize(zavrin::LeafRoute::fromUri(link));
                ++accepted;
            } catch (const zavrin::RouteFormatError&) {
            }
        }
    }
    setRates(state, accepted);
}
BENCHMARK(BM_FromUri)->Unit(benchmark::kMillisecond);

void BM_TryFromUri(benchmark::State& state) {
    const std::vector<std::string>& all = links();
    std::size_t accepted = 0;
    for (auto _ : state) {
        accepted = 0;
        for (const std::string& link : all) {
            auto route = zavrin::LeafRoute::tryFromUri(link);
            accepted += route.has_value();
            benchmark::DoNotOptimize(route);
        }
    }
    setRates(state, accepted);
}
BENCHMARK(BM_TryFromUri)->Unit(benchmark::kMillisecond);

// Parsing plus the route key, which the list needs for every route it shows.
void BM_FromUriWithRouteKey(benchmark::State& state) {
    const std::vector<std::string>& all = links();
    std::size_t accepted = 0;
    for (auto _ : state) {
        accepted = 0;
        for (const std::string& link : all) {
            if (auto route = zavrin::LeafRoute::tryFromUri(link)) {
                benchmark::DoNotOptimize(route->routeKey().data());
                ++accepted;
            }
        }
    }
    setRates(state, accepted);
}
BENCHMARK(BM_FromUriWithRouteKey)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
