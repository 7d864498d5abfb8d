#pragma once

#include <QUrl>

#include <qcoro/qcorotask.h>

namespace zavrin {

class DesktopHost;

// The text of the format error for an address that cannot be handed to the host.
inline constexpr const char* kBadUpdateDownloadAddress = "更新下载地址无效";

// Hands a download address to the host, which opens it in the system's browser. An address
// that is not https, has no host or carries user information fails with FormatError
// kBadUpdateDownloadAddress before anything reaches the host; the host's own refusals and
// failures come back as its channel errors. `host` must outlive the call.
QCoro::Task<void> openUpdateDownload(DesktopHost& host, QUrl address);

} // namespace zavrin
