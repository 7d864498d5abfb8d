#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "tests/support/virtual_scheduler.h"

namespace zavrin::test {

struct TaskTimedOut : std::runtime_error {
    TaskTimedOut()
        : std::runtime_error("the coroutine did not finish within the real-time guard") {}
};

namespace detail {
template <typename T> struct Outcome {
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->value.emplace();
        } else {
            auto result = co_await std::move(task);
            out->value.emplace(std::move(result));
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}
} // namespace detail

struct RunOptions {
    // When set, whenever no real event is waiting the virtual clock jumps to the next timer,
    // so waits of hours finish at once. Leave unset when real I/O must beat a virtual deadline.
    VirtualScheduler* autoAdvance = nullptr;
    std::chrono::milliseconds guard{10000};
};

// Runs a coroutine to completion on the Qt event loop and gives its result (or rethrows its
// exception). A coroutine still running after `guard` of real time fails the test with
// TaskTimedOut instead of hanging the suite.
template <typename T> T runTask(QCoro::Task<T> task, RunOptions options = {}) {
    // Shared with the coroutine: after a time-out it may still resume later and must not write
    // into a dead stack frame.
    auto state = std::make_shared<detail::Outcome<T>>();
    auto& outcome = *state;
    auto runner = detail::capture(std::move(task), state);
    QElapsedTimer clock;
    clock.start();
    while (!outcome.done) {
        if (clock.elapsed() > options.guard.count()) {
            throw TaskTimedOut();
        }
        if (options.autoAdvance) {
            VirtualScheduler::drainEvents();
            if (outcome.done) {
                break;
            }
            if (!options.autoAdvance->advanceToNextTimer()) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
            }
        } else {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            20);
        }
    }
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome.value);
    }
}

// Pumps real events until `condition` holds (for real I/O with a loopback peer), bounded by a
// real-time guard. Returns whether the condition came true.
template <typename Condition>
bool pumpUntil(Condition condition, std::chrono::milliseconds guard = std::chrono::seconds(10)) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > guard.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

} // namespace zavrin::test
