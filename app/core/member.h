#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/iso8601.h"

namespace zavrin {

// The account's membership record. Time-dependent answers take the present instant from the
// caller's scheduler, so a member turns unable to connect by itself when its term runs out.
struct Member {
    std::string email;
    std::string reason; // the service's status word; "checking" while the record is fetched
    std::string subUrl;
    bool valid = false;
    bool leaseRequired = false; // JSON key "connectionLeaseVersion"
    std::optional<Instant> expiresAt;

    // Missing or null members read as empty; a member of the wrong JSON type throws
    // JsonTypeError, as does a value that is not an object.
    static Member fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;

    bool canConnect(Instant now) const;
    std::string statusLabel(Instant now) const;
    // Uses the machine's local calendar date of the expiry.
    std::string expiryLabel() const;

    bool operator==(const Member&) const = default;
};

} // namespace zavrin
