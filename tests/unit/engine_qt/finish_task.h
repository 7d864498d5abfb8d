#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotask.h>

namespace zavrin::engine::test {

template <typename T> struct Finished {
    std::optional<T> value;
    QPointer<QEventLoop> loop;
};

template <typename T>
QCoro::Task<void> collect(QCoro::Task<T> task, std::shared_ptr<Finished<T>> out) {
    T value = co_await std::move(task);
    out->value.emplace(std::move(value));
    if (out->loop) {
        out->loop->quit();
    }
}

// Runs the event loop until `task` finishes and gives its result, or nothing when `guard` of
// real time passes first (so a lost reply fails the test instead of hanging it).
template <typename T>
std::optional<T> finish(QCoro::Task<T> task,
                        std::chrono::milliseconds guard = std::chrono::seconds(10)) {
    // Shared with the collecting coroutine, which may still resume after a time-out.
    auto state = std::make_shared<Finished<T>>();
    collect(std::move(task), state);
    if (!state->value) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(guard, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return std::move(state->value);
}

} // namespace zavrin::engine::test
