#pragma once

#include "host/credentials/session_credentials.h"

namespace zavrin {

// The session entry in the Windows Credential Manager: one generic credential
// "Zavrin/member-session/v1" of this user on this computer (CRED_PERSIST_LOCAL_MACHINE, so it
// never roams), its blob the token's bytes without a terminator. Only ERROR_NOT_FOUND is told
// apart from other failures.
class CredentialManagerStore final : public SecretStore {
public:
    Result Read(std::string& out) override;
    Result Write(std::string_view secret) override;
    Result Delete() override;
};

} // namespace zavrin
