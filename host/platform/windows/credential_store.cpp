#include "host/platform/windows/credential_store.h"

#include <string>

#include "host/platform/windows/wide_text.h"
#include "host/platform/windows/win32.h"

#include <wincred.h>

namespace zavrin {

namespace {

const std::wstring& TargetName() {
    static const std::wstring name = win::WidenBytes(kSessionCredentialName);
    return name;
}

SecretStore::Result Failure() {
    return ::GetLastError() == ERROR_NOT_FOUND ? SecretStore::Result::NotFound
                                               : SecretStore::Result::Failed;
}

} // namespace

SecretStore::Result CredentialManagerStore::Read(std::string& out) {
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(TargetName().c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        return Failure();
    }
    const auto* blob = reinterpret_cast<const char*>(credential->CredentialBlob);
    out.assign(blob ? blob : "", blob ? credential->CredentialBlobSize : 0);
    ::CredFree(credential);
    return Result::Ok;
}

SecretStore::Result CredentialManagerStore::Write(std::string_view secret) {
    // The caller has checked the token's shape, so its size is small and fixed.
    std::wstring target = TargetName();
    std::string blob(secret);
    CREDENTIALW credential{};
    credential.Flags = 0;
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.Comment = nullptr;
    credential.LastWritten = FILETIME{};
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.AttributeCount = 0;
    credential.Attributes = nullptr;
    credential.TargetAlias = nullptr;
    credential.UserName = nullptr;
    const bool written = ::CredWriteW(&credential, 0) != FALSE;
    ::SecureZeroMemory(blob.data(), blob.size());
    return written ? Result::Ok : Result::Failed;
}

SecretStore::Result CredentialManagerStore::Delete() {
    if (!::CredDeleteW(TargetName().c_str(), CRED_TYPE_GENERIC, 0)) {
        return Failure();
    }
    return Result::Ok;
}

} // namespace zavrin
