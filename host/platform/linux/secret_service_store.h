#pragma once

#include "host/credentials/session_credentials.h"

namespace zavrin {

// The session entry in the Secret Service (GNOME Keyring, KWallet's service, …) through
// libsecret: one item whose attributes name "Zavrin/member-session/v1". No Secret Service means
// an error, never a plain file in its place.
class SecretServiceStore final : public SecretStore {
public:
    Result Read(std::string& out) override;
    Result Write(std::string_view secret) override;
    Result Delete() override;
};

} // namespace zavrin
