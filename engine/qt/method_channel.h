#pragma once

#include <string>

#include <QPointer>

#include <qcoro/qcorotask.h>

#include "engine/core/channel_core.h"
#include "engine/core/method_codec.h"
#include "engine/core/value.h"
#include "engine/qt/messenger.h"

namespace zavrin::engine {

// A named method channel over a messenger. The app awaits invokeMethod(); the other side serves
// the channel with a plain function through setMethodCallHandler().
//
// invokeMethod() always completes with a reply: the handler's reply; not implemented when the
// channel has no handler; a bad_reply error when the reply does not decode; a channel_closed error
// when the messenger is gone before or during the call. The channel object itself may be
// destroyed while calls are pending; they still complete. Call it on the messenger's thread: that
// is where the channel can tell whether the messenger still exists.
class MethodChannel {
public:
    MethodChannel(std::string name, Messenger* messenger);

    const std::string& name() const noexcept { return _name; }

    QCoro::Task<MethodReply> invokeMethod(std::string method, Value argument = {});

    // Serves calls on this channel's name; an empty handler stops serving.
    void setMethodCallHandler(MethodHandler handler);

private:
    std::string _name;
    QPointer<Messenger> _messenger;
};

} // namespace zavrin::engine
