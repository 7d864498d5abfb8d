#include "engine/core/channel_core.h"

namespace zavrin::engine {

Bytes encodeChannelError(std::string_view code) {
    return encodeMethodReply(MethodReply::error(std::string(code), std::nullopt));
}

Bytes handleEncodedCall(const MethodHandler& handler, std::span<const std::uint8_t> call) {
    try {
        DecodeResult<MethodCall> decoded = decodeMethodCall(call);
        if (!decoded) {
            return encodeChannelError(kErrorBadCall);
        }
        if (!handler) {
            return encodeMethodReply(MethodReply::notImplemented());
        }
        const MethodCall& request = decoded.value();
        return encodeMethodReply(handler(request.method, request.argument));
    } catch (...) {
        // Also covers a reply too large to encode: the caller still gets its one reply.
        return encodeChannelError(kErrorHandlerFailed);
    }
}

} // namespace zavrin::engine
