#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/value.h"

namespace zavrin {

// The argument rules of the desktop channel. Integers count only in their 32-bit form: a value
// in the 64-bit form is treated as missing, and a missing map key like a value of the wrong kind.

struct EnableProxyArguments {
    std::uint32_t corePid;
    std::uint16_t port;
};

struct EnableTunArguments {
    std::uint32_t corePid;
    std::string tunName;
    std::string tunGateway;
    std::string host;
};

// "registerCore": a 32-bit integer above 0.
std::optional<std::uint32_t> ProcessIdArgument(const engine::Value& argument);
// "enableProxy": a map whose "port" lies in 1024..65535 and whose "corePid" is at least 1.
std::optional<EnableProxyArguments> ParseEnableProxy(const engine::Value& argument);
// "enableTun": a map with "corePid" as above, an adapter name and two printable fields.
std::optional<EnableTunArguments> ParseEnableTun(const engine::Value& argument);

// 1 to 32 ASCII letters, digits, '-' or '_'.
bool IsAdapterName(std::string_view text);
// 1 to 253 bytes, each 0x21..0x7E and neither '"' nor '\'.
bool IsPrintableField(std::string_view text);

// "openUpdateDownload": starts with "https://" exactly, only printable bytes without quotes or
// backslashes, and splits into a non-empty host with no user name or password.
bool IsDownloadAddress(std::string_view address);

} // namespace zavrin
