#include "app/core/failures.h"

namespace zavrin {

namespace {
constexpr const char* kChannelFallback = "系统设置操作失败，请重试";
constexpr const char* kGenericFallback = "操作未完成，请检查网络后重试";
} // namespace

std::string errorText(const std::exception& error) {
    if (const auto* api = dynamic_cast<const ApiFailure*>(&error)) {
        return api->message;
    }
    if (const auto* leaf = dynamic_cast<const LeafFailure*>(&error)) {
        return leaf->message;
    }
    if (const auto* channel = dynamic_cast<const ChannelFailure*>(&error)) {
        return channel->message.empty() ? kChannelFallback : channel->message;
    }
    return kGenericFallback;
}

std::string errorText(const std::exception_ptr& error) {
    if (!error) {
        return kGenericFallback;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return kGenericFallback;
    }
}

} // namespace zavrin
