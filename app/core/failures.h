#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace zavrin {

// A text or value that does not have the required form (an origin setting, a share link, a
// manifest). Its message is the one the operation names.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A JSON member of the wrong type where a record is built from JSON.
class JsonTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The failure of the service client, also raised by the controller to refuse an operation with a
// message. `message` is shown to the user unchanged; the other fields are for branching.
class ApiFailure : public std::exception {
public:
    explicit ApiFailure(std::string message) : message(std::move(message)) {}
    ApiFailure(std::string scope, std::string kind, std::string stage, std::string message,
               int statusCode = 0, int retryAfter = 0)
        : scope(std::move(scope)), kind(std::move(kind)), stage(std::move(stage)),
          message(std::move(message)), statusCode(statusCode), retryAfter(retryAfter) {}

    const char* what() const noexcept override { return message.c_str(); }

    std::string scope = "other";
    std::string kind = "unspecified";
    std::string stage = "unknown";
    std::string message;
    int statusCode = 0; // HTTP status; 0 when there was none
    int retryAfter = 0; // seconds; 0 when the server gave none
};

// The failure of the core and host layer.
class LeafFailure : public std::exception {
public:
    explicit LeafFailure(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
};

// The error reply of a desktop channel call, carried as the host sent it.
class ChannelFailure : public std::exception {
public:
    ChannelFailure(std::string code, std::string message)
        : code(std::move(code)), message(std::move(message)) {}
    const char* what() const noexcept override {
        return message.empty() ? code.c_str() : message.c_str();
    }

    std::string code;
    std::string message; // may be empty
};

// The one line shown to the user for any failure.
std::string errorText(const std::exception& error);
std::string errorText(const std::exception_ptr& error);

} // namespace zavrin
