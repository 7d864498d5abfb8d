#include "tests/support/certs.h"

#include <stdexcept>

#include <QDir>
#include <QFile>

namespace zavrin::test {

namespace {
QByteArray readCertFile(const QString& fileName) {
    QFile file(testCertPath(fileName));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("missing test certificate " + fileName.toStdString() +
                                 " (is the zavrin_test_certs target built?)");
    }
    return file.readAll();
}

TestServerIdentity loadIdentity(const QString& certificate, const QString& key) {
    TestServerIdentity identity{QSslCertificate(readCertFile(certificate), QSsl::Pem),
                                QSslKey(readCertFile(key), QSsl::Rsa, QSsl::Pem)};
    if (identity.certificate.isNull() || identity.key.isNull()) {
        throw std::runtime_error("unreadable test certificate " + certificate.toStdString());
    }
    return identity;
}
} // namespace

QString testCertPath(const QString& fileName) {
    return QDir(QStringLiteral(ZAVRIN_TEST_CERT_DIR)).filePath(fileName);
}

QSslCertificate testCaCertificate() {
    QSslCertificate ca(readCertFile(QStringLiteral("ca.pem")), QSsl::Pem);
    if (ca.isNull()) {
        throw std::runtime_error("unreadable test CA certificate");
    }
    return ca;
}

QSslConfiguration tlsTrustingTestCa() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({testCaCertificate()});
    return configuration;
}

TestServerIdentity localhostIdentity() {
    return loadIdentity(QStringLiteral("server.pem"), QStringLiteral("server-key.pem"));
}

TestServerIdentity otherHostIdentity() {
    return loadIdentity(QStringLiteral("other-host.pem"), QStringLiteral("other-host-key.pem"));
}

} // namespace zavrin::test
