#include "app/core/scheduler.h"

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

// The QTimer may be mid-emission when the handle is cancelled (a coroutine resumed by the
// timeout can finish and drop its handle), so it is stopped at once and deleted later.
class QtTimerControl final : public Timer::Control {
public:
    QtTimerControl(std::chrono::milliseconds interval, bool repeat, Scheduler::Callback callback)
        : _timer(new QTimer) {
        _timer->setTimerType(Qt::PreciseTimer);
        _timer->setSingleShot(!repeat);
        _timer->setInterval(std::max<std::chrono::milliseconds>(interval, {}));
        auto shared = std::make_shared<Scheduler::Callback>(std::move(callback));
        QObject::connect(_timer, &QTimer::timeout, _timer, [shared] {
            auto keep = shared; // the callback may drop the last handle to this timer
            (*keep)();
        });
        _timer->start();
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

QtScheduler::QtScheduler() : _start(std::chrono::steady_clock::now()) {}

WallTime QtScheduler::now() const {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

std::chrono::nanoseconds QtScheduler::elapsed() const {
    return std::chrono::steady_clock::now() - _start;
}

Timer QtScheduler::singleShot(std::chrono::milliseconds delay, Callback callback) {
    return Timer(std::make_unique<QtTimerControl>(delay, false, std::move(callback)));
}

Timer QtScheduler::periodic(std::chrono::milliseconds interval, Callback callback) {
    return Timer(std::make_unique<QtTimerControl>(interval, true, std::move(callback)));
}

} // namespace zavrin
