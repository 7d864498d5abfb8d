// Feeds arbitrary bytes to every decoder of the channel encoding. Besides crashes and over-reads
// (caught by the sanitizers), it checks that whatever decodes re-encodes to something that decodes
// to the same encoding again, and that the call dispatcher always answers with a decodable reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/core/channel_core.h"
#include "engine/core/method_codec.h"
#include "engine/core/value_codec.h"

namespace {

using namespace zavrin::engine;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void valueRoundTrip(std::span<const std::uint8_t> data) {
    DecodeResult<Value> decoded = decodeValue(data);
    if (!decoded) {
        return;
    }
    const Bytes once = encodeValue(decoded.value());
    // The encoder writes shortest sizes and the decoder accepts longer ones, so the input need
    // not equal `once`; but from there on the encoding must be a fixed point.
    check(once.size() <= data.size());
    DecodeResult<Value> again = decodeValue(once);
    check(again.ok());
    check(encodeValue(again.value()) == once);
}

void callRoundTrip(std::span<const std::uint8_t> data) {
    DecodeResult<MethodCall> decoded = decodeMethodCall(data);
    if (!decoded) {
        return;
    }
    const Bytes once = encodeMethodCall(decoded.value());
    DecodeResult<MethodCall> again = decodeMethodCall(once);
    check(again.ok());
    check(encodeMethodCall(again.value()) == once);
}

void replyRoundTrip(std::span<const std::uint8_t> data) {
    DecodeResult<MethodReply> decoded = decodeMethodReply(data);
    if (!decoded) {
        return;
    }
    const Bytes once = encodeMethodReply(decoded.value());
    DecodeResult<MethodReply> again = decodeMethodReply(once);
    check(again.ok());
    check(encodeMethodReply(again.value()) == once);
}

void dispatch(std::span<const std::uint8_t> data) {
    const MethodHandler echo = [](const std::string& method, const Value& argument) {
        if (method.empty()) {
            return MethodReply::notImplemented();
        }
        return method.size() % 2 ? MethodReply::success(argument)
                                 : MethodReply::error(method, method, argument);
    };
    const Bytes reply = handleEncodedCall(echo, data);
    check(decodeMethodReply(reply).ok());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    valueRoundTrip(input);
    callRoundTrip(input);
    replyRoundTrip(input);
    dispatch(input);
    return 0;
}
