#include "host/credentials/session_credentials.h"

namespace zavrin {

namespace {

constexpr const char* kSessionCode = "session";

engine::MethodReply SessionError(const char* message) {
    return engine::MethodReply::error(kSessionCode, std::string(message));
}

// The token is a secret: scrub the copy this side made before the memory goes back.
void Scrub(std::string& text) {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[i] = 0;
    }
    text.clear();
}

} // namespace

bool IsSessionToken(std::string_view text) {
    if (text.size() != 48) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

engine::MethodReply ReadSession(SecretStore& store) {
    std::string stored;
    switch (store.Read(stored)) {
    case SecretStore::Result::NotFound:
        return engine::MethodReply::success();
    case SecretStore::Result::Failed:
        Scrub(stored);
        return SessionError("无法读取登录状态");
    case SecretStore::Result::Ok:
        break;
    }
    if (!IsSessionToken(stored)) {
        Scrub(stored);
        return SessionError("登录状态无效，请重新登录");
    }
    engine::MethodReply reply = engine::MethodReply::success(engine::Value(stored));
    Scrub(stored);
    return reply;
}

engine::MethodReply SaveSession(SecretStore& store, const engine::Value& argument) {
    if (const std::string* token = argument.asString()) {
        if (!IsSessionToken(*token)) {
            return SessionError("登录状态无效");
        }
        if (store.Write(*token) != SecretStore::Result::Ok) {
            return SessionError("无法安全保存登录状态");
        }
        return engine::MethodReply::success();
    }
    if (store.Delete() == SecretStore::Result::Failed) {
        return SessionError("无法清除登录状态");
    }
    return engine::MethodReply::success();
}

} // namespace zavrin
