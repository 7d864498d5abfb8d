#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "app/core/http_exchange.h"
#include "app/core/scheduler.h"

namespace zavrin {

// A newer build of the client published for this platform, its download address validated.
struct ClientUpdate {
    std::string version; // three dot-separated numbers, shown to the user
    std::int64_t build = 0;
    QUrl url;
    std::optional<std::string> notes; // at most 2,000 UTF-16 code units

    bool operator==(const ClientUpdate&) const = default;
};

// Any failure of a check. None of them is shown to the user; only the pause matters.
class ClientUpdateException : public std::exception {
public:
    explicit ClientUpdateException(std::string detail,
                                   std::optional<std::chrono::seconds> retryAfter = std::nullopt)
        : retryAfter(retryAfter), detail(std::move(detail)) {}
    const char* what() const noexcept override { return detail.c_str(); }

    // The pause the server asked for with Retry-After; only 429 and 503 answers carry one.
    std::optional<std::chrono::seconds> retryAfter;
    // What went wrong, for logs and tests only.
    std::string detail;
};

// The version of the running client as the check compares it.
struct InstalledVersion {
    std::string version;
    std::int64_t build = 0;

    bool operator==(const InstalledVersion&) const = default;
};

// Everything a ClientUpdateService takes from its surroundings. The default constructor of the
// service fills it from this build; tests give their own origins and client factory.
struct ClientUpdateSettings {
    // Where the update document lives; download addresses on it are accepted too.
    QUrl origin;
    // The service's download host, the other accepted origin of download addresses.
    QUrl downloadOrigin;
    // Names the update document and goes into the User-Agent.
    std::string platform;
    // The ending a download's path must have, compared without case.
    std::string packageSuffix;
    // The limit of the whole exchange, from the request until the body is read.
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    // Makes the HTTP client of one check with the options the check fills in (User-Agent,
    // connect time-out). The check owns the client and retires it when it ends.
    std::function<HttpClient*(HttpClientOptions options)> httpClientFactory;
};

// Asks the service whether a newer build of this client is published for this platform. Holds
// nothing between checks; a running check keeps what it needs, so the service may go away
// while one is under way.
class ClientUpdateService {
public:
    static constexpr qint64 kMaxDocumentBytes = 32 * 1024;
    static constexpr std::chrono::seconds kMaxRetryAfter{7 * 24 * 60 * 60};

    // This build's values: the API origin, ZAVRIN_UPDATE_DOWNLOAD_ORIGIN, the platform word and
    // download ending, and HTTP clients on `scheduler` with the production trust. A malformed
    // origin setting does not throw here; every check then fails.
    explicit ClientUpdateService(Scheduler& scheduler);
    ClientUpdateService(Scheduler& scheduler, ClientUpdateSettings settings);

    const ClientUpdateSettings& settings() const { return _settings; }

    // The offer when a newer build is published; none when there is no newer build, nothing is
    // published, or the installed version cannot be read (no request is made then). Every
    // ordinary failure is a ClientUpdateException.
    QCoro::Task<std::optional<ClientUpdate>> check();

    // The installed version from appVersion and appBuildNumber; none disables the check.
    static std::optional<InstalledVersion> _installedVersion();
    static std::optional<InstalledVersion> _installedVersion(std::string_view version,
                                                             std::string_view build);
    // At most 32 characters, three decimal numbers without leading zeros.
    static bool _validVersion(std::string_view text);
    // Negative, zero or positive as `a` is below, equal to or above `b`; both must be valid.
    static int _compareVersions(std::string_view a, std::string_view b);
    // The pause a Retry-After value asks for: whole seconds or an HTTP date, at most seven
    // days; none when absent, negative or unreadable.
    static std::optional<std::chrono::seconds> _retryAfter(const std::optional<QByteArray>& header,
                                                           WallTime now);

private:
    Scheduler& _scheduler;
    ClientUpdateSettings _settings;
};

} // namespace zavrin
