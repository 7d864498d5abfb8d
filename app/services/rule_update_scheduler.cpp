#include "app/services/rule_update_scheduler.h"

#include <QRandomGenerator>

#include "app/core/rule_updater.h"

namespace zavrin {

RuleUpdateScheduler::RuleUpdateScheduler(std::shared_ptr<RuleCheckTarget> updater,
                                         Scheduler& scheduler,
                                         std::chrono::milliseconds initialDelay,
                                         std::chrono::milliseconds jitter,
                                         std::chrono::milliseconds period, Random random)
    : _updater(std::move(updater)), _scheduler(scheduler), _initialDelay(initialDelay),
      _jitter(jitter), _period(period), _random(std::move(random)) {
    if (!_random) {
        _random = [](qint64 bound) { return QRandomGenerator::global()->bounded(bound); };
    }
}

void RuleUpdateScheduler::start() {
    if (_armed || _stopped) {
        return;
    }
    _armed = true;
    const auto extra =
        std::chrono::milliseconds(_jitter.count() > 0 ? _random(_jitter.count()) : 0);
    // The timers die with this object, so their callbacks never outlive it; a running tick
    // holds its own reference.
    const auto fire = [this] { [[maybe_unused]] auto ignored = tick(); };
    _initialTimer = _scheduler.singleShot(_initialDelay + extra, fire);
    _periodicTimer = _scheduler.periodic(_period, fire);
}

QCoro::Task<RuleCheckOutcome> RuleUpdateScheduler::tick() {
    auto self = shared_from_this();
    if (_running || _stopped) {
        co_return RuleCheckOutcome::skipped;
    }
    _running = true;
    const bool firstTick = !_ticked;
    _ticked = true;
    RuleCheckOutcome outcome = RuleCheckOutcome::skipped;
    try {
        const bool due = co_await _updater->isDue(firstTick);
        if (due) {
            outcome = co_await _updater->checkNow();
        }
    } catch (...) {
        outcome = RuleCheckOutcome::failed;
    }
    _running = false;
    co_return outcome;
}

void RuleUpdateScheduler::stop() {
    _stopped = true;
    _initialTimer.cancel();
    _periodicTimer.cancel();
}

} // namespace zavrin
