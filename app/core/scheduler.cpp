#include "app/core/scheduler.h"

#include <algorithm>

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace zavrin {

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        _control = std::move(other._control);
    }
    return *this;
}

void Timer::cancel() {
    if (_control) {
        _control->cancel();
        _control.reset();
    }
}

QCoro::Task<void> Scheduler::sleep(std::chrono::milliseconds delay) {
    co_await sleepAwaitable(delay);
}

namespace {

// How one timer's wait is cut into armings no longer than a QTimer takes.
struct Pacing {
    std::chrono::milliseconds interval; // the delay, or the period of a periodic timer
    std::chrono::milliseconds longest;  // the longest single arming
    bool repeat;
    std::chrono::milliseconds left{};  // of the current delay or period
    std::chrono::milliseconds armed{}; // the arming now running

    bool inPieces() const { return interval > longest; }
    void armNext(QTimer& timer) {
        armed = std::min(left, longest);
        timer.start(static_cast<int>(armed.count()));
    }
};

// The QTimer may be mid-emission when the handle is cancelled (a coroutine resumed by the
// timeout can finish and drop its handle), so it is stopped at once and deleted later.
class QtTimerControl final : public Timer::Control {
public:
    QtTimerControl(std::chrono::milliseconds interval, bool repeat,
                   std::chrono::milliseconds longestArming, Scheduler::Callback callback)
        : _timer(new QTimer) {
        auto pacing = std::make_shared<Pacing>(
            Pacing{std::max<std::chrono::milliseconds>(interval, {}),
                   std::max<std::chrono::milliseconds>(longestArming, std::chrono::milliseconds{1}),
                   repeat});
        pacing->left = pacing->interval;
        _timer->setTimerType(Qt::PreciseTimer);
        // A wait longer than one arming is re-armed by hand, piece by piece; a periodic timer
        // that fits keeps Qt's own repetition, which does not drift.
        _timer->setSingleShot(!repeat || pacing->inPieces());
        auto shared = std::make_shared<Scheduler::Callback>(std::move(callback));
        QTimer* timer = _timer;
        QObject::connect(_timer, &QTimer::timeout, _timer, [timer, pacing, shared] {
            pacing->left -= pacing->armed;
            if (pacing->left > std::chrono::milliseconds::zero()) {
                pacing->armNext(*timer);
                return;
            }
            if (pacing->repeat) {
                pacing->left = pacing->interval;
                if (pacing->inPieces()) {
                    pacing->armNext(*timer);
                }
            }
            auto keep = shared; // the callback may drop the last handle to this timer
            (*keep)();
        });
        if (pacing->inPieces()) {
            pacing->armNext(*_timer);
        } else {
            pacing->armed = pacing->interval;
            _timer->start(static_cast<int>(pacing->interval.count()));
        }
    }
    ~QtTimerControl() override { cancel(); }

    void cancel() override {
        if (_timer) {
            _timer->stop();
            _timer->deleteLater();
            _timer.clear();
        }
    }
    bool active() const override { return _timer && _timer->isActive(); }

private:
    QPointer<QTimer> _timer;
};

} // namespace

QtScheduler::QtScheduler(std::chrono::milliseconds longestArming)
    : _start(std::chrono::steady_clock::now()),
      _longestArming(std::clamp(longestArming, std::chrono::milliseconds{1}, kLongestArming)) {}

WallTime QtScheduler::now() const {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

std::chrono::nanoseconds QtScheduler::elapsed() const {
    return std::chrono::steady_clock::now() - _start;
}

Timer QtScheduler::singleShot(std::chrono::milliseconds delay, Callback callback) {
    return Timer(
        std::make_unique<QtTimerControl>(delay, false, _longestArming, std::move(callback)));
}

Timer QtScheduler::periodic(std::chrono::milliseconds interval, Callback callback) {
    return Timer(
        std::make_unique<QtTimerControl>(interval, true, _longestArming, std::move(callback)));
}

} // namespace zavrin
