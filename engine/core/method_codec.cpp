#include "engine/core/method_codec.h"

namespace zavrin::engine {

namespace {

enum ReplyTag : std::uint8_t { kSuccessTag = 0, kErrorTag = 1 };

std::optional<DecodeError> readString(ValueReader& reader, std::string& out) {
    const std::size_t start = reader.offset();
    Value value;
    if (auto error = reader.readValue(value)) {
        return error;
    }
    const std::string* text = value.asString();
    if (!text) {
        return DecodeError{DecodeErrorKind::BadEnvelope, start};
    }
    out = *text;
    return std::nullopt;
}

} // namespace

MethodReply MethodReply::success(Value value) {
    return MethodReply(Success{std::move(value)});
}

MethodReply MethodReply::error(std::string code, std::optional<std::string> message,
                               Value details) {
    return MethodReply(ErrorReply{std::move(code), std::move(message), std::move(details)});
}

MethodReply MethodReply::notImplemented() {
    return MethodReply(NotImplemented{});
}

Bytes encodeMethodCall(const MethodCall& call) {
    Bytes out;
    appendValue(out, Value(call.method));
    appendValue(out, call.argument);
    return out;
}

DecodeResult<MethodCall> decodeMethodCall(std::span<const std::uint8_t> data) {
    ValueReader reader(data);
    MethodCall call;
    if (auto error = readString(reader, call.method)) {
        return *error;
    }
    if (auto error = reader.readValue(call.argument)) {
        return *error;
    }
    if (auto error = reader.expectEnd()) {
        return *error;
    }
    return call;
}

Bytes encodeMethodReply(const MethodReply& reply) {
    Bytes out;
    if (reply.isSuccess()) {
        out.push_back(kSuccessTag);
        appendValue(out, reply.value());
    } else if (reply.isError()) {
        const ErrorReply& error = reply.error();
        out.push_back(kErrorTag);
        appendValue(out, Value(error.code));
        appendValue(out, error.message ? Value(*error.message) : Value());
        appendValue(out, error.details);
    }
    return out;
}

DecodeResult<MethodReply> decodeMethodReply(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return MethodReply::notImplemented();
    }
    ValueReader reader(data);
    std::uint8_t tag = 0;
    if (auto error = reader.readByte(tag)) {
        return *error;
    }
    if (tag == kSuccessTag) {
        Value value;
        if (auto error = reader.readValue(value)) {
            return *error;
        }
        if (auto error = reader.expectEnd()) {
            return *error;
        }
        return MethodReply::success(std::move(value));
    }
    if (tag != kErrorTag) {
        return DecodeError{DecodeErrorKind::BadEnvelope, 0};
    }
    std::string code;
    if (auto error = readString(reader, code)) {
        return *error;
    }
    const std::size_t messageStart = reader.offset();
    Value message;
    if (auto error = reader.readValue(message)) {
        return *error;
    }
    if (!message.isNull() && !message.asString()) {
        return DecodeError{DecodeErrorKind::BadEnvelope, messageStart};
    }
    Value details;
    if (auto error = reader.readValue(details)) {
        return *error;
    }
    if (auto error = reader.expectEnd()) {
        return *error;
    }
    std::optional<std::string> text;
    if (const std::string* s = message.asString()) {
        text = *s;
    }
    return MethodReply::error(std::move(code), std::move(text), std::move(details));
}

std::string toDebugString(const MethodReply& reply) {
    if (reply.isSuccess()) {
        return "success(" + toDebugString(reply.value()) + ")";
    }
    if (reply.isError()) {
        const ErrorReply& error = reply.error();
        return "error(" + error.code + ", " +
               (error.message ? toDebugString(Value(*error.message)) : std::string("null")) + ", " +
               toDebugString(error.details) + ")";
    }
    return "notImplemented";
}

} // namespace zavrin::engine
