#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace zavrin {

// Runs `work` on a short-lived worker thread and gives its result, or rethrows its error with its
// type, back on the event loop. `work` must own everything it uses and never reach the object
// that started it: that object's last owner may let go of it while the worker runs.
template <typename Work> QCoro::Task<std::invoke_result_t<const Work&>> onWorker(Work work) {
    using T = std::invoke_result_t<const Work&>;
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct Outcome {
        std::optional<Value> value;
        std::exception_ptr error;
    };
    // Errors travel as a value: QtConcurrent would wrap them and lose their type.
    const Outcome outcome = co_await QtConcurrent::run([work = std::move(work)] {
        Outcome result;
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                result.value.emplace();
            } else {
                result.value.emplace(work());
            }
        } catch (...) {
            result.error = std::current_exception();
        }
        return result;
    });
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return *outcome.value;
    }
}

} // namespace zavrin
