#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zavrin::devservice {

// Hex text of `bytes` random bytes from OpenSSL's CSPRNG; throws when the generator fails,
// because a session or code from a weak source must never be handed out.
std::string randomHex(std::size_t bytes);

// A uniformly distributed decimal code of `digits` digits (leading zeros kept).
std::string randomDigits(int digits);

std::string sha256Hex(std::string_view data);

std::string base64(std::string_view data);
std::string base64UrlNoPadding(std::string_view data);

// Escapes every byte outside RFC 3986's unreserved set.
std::string percentEncode(std::string_view text);
// Undoes percent-escapes; a broken escape gives nothing.
std::optional<std::string> percentDecode(std::string_view text);

std::string_view trim(std::string_view text);
std::string asciiLower(std::string_view text);
bool isLowerHex(std::string_view text, std::size_t length);

using SysTime = std::chrono::system_clock::time_point;

// "2025-03-07T12:00:00.000Z": UTC with milliseconds, the form the client writes back itself.
std::string isoUtc(SysTime instant);
// Accepts "YYYY-MM-DDTHH:MM:SS" with optional ".fff…" and a mandatory "Z".
std::optional<SysTime> parseIsoUtc(std::string_view text);

} // namespace zavrin::devservice
