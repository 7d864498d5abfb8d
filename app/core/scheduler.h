#pragma once

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace zavrin {

// A wall-clock instant with the microsecond precision the stored formats need.
using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

// Handle of one pending timer. Destroying it cancels the timer, so a timer can never call back
// into an object that has gone away; cancelling from inside the timer's own callback is safe.
class Timer {
public:
    struct Control {
        virtual ~Control() = default;
        virtual void cancel() = 0;
        virtual bool active() const = 0;
    };

    Timer() = default;
    explicit Timer(std::unique_ptr<Control> control) : _control(std::move(control)) {}
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }

    void cancel();
    bool active() const { return _control && _control->active(); }

private:
    std::unique_ptr<Control> _control;
};

// Every timer, sleep, timeout, monotonic and wall-clock read of the app goes through here so
// tests can drive time by hand.
//
// Production time is one QtScheduler for the whole process, made once by the app's wiring and
// held by std::shared_ptr; every component gets it from there. Objects that deliberately outlive
// their owner (a retired HTTP client finishing its exchanges, a core being waited out, a file
// replacement retrying) hold keepAlive() for as long as their deferred work runs, so letting go
// of the owner's handle first is harmless. A scheduler that no shared_ptr owns (one on a test's
// stack) gives an empty keepAlive() and must simply outlive its users.
class Scheduler : public std::enable_shared_from_this<Scheduler> {
public:
    using Callback = std::function<void()>;

    virtual ~Scheduler() = default;

    // Shared ownership of this scheduler when a shared_ptr owns it; empty otherwise.
    std::shared_ptr<Scheduler> keepAlive() { return weak_from_this().lock(); }

    virtual WallTime now() const = 0;
    // Monotonic time since the scheduler started; never jumps with the wall clock.
    virtual std::chrono::nanoseconds elapsed() const = 0;

    [[nodiscard]] virtual Timer singleShot(std::chrono::milliseconds delay, Callback callback) = 0;
    [[nodiscard]] virtual Timer periodic(std::chrono::milliseconds interval, Callback callback) = 0;

    // Completes after `delay`; destroying the awaiting coroutine cancels the wait.
    QCoro::Task<void> sleep(std::chrono::milliseconds delay);

    auto sleepAwaitable(std::chrono::milliseconds delay) { return SleepAwaiter{*this, delay, {}}; }

    // Measures an interval on the monotonic clock.
    class Stopwatch {
    public:
        explicit Stopwatch(const Scheduler& scheduler)
            : _scheduler(&scheduler), _start(scheduler.elapsed()) {}
        std::chrono::milliseconds elapsed() const {
            return std::chrono::duration_cast<std::chrono::milliseconds>(_scheduler->elapsed() -
                                                                         _start);
        }
        void restart() { _start = _scheduler->elapsed(); }

    private:
        const Scheduler* _scheduler;
        std::chrono::nanoseconds _start;
    };
    Stopwatch stopwatch() const { return Stopwatch(*this); }

private:
    struct SleepAwaiter {
        Scheduler& scheduler;
        std::chrono::milliseconds delay;
        Timer timer;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            timer = scheduler.singleShot(delay, [handle] { handle.resume(); });
        }
        void await_resume() const noexcept {}
    };
};

// Production time: QTimer for timers, the steady clock for the monotonic clock, the system clock
// for wall time. Timers fire on the thread that created the scheduler.
class QtScheduler final : public Scheduler {
public:
    // The longest interval one QTimer arming takes (its interval is an int of milliseconds,
    // about 24.8 days). Longer delays are armed in pieces of at most this length.
    static constexpr std::chrono::milliseconds kLongestArming{0x7fffffff};

    // `longestArming` is for tests, which show the re-arming without waiting for weeks.
    explicit QtScheduler(std::chrono::milliseconds longestArming = kLongestArming);
    WallTime now() const override;
    std::chrono::nanoseconds elapsed() const override;
    Timer singleShot(std::chrono::milliseconds delay, Callback callback) override;
    Timer periodic(std::chrono::milliseconds interval, Callback callback) override;

private:
    std::chrono::steady_clock::time_point _start;
    std::chrono::milliseconds _longestArming;
};

} // namespace zavrin
