#pragma once

#include <string>

namespace zavrin {

// The desktop mode's single-instance lock: an exclusive flock on "ZavrinDesktop.lock" in the
// user's runtime folder, held until this object goes (or the process ends).
class SingleInstanceLock {
public:
    enum class Outcome { Acquired, HeldElsewhere, Failed };

    SingleInstanceLock() = default;
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    Outcome Acquire();

private:
    int _fd = -1;
};

} // namespace zavrin
