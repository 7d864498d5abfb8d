#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/services/api.h"
#include "app/services/lease_status.h"

namespace zavrin {

// The service's permission for one connect attempt. The tunnel asks it whether it still holds;
// the lease calls carry its own session, never the client's current one, so a renewal in flight
// during a sign-out still speaks only for the account that took the lease.
class ConnectionLease final : public LeaseStatus {
public:
    // Monotonic time; lease times never move with the wall clock.
    using Clock = std::function<std::chrono::nanoseconds()>;
    // Eight bytes from a cryptographically secure source: the identifier names this connection
    // towards the service, and a guessable one would let another client renew or release it.
    using RandomBytes = std::function<std::array<std::uint8_t, 8>()>;

    ConnectionLease(std::string session, std::string routeKey, Clock clock,
                    const RandomBytes& random = systemRandom);

    // The operating system's secure source, through QRandomGenerator::system().
    static std::array<std::uint8_t, 8> systemRandom();

    // 16 lowercase hexadecimal characters.
    const std::string& connectionId() const { return _connectionId; }
    const std::string& session() const { return _session; }
    const std::string& routeKey() const { return _routeKey; }

    // Zero until confirmed.
    std::chrono::nanoseconds deadline() const { return _deadline; }
    std::chrono::nanoseconds renewAt() const { return _renewAt; }
    bool ended() const { return _ended; }
    // Once ended the lease is never renewed or ended again.
    void end() { _ended = true; }

    // Negative once passed.
    std::chrono::nanoseconds remaining() const { return _deadline - _clock(); }
    std::chrono::nanoseconds untilRenewal() const { return _renewAt - _clock(); }
    // Not ended and before its deadline; an unconfirmed lease is never active.
    bool active() const override;

    // `startedAt` is the clock just before the request that gave `grant`, so the time the
    // answer took counts against the lease.
    void confirm(const LeaseGrant& grant, std::chrono::nanoseconds startedAt);

    // What the lease calls send.
    LeaseTicket ticket() const { return {_connectionId, _session, _routeKey}; }

private:
    std::string _connectionId;
    std::string _session;
    std::string _routeKey;
    Clock _clock;
    std::chrono::nanoseconds _deadline{0};
    std::chrono::nanoseconds _renewAt{0};
    bool _ended = false;
};

} // namespace zavrin
