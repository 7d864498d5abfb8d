#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

namespace zavrin::test {

// The certificates made at build time (ca.pem, server.pem, server-key.pem, other-host.pem,
// other-host-key.pem) live in one folder of the build tree.
QString testCertPath(const QString& fileName);

QSslCertificate testCaCertificate();
// A client configuration that trusts the test CA and nothing else.
QSslConfiguration tlsTrustingTestCa();

struct TestServerIdentity {
    QSslCertificate certificate;
    QSslKey key;
};
// For 127.0.0.1 and localhost.
TestServerIdentity localhostIdentity();
// For other-host.invalid, signed by the same CA.
TestServerIdentity otherHostIdentity();

} // namespace zavrin::test
