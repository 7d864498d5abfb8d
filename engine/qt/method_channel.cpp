#include "engine/qt/method_channel.h"

#include <coroutine>
#include <utility>

namespace zavrin::engine {

namespace {

// Suspends until the messenger delivers the reply. The messenger calls back exactly once, on this
// thread's event loop and never from inside send(), so resuming there is safe.
class ReplyAwaiter {
public:
    ReplyAwaiter(Messenger* messenger, std::string channel, Bytes message)
        : _messenger(messenger), _channel(std::move(channel)), _message(std::move(message)) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiting) {
        _messenger->send(_channel, std::move(_message), [this, waiting](Bytes reply) {
            _reply = std::move(reply);
            waiting.resume();
        });
    }

    Bytes await_resume() { return std::move(_reply); }

private:
    Messenger* _messenger;
    std::string _channel;
    Bytes _message;
    Bytes _reply;
};

} // namespace

MethodChannel::MethodChannel(std::string name, Messenger* messenger)
    : _name(std::move(name)), _messenger(messenger) {}

QCoro::Task<MethodReply> MethodChannel::invokeMethod(std::string method, Value argument) {
    // Everything needed from `this` is copied before the first suspension: the channel may be
    // gone by the time the reply arrives.
    Messenger* messenger = _messenger.data();
    if (!messenger) {
        co_return MethodReply::error(std::string(kErrorChannelClosed), std::nullopt);
    }
    Bytes message;
    try {
        message = encodeMethodCall(MethodCall{std::move(method), std::move(argument)});
    } catch (const std::length_error&) {
        co_return MethodReply::error(std::string(kErrorBadCall), std::nullopt);
    }
    Bytes replyBytes = co_await ReplyAwaiter(messenger, _name, std::move(message));
    DecodeResult<MethodReply> decoded = decodeMethodReply(replyBytes);
    if (!decoded) {
        co_return MethodReply::error(std::string(kErrorBadReply), std::nullopt);
    }
    co_return std::move(decoded).value();
}

void MethodChannel::setMethodCallHandler(MethodHandler handler) {
    if (_messenger) {
        _messenger->setMethodHandler(_name, std::move(handler));
    }
}

} // namespace zavrin::engine
