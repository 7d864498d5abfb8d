#include "app/services/rule_sync.h"

#include <QDir>
#include <QFile>

#include <nlohmann/json.hpp>

#include "app/core/app_version.h"
#include "app/core/endpoints.h"
#include "app/core/platform_paths.h"
#include "app/core/rule_http_downloader.h"
#include "app/core/tls_trust.h"

namespace zavrin {

namespace {

using namespace std::chrono_literals;

constexpr auto kMaxAge = std::chrono::hours(72);
constexpr auto kRequestTimeout = std::chrono::seconds(60);
constexpr int kReplaceAttempts = 8;
constexpr auto kInitialDelay = std::chrono::seconds(45);
constexpr auto kJitter = std::chrono::seconds(60);
constexpr auto kPeriod = std::chrono::hours(6);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(5);

} // namespace

std::string kRuleUserAgent() {
    return zavrinUserAgent(std::string(platform::kPlatformWord) + "; rules");
}

RuleSync& RuleSync::forPlatform(std::string userAgent, std::shared_ptr<Scheduler> scheduler) {
    static RuleSync* instance =
        new RuleSync(platformParts(std::move(userAgent), std::move(scheduler)));
    return *instance;
}

RuleSyncParts RuleSync::platformParts(std::string userAgent, std::shared_ptr<Scheduler> scheduler) {
    RuleSyncParts parts;
    parts.resolveDirectory = &RuleSync::_platformDir;
    parts.bundledVersion = [] { return bundledVersionIn(installationCopyDir()); };
    parts.bundledFiles = [] { return bundledFilesIn(installationCopyDir()); };
    parts.manifestUri = platformManifestUri();
    parts.userAgent = std::move(userAgent);
    parts.scheduler = scheduler.get();
    if (!scheduler) {
        return parts; // no updater without a clock
    }
    // The factory's share of the scheduler is what keeps it alive for the parts' lifetime.
    parts.httpClientFactory =
        [scheduler](const std::string& agent) -> std::unique_ptr<RuleDownloader> {
        HttpClientOptions options;
        options.userAgent = QByteArray::fromStdString(agent);
        options.connectTimeout = kConnectTimeout;
        options.idleTimeout = kIdleTimeout;
        options.tls = productionTls();
        return std::make_unique<HttpRuleDownloader>(*scheduler, std::move(options));
    };
    return parts;
}

RuleSync::RuleSync(RuleSyncParts parts) : _parts(std::move(parts)) {}

RuleSync::~RuleSync() {
    *_alive = false;
    if (_scheduler) {
        _scheduler->stop();
    }
}

QCoro::Task<std::shared_ptr<RuleUpdater>> RuleSync::_get() {
    if (!_updater) {
        _updater = _initialize();
    }
    // A copy: QCoro's co_return moves from any non-const lvalue, the member included.
    std::shared_ptr<RuleUpdater> updater = _updater;
    co_return updater;
}

std::shared_ptr<RuleUpdater> RuleSync::_initialize() {
    try {
        const auto directory = _parts.resolveDirectory ? _parts.resolveDirectory() : std::nullopt;
        if (!directory || !_parts.manifestUri.isValid() || !_parts.scheduler ||
            !_parts.httpClientFactory) {
            return nullptr;
        }
        RuleUpdaterSettings settings{.directory = *directory,
                                     .manifestUri = _parts.manifestUri,
                                     .userAgent = _parts.userAgent,
                                     .maxAge = kMaxAge,
                                     .requestTimeout = kRequestTimeout,
                                     .replaceAttempts = kReplaceAttempts};
        RuleDownloaderFactory factory = [make = _parts.httpClientFactory,
                                         agent = _parts.userAgent] { return make(agent); };
        return RuleUpdater::create(std::move(settings), *_parts.scheduler, std::move(factory),
                                   _parts.fileSystem ? _parts.fileSystem
                                                     : makeLocalRuleFileSystem());
    } catch (...) {
        return nullptr;
    }
}

QCoro::Task<void> RuleSync::start() {
    if (_started) {
        co_return;
    }
    _started = true;
    const std::uint64_t generation = ++_generation;
    const auto alive = _alive;

    const std::shared_ptr<RuleUpdater> updater = co_await _get();
    if (!*alive || _generation != generation) {
        co_return;
    }
    if (!updater) {
        _started = false;
        co_return;
    }
    const bool seeded = co_await updater->seed(_parts.bundledFiles, _parts.bundledVersion);
    static_cast<void>(seeded); // the schedule runs whether or not the seeding took
    if (!*alive || _generation != generation) {
        co_return;
    }
    auto scheduler = std::make_shared<RuleUpdateScheduler>(
        updater, *_parts.scheduler, kInitialDelay, kJitter, kPeriod, _parts.random);
    scheduler->start();
    _scheduler = std::move(scheduler);
}

void RuleSync::stop() {
    ++_generation;
    _started = false;
    if (_scheduler) {
        _scheduler->stop();
        _scheduler.reset();
    }
}

QCoro::Task<std::optional<QString>> RuleSync::prepare() {
    try {
        const std::shared_ptr<RuleUpdater> updater = co_await _get();
        if (!updater) {
            co_return std::nullopt;
        }
        // Copied before the wait: this object may be gone when the seeding ends.
        auto files = _parts.bundledFiles;
        auto version = _parts.bundledVersion;
        const bool valid = co_await updater->seed(std::move(files), std::move(version));
        if (valid) {
            co_return updater->directory();
        }
    } catch (...) {
        // No usable rules directory: the core takes the installation's copy.
    }
    co_return std::nullopt;
}

std::optional<QString> RuleSync::_platformDir() {
    const auto data = platform::dataFolder();
    if (!data) {
        return std::nullopt;
    }
    return platform::joinPath(*data, QStringLiteral("routing"));
}

QString RuleSync::installationCopyDir() {
    return QDir::cleanPath(platform::joinPath(platform::installFolder(),
                                              QString::fromLatin1(platform::kAssetBundleDir)) +
                           QStringLiteral("/assets/routing"));
}

std::optional<QByteArray> RuleSync::_readOrNull(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    return bytes;
}

std::int64_t RuleSync::_versionFromManifestText(const std::optional<QByteArray>& text) {
    if (!text) {
        return 0;
    }
    const auto json = nlohmann::ordered_json::parse(text->cbegin(), text->cend(), nullptr,
                                                    /*allow_exceptions=*/false);
    if (!json.is_object()) {
        return 0;
    }
    const auto it = json.find("version");
    if (it == json.end()) {
        return 0;
    }
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? 0
                   : static_cast<std::int64_t>(value);
    }
    return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::int64_t RuleSync::bundledVersionIn(const QString& folder) {
    return _versionFromManifestText(_readOrNull(folder + QStringLiteral("/rules-manifest.json")));
}

RuleFiles RuleSync::bundledFilesIn(const QString& folder) {
    RuleFiles files;
    for (const auto name : kRuleFileNames) {
        const QString path = folder + u'/' + QString::fromUtf8(name.data(), qsizetype(name.size()));
        auto bytes = _readOrNull(path);
        if (!bytes) {
            throw FileSystemError(ENOENT, "read", path);
        }
        files.emplace(std::string(name), std::move(*bytes));
    }
    return files;
}

QUrl RuleSync::platformManifestUri() {
    try {
        QUrl uri = apiOrigin();
        uri.setPath(QStringLiteral("/rules/manifest.json"));
        return uri;
    } catch (...) {
        return {};
    }
}

} // namespace zavrin
