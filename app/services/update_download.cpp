#include "app/services/update_download.h"

#include <string>

#include "app/core/failures.h"
#include "app/services/desktop_host.h"
#include "engine/core/value.h"

namespace zavrin {

QCoro::Task<void> openUpdateDownload(DesktopHost& host, QUrl address) {
    // QUrl keeps the scheme in lower case; the authority as written shows an empty user name
    // ("https://@host") that userInfo() would not.
    if (!address.isValid() || address.scheme() != u"https" || address.host().isEmpty() ||
        address.authority().contains(u'@')) {
        throw FormatError(kBadUpdateDownloadAddress);
    }
    // The encoded form: the host accepts printable ASCII only, and the scheme goes in lower case.
    const std::string text = address.toString(QUrl::FullyEncoded).toStdString();
    co_await host._invoke("openUpdateDownload", engine::Value(text));
}

} // namespace zavrin
