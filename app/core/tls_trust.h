#pragma once

#include <optional>

#include <QSslConfiguration>
#include <QString>

namespace zavrin {

// The TLS configuration of every HTTPS client the app makes for real use (the service, rule
// downloads, the update check, the core probe). Unset, which means the platform's default
// trust, in every build but a development build configured with ZAVRIN_TRUST_BUILD_CA: that one
// trusts its own build tree's test CA as well, so the demo reaches the local development service
// without weakening any other check. Worked out once and kept.
std::optional<QSslConfiguration> productionTls();

// The platform's trusted CAs plus every certificate of the PEM file `caFile`; unset for an empty
// path. A file that cannot be read or holds no certificate gives unset too, with a warning on
// standard error: the client then trusts exactly what the platform trusts, never less.
std::optional<QSslConfiguration> tlsTrustingAlso(const QString& caFile);

} // namespace zavrin
