#include "app/core/tls_trust.h"

#include <QFile>
#include <QSslCertificate>
#include <QtGlobal>

#include "app/core/build_config.h"

namespace zavrin {

std::optional<QSslConfiguration> tlsTrustingAlso(const QString& caFile) {
    if (caFile.isEmpty()) {
        return std::nullopt;
    }
    QFile file(caFile);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("zavrin: the build's CA %s cannot be read; only the platform's CAs are trusted",
                 qUtf8Printable(caFile));
        return std::nullopt;
    }
    const QList<QSslCertificate> extra = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (extra.isEmpty()) {
        qWarning("zavrin: the build's CA %s holds no certificate; only the platform's CAs are "
                 "trusted",
                 qUtf8Printable(caFile));
        return std::nullopt;
    }
    // Adding to the default configuration would switch off Qt's loading of the system's roots on
    // demand, leaving the build CA as the only one trusted; the system's list is taken whole.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    return configuration;
}

std::optional<QSslConfiguration> productionTls() {
    static const std::optional<QSslConfiguration> trust =
        tlsTrustingAlso(QString::fromUtf8(build::kTrustedCaFile));
    return trust;
}

} // namespace zavrin
