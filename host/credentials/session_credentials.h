#pragma once

#include <string>
#include <string_view>

#include "engine/core/method_codec.h"
#include "engine/core/value.h"

namespace zavrin {

// The platform's secret store holding the one session entry ("Zavrin/member-session/v1").
class SecretStore {
public:
    enum class Result { Ok, NotFound, Failed };

    virtual ~SecretStore() = default;
    // The stored bytes, whatever they are.
    virtual Result Read(std::string& out) = 0;
    // Replaces the entry.
    virtual Result Write(std::string_view secret) = 0;
    virtual Result Delete() = 0;
};

inline constexpr std::string_view kSessionCredentialName = "Zavrin/member-session/v1";

// Exactly 48 characters, each 0-9 or a-f.
bool IsSessionToken(std::string_view text);

// "readSession": the token, null when none is stored, or the session error. A stored value of
// another shape is reported and left in place.
engine::MethodReply ReadSession(SecretStore& store);
// "saveSession": a string is written after the shape check; anything else deletes the entry.
engine::MethodReply SaveSession(SecretStore& store, const engine::Value& argument);

} // namespace zavrin
