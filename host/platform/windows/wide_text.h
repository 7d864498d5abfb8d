#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zavrin::win {

// Each byte becomes one UTF-16 unit: for texts already checked to be printable ASCII (adapter
// names, addresses, object names), where no conversion may change what was checked.
std::wstring WidenBytes(std::string_view bytes);

// Strict conversions: malformed input (overlong forms, surrogates in UTF-8, lone surrogates in
// UTF-16) gives none rather than a replacement character.
std::optional<std::wstring> Utf8ToWide(std::string_view text);
std::optional<std::string> WideToUtf8(std::wstring_view text);

} // namespace zavrin::win
