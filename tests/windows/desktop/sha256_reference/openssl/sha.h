#pragma once

// OpenSSL's one-shot SHA256() over Windows CNG, as the independent reference of the SHA-256
// test in the Windows build.
#include <windows.h>

#include <bcrypt.h>

#include <cstddef>
#include <cstdlib>

#define SHA256_DIGEST_LENGTH 32

inline unsigned char* SHA256(const unsigned char* data, std::size_t size, unsigned char* digest) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 &&
              BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    // BCryptHashData takes at most 4 GiB a call.
    while (ok && size > 0) {
        const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        ok = BCryptHashData(hash, const_cast<PUCHAR>(data), chunk, 0) >= 0;
        data += chunk;
        size -= chunk;
    }
    ok = ok && BCryptFinishHash(hash, digest, SHA256_DIGEST_LENGTH, 0) >= 0;
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    if (algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    // A reference that cannot answer must not let a comparison pass by accident.
    if (!ok) {
        std::abort();
    }
    return digest;
}
