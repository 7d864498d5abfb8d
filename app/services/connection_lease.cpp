#include "app/services/connection_lease.h"

#include <QRandomGenerator>

namespace zavrin {

ConnectionLease::ConnectionLease(std::string session, std::string routeKey, Clock clock,
                                 const RandomBytes& random)
    : _session(std::move(session)), _routeKey(std::move(routeKey)), _clock(std::move(clock)) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::array<std::uint8_t, 8> bytes = random();
    _connectionId.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        _connectionId.push_back(kDigits[byte >> 4]);
        _connectionId.push_back(kDigits[byte & 0x0F]);
    }
}

std::array<std::uint8_t, 8> ConnectionLease::systemRandom() {
    std::array<quint32, 2> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
    }
    return bytes;
}

bool ConnectionLease::active() const {
    return !_ended && remaining() > std::chrono::nanoseconds::zero();
}

void ConnectionLease::confirm(const LeaseGrant& grant, std::chrono::nanoseconds startedAt) {
    _deadline = startedAt + grant.ttl;
    _renewAt = startedAt + grant.renewAfter;
}

} // namespace zavrin
