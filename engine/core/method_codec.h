#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "engine/core/value.h"
#include "engine/core/value_codec.h"

// Method calls and replies on top of the value encoding.
//
// call:    the method name as a string value, then the argument value
// reply:   zero bytes                          -> not implemented
//          0, value                            -> success
//          1, code, message, details           -> error; code is a string value, message a
//                                                 string value or null, details any value
namespace zavrin::engine {

struct MethodCall {
    std::string method;
    Value argument;
    friend bool operator==(const MethodCall& a, const MethodCall& b) = default;
};

struct ErrorReply {
    std::string code;
    std::optional<std::string> message; // absent when the peer gave none
    Value details;
    friend bool operator==(const ErrorReply& a, const ErrorReply& b) = default;
};

class MethodReply {
public:
    static MethodReply success(Value value = {});
    static MethodReply error(std::string code, std::optional<std::string> message,
                             Value details = {});
    static MethodReply notImplemented();

    bool isSuccess() const noexcept { return _state.index() == 0; }
    bool isError() const noexcept { return _state.index() == 1; }
    bool isNotImplemented() const noexcept { return _state.index() == 2; }

    // The success value; throws std::bad_variant_access on another kind of reply.
    const Value& value() const& { return std::get<0>(_state).value; }
    Value value() && { return std::move(std::get<0>(_state).value); }
    // The error; throws std::bad_variant_access on another kind of reply.
    const ErrorReply& error() const { return std::get<1>(_state); }

    friend bool operator==(const MethodReply& a, const MethodReply& b) = default;

private:
    struct Success {
        Value value;
        friend bool operator==(const Success& a, const Success& b) = default;
    };
    struct NotImplemented {
        friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
    };
    explicit MethodReply(std::variant<Success, ErrorReply, NotImplemented> state)
        : _state(std::move(state)) {}

    std::variant<Success, ErrorReply, NotImplemented> _state;
};

Bytes encodeMethodCall(const MethodCall& call);
DecodeResult<MethodCall> decodeMethodCall(std::span<const std::uint8_t> data);

Bytes encodeMethodReply(const MethodReply& reply);
DecodeResult<MethodReply> decodeMethodReply(std::span<const std::uint8_t> data);

std::string toDebugString(const MethodReply& reply);

} // namespace zavrin::engine
