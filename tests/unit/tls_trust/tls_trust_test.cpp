#include <algorithm>
#include <optional>

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/tls_trust.h"
#include "tests/support/certs.h"

namespace zavrin {
namespace {

using test::testCaCertificate;
using test::testCertPath;

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString writeFile(const QTemporaryDir& dir, const char* name, const QByteArray& bytes) {
    const QString path = dir.filePath(QString::fromUtf8(name));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        ADD_FAILURE() << "cannot write " << name;
    }
    return path;
}

bool holds(const QList<QSslCertificate>& list, const QSslCertificate& certificate) {
    return std::find(list.begin(), list.end(), certificate) != list.end();
}

TEST(TlsTrust, WithoutAUsableCaFileThePlatformTrustStands) {
    QTemporaryDir dir;
    const struct {
        const char* name;
        QString path;
    } cases[] = {
        {"no path", QString()},
        {"missing file", dir.filePath(QStringLiteral("absent.pem"))},
        {"a folder", dir.path()},
        {"empty file", writeFile(dir, "empty.pem", QByteArray())},
        {"no certificate in it", writeFile(dir, "junk.pem", "-----BEGIN CERTIFICATE-----\nxx\n")},
        {"a key, not a certificate",
         writeFile(dir, "key.pem", readFile(testCertPath(QStringLiteral("ca-key.pem"))))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(tlsTrustingAlso(c.path).has_value());
    }
}

TEST(TlsTrust, TheBuildCaIsTrustedBesideExactlyThePlatformsCas) {
    const std::optional<QSslConfiguration> trust =
        tlsTrustingAlso(testCertPath(QStringLiteral("ca.pem")));
    ASSERT_TRUE(trust.has_value());

    QList<QSslCertificate> expected = QSslConfiguration::systemCaCertificates();
    expected.append(testCaCertificate());
    EXPECT_EQ(trust->caCertificates(), expected);
    // Everything else is the default configuration's: peer verification stays on.
    EXPECT_EQ(trust->peerVerifyMode(), QSslConfiguration::defaultConfiguration().peerVerifyMode());
    EXPECT_EQ(trust->protocol(), QSslConfiguration::defaultConfiguration().protocol());
    // Nothing leaks into the process-wide default that other clients would pick up.
    EXPECT_FALSE(
        holds(QSslConfiguration::defaultConfiguration().caCertificates(), testCaCertificate()));
}

TEST(TlsTrust, EveryCertificateOfABundleIsAdded) {
    QTemporaryDir dir;
    const QByteArray ca = readFile(testCertPath(QStringLiteral("ca.pem")));
    const QByteArray other = readFile(testCertPath(QStringLiteral("other-host.pem")));
    const std::optional<QSslConfiguration> trust =
        tlsTrustingAlso(writeFile(dir, "bundle.pem", ca + other));
    ASSERT_TRUE(trust.has_value());
    const QList<QSslCertificate> trusted = trust->caCertificates();
    EXPECT_EQ(trusted.size(), QSslConfiguration::systemCaCertificates().size() + 2);
    EXPECT_TRUE(holds(trusted, QSslCertificate(ca)));
    EXPECT_TRUE(holds(trusted, QSslCertificate(other)));
}

} // namespace
} // namespace zavrin
