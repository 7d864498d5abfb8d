#include "app/core/endpoints.h"

#include <QString>

#include "app/core/build_config.h"
#include "app/core/failures.h"

namespace zavrin {

QUrl apiOrigin() {
    return apiOrigin(build::kApiOrigin);
}

QUrl apiOrigin(std::string_view text) {
    const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                   QUrl::StrictMode);
    // The empty text is a valid (empty) relative reference, though QUrl calls it invalid.
    if (!url.isValid() && !text.empty()) {
        throw FormatError("Invalid URI: " + url.errorString().toStdString());
    }
    const QString path = url.path(QUrl::FullyEncoded);
    // QUrl drops an empty user-info ("https://@host") but keeps it in the authority.
    const bool hasUserInfo = !url.userInfo().isEmpty() || url.authority().contains(u'@');
    if (url.scheme().compare(u"https", Qt::CaseInsensitive) != 0 || url.host().isEmpty() ||
        url.hasQuery() || url.hasFragment() || hasUserInfo || !(path.isEmpty() || path == u"/")) {
        throw FormatError("ZAVRIN_API_ORIGIN must be an HTTPS origin");
    }
    return url;
}

} // namespace zavrin
