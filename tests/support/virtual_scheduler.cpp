#include "tests/support/virtual_scheduler.h"

#include <QCoreApplication>
#include <QEvent>

namespace zavrin::test {

// Timer handles can outlive the scheduler in a test that fails half-way; the shared back
// pointer is cleared when the scheduler goes, so late cancels do nothing.
class VirtualScheduler::Control final : public Timer::Control {
public:
    Control(std::shared_ptr<VirtualScheduler*> owner, std::uint64_t id)
        : _owner(std::move(owner)), _id(id) {}
    void cancel() override {
        if (auto* owner = *_owner) {
            owner->cancel(_id);
        }
    }
    bool active() const override {
        auto* owner = *_owner;
        return owner && owner->isPending(_id);
    }

private:
    std::shared_ptr<VirtualScheduler*> _owner;
    std::uint64_t _id;
};

VirtualScheduler::VirtualScheduler(WallTime start)
    : _self(std::make_shared<VirtualScheduler*>(this)), _wallStart(start) {}

WallTime VirtualScheduler::defaultStart() {
    using namespace std::chrono;
    return sys_days{year{2026} / January / 15} + hours{9};
}

Timer VirtualScheduler::singleShot(std::chrono::milliseconds delay, Callback callback) {
    return add(delay, std::chrono::milliseconds{0}, std::move(callback));
}

Timer VirtualScheduler::periodic(std::chrono::milliseconds interval, Callback callback) {
    // A zero interval would fire forever at one instant; Qt treats it as "as soon as possible"
    // on every loop pass, which in virtual time means once per millisecond is the honest model.
    return add(interval, std::max(interval, std::chrono::milliseconds{1}), std::move(callback));
}

Timer VirtualScheduler::add(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                            Callback cb) {
    const auto id = ++_sequence;
    const auto due = _elapsed + std::max(delay, std::chrono::milliseconds{0});
    _timers.emplace(Key{due, id}, Entry{id, interval, std::make_shared<Callback>(std::move(cb))});
    return Timer(std::make_unique<Control>(_self, id));
}

void VirtualScheduler::cancel(std::uint64_t id) {
    for (auto it = _timers.begin(); it != _timers.end(); ++it) {
        if (it->second.id == id) {
            _timers.erase(it);
            return;
        }
    }
}

bool VirtualScheduler::isPending(std::uint64_t id) const {
    for (const auto& [key, entry] : _timers) {
        if (entry.id == id) {
            return true;
        }
    }
    return false;
}

void VirtualScheduler::drainEvents() {
    if (!QCoreApplication::instance()) {
        return;
    }
    // A few passes: a coroutine resumed by one queued call often queues the next step.
    for (int pass = 0; pass < 4; ++pass) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

bool VirtualScheduler::fireDueUpTo(std::chrono::nanoseconds limit) {
    if (_timers.empty() || _timers.begin()->first.first > limit) {
        return false;
    }
    auto node = _timers.extract(_timers.begin());
    _elapsed = std::max(_elapsed, node.key().first);
    Entry entry = std::move(node.mapped());
    if (entry.interval.count() > 0) {
        // Re-arm before firing so the callback may cancel its own periodic timer.
        _timers.emplace(Key{_elapsed + entry.interval, entry.id}, entry);
    }
    auto callback = entry.callback;
    (*callback)();
    drainEvents();
    return true;
}

void VirtualScheduler::advance(std::chrono::milliseconds by) {
    drainEvents();
    const auto target = _elapsed + std::max(by, std::chrono::milliseconds{0});
    while (fireDueUpTo(target)) {
    }
    _elapsed = target;
    drainEvents();
}

bool VirtualScheduler::advanceToNextTimer() {
    drainEvents();
    if (_timers.empty()) {
        return false;
    }
    const auto due = _timers.begin()->first.first;
    while (fireDueUpTo(due)) {
    }
    return true;
}

std::chrono::milliseconds VirtualScheduler::nextDueIn() const {
    if (_timers.empty()) {
        return std::chrono::milliseconds::max();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(_timers.begin()->first.first -
                                                                 _elapsed);
}

void VirtualScheduler::setWallClock(WallTime wall) {
    _wallStart = wall - std::chrono::duration_cast<std::chrono::microseconds>(_elapsed);
}

} // namespace zavrin::test
