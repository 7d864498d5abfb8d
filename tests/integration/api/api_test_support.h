#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/core/failures.h"
#include "app/services/api.h"
#include "tests/support/canned_tls_server.h"
#include "tests/support/certs.h"
#include "tests/support/run_task.h"
#include "tests/support/virtual_scheduler.h"

namespace zavrin::test {

// Every field of a failure on one line, so a table row shows at once what differs.
inline std::string describe(const ApiFailure& failure) {
    return failure.scope + " | " + failure.kind + " | " + failure.stage + " | " +
           std::to_string(failure.statusCode) + " | " + std::to_string(failure.retryAfter) + " | " +
           failure.message;
}

// Runs the operation and gives the ApiFailure it ends with. Success, or a failure of any other
// type, fails the test.
template <typename T> ApiFailure failureOf(QCoro::Task<T> task, RunOptions options = {}) {
    try {
        runTask(std::move(task), options);
    } catch (const ApiFailure& failure) {
        return failure;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "failed with something other than an ApiFailure: " << error.what();
        return ApiFailure("<not an ApiFailure>");
    }
    ADD_FAILURE() << "succeeded where a failure was expected";
    return ApiFailure("<no failure>");
}

// An operation left running while the test drives the server and the virtual clock.
template <typename T> class Running {
public:
    explicit Running(QCoro::Task<T> task) : _state(std::make_shared<State>()) {
        capture(std::move(task), _state);
    }
    bool done() const { return _state->done; }
    bool failed() const { return _state->error != nullptr; }
    // The failure it ended with; fails the test when it ended otherwise.
    ApiFailure failure() const {
        if (_state->error) {
            try {
                std::rethrow_exception(_state->error);
            } catch (const ApiFailure& failure) {
                return failure;
            } catch (const std::exception& error) {
                ADD_FAILURE() << "failed with something other than an ApiFailure: " << error.what();
            }
        } else {
            ADD_FAILURE() << "succeeded where a failure was expected";
        }
        return ApiFailure("<no failure>");
    }

private:
    struct State {
        bool done = false;
        std::exception_ptr error;
    };
    static QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<State> state) {
        try {
            co_await std::move(task);
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
    }
    std::shared_ptr<State> _state;
};

// A service client on a canned loopback TLS server, trusting the test CA; virtual time.
class ApiFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    std::unique_ptr<ZelvoApi> makeApi() {
        ZelvoApiOptions options;
        options.tls = tlsTrustingTestCa();
        return std::make_unique<ZelvoApi>(server.url(QStringLiteral("/")), scheduler, options);
    }
    ZelvoApi& api() {
        if (!_api) {
            _api = makeApi();
        }
        return *_api;
    }
    // Forgets the client, so a table row starts with the lease protocol off.
    void freshApi() { _api.reset(); }

    void answer(QByteArray response) { server.enqueue(CannedScript::respond(std::move(response))); }
    const ReceivedRequest& lastRequest() const { return server.requests().back(); }

    VirtualScheduler scheduler;
    CannedTlsServer server;
    std::unique_ptr<ZelvoApi> _api;
};

} // namespace zavrin::test
