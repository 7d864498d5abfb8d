#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/core/rule_manifest.h"
#include "app/core/scheduler.h"

namespace zavrin {

class RuleCheckTarget;

// Checks for new rules a minute or so after start-up and then every period, whenever the
// updater finds a check due. Ticks never overlap. Lives in a shared_ptr; stopping it is final.
class RuleUpdateScheduler : public std::enable_shared_from_this<RuleUpdateScheduler> {
public:
    // Draws a whole number uniformly from [0, bound).
    using Random = std::function<qint64(qint64 bound)>;

    RuleUpdateScheduler(std::shared_ptr<RuleCheckTarget> updater, Scheduler& scheduler,
                        std::chrono::milliseconds initialDelay = std::chrono::seconds(45),
                        std::chrono::milliseconds jitter = std::chrono::seconds(60),
                        std::chrono::milliseconds period = std::chrono::hours(6),
                        Random random = {});

    void start();
    QCoro::Task<RuleCheckOutcome> tick();
    void stop();

    bool stopped() const { return _stopped; }

private:
    std::shared_ptr<RuleCheckTarget> _updater;
    Scheduler& _scheduler;
    std::chrono::milliseconds _initialDelay;
    std::chrono::milliseconds _jitter;
    std::chrono::milliseconds _period;
    Random _random;
    Timer _initialTimer;
    Timer _periodicTimer;
    bool _armed = false;
    bool _ticked = false;
    bool _running = false;
    bool _stopped = false;
};

} // namespace zavrin
