#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "app/core/scheduler.h"

namespace zavrin::test {

// Time that moves only when the test says so. advance() fires every timer that falls due, in
// order of due time (ties in order of creation), and lets the Qt event loop run between firings
// so coroutines resumed by a timer make progress before the next one fires.
class VirtualScheduler final : public Scheduler {
public:
    explicit VirtualScheduler(WallTime start = defaultStart());
    ~VirtualScheduler() override { *_self = nullptr; }
    VirtualScheduler(const VirtualScheduler&) = delete;
    VirtualScheduler& operator=(const VirtualScheduler&) = delete;

    WallTime now() const override {
        return _wallStart + std::chrono::duration_cast<std::chrono::microseconds>(_elapsed);
    }
    std::chrono::nanoseconds elapsed() const override { return _elapsed; }
    Timer singleShot(std::chrono::milliseconds delay, Callback callback) override;
    Timer periodic(std::chrono::milliseconds interval, Callback callback) override;

    void advance(std::chrono::milliseconds by);
    // Jumps to the next due timer and fires it (and every timer due at the same instant).
    // Returns false when no timer is pending.
    bool advanceToNextTimer();
    // Runs queued Qt events (coroutines resumed by queued calls, deferred deletes) without
    // moving time.
    static void drainEvents();

    // Moves the wall clock alone, as when the user changes the system time.
    void setWallClock(WallTime wall);

    std::size_t pendingTimers() const { return _timers.size(); }
    std::chrono::milliseconds nextDueIn() const;

    static WallTime defaultStart();

private:
    struct Entry {
        std::uint64_t id;
        std::chrono::nanoseconds interval; // zero for a single shot
        std::shared_ptr<Callback> callback;
    };
    using Key = std::pair<std::chrono::nanoseconds, std::uint64_t>; // due, sequence

    class Control;
    friend class Control;

    Timer add(std::chrono::milliseconds delay, std::chrono::milliseconds interval, Callback cb);
    bool fireDueUpTo(std::chrono::nanoseconds limit);
    void cancel(std::uint64_t id);
    bool isPending(std::uint64_t id) const;

    std::shared_ptr<VirtualScheduler*> _self;
    WallTime _wallStart;
    std::chrono::nanoseconds _elapsed{};
    std::uint64_t _sequence = 0;
    std::map<Key, Entry> _timers;
};

} // namespace zavrin::test
