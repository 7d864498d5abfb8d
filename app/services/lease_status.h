#pragma once

namespace zavrin {

// What the tunnel needs of a connection lease: whether the service's permission still holds.
// The connection lease implements it; tests use a flag.
class LeaseStatus {
public:
    virtual ~LeaseStatus() = default;
    // Not ended and not past its deadline; an unconfirmed lease is never active.
    virtual bool active() const = 0;
};

} // namespace zavrin
