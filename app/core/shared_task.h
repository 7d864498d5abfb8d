#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

namespace zavrin {

// One in-flight operation that any number of callers join: the task starts at construction,
// runs once, and every awaiter gets the same result (a copy) or the same exception. Copies of a
// SharedTask share the operation; the operation keeps running even when every copy is gone.
template <typename T> class SharedTask {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    SharedTask() = default;
    explicit SharedTask(QCoro::Task<T> task) : _state(std::make_shared<State>()) {
        drive(_state, std::move(task));
    }

    bool valid() const { return static_cast<bool>(_state); }
    bool isDone() const { return _state && _state->done; }
    void reset() { _state.reset(); }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        T await_resume() const {
            if (state->error) {
                std::rethrow_exception(state->error);
            }
            if constexpr (!std::is_void_v<T>) {
                return *state->value;
            }
        }
    };

    Awaiter operator co_await() const { return Awaiter{_state}; }

private:
    static QCoro::Task<void> run(std::shared_ptr<State> state, QCoro::Task<T> task) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                state->value.emplace();
            } else {
                auto result = co_await std::move(task);
                state->value.emplace(std::move(result));
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
        auto waiters = std::move(state->waiters);
        state->waiters.clear();
        for (auto handle : waiters) {
            handle.resume();
        }
    }

    // The returned task is dropped on purpose: the coroutine owns itself until it finishes.
    static void drive(std::shared_ptr<State> state, QCoro::Task<T> task) {
        [[maybe_unused]] auto detached = run(std::move(state), std::move(task));
    }

    std::shared_ptr<State> _state;
};

} // namespace zavrin
