#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "app/core/rule_downloader.h"
#include "app/core/rule_file_system.h"
#include "app/core/rule_updater.h"
#include "app/core/scheduler.h"
#include "app/services/rule_update_scheduler.h"

namespace zavrin {

// The User-Agent of all rule traffic, "Zavrin/<version> (linux; rules)". A function because the
// version is loaded at start-up.
std::string kRuleUserAgent();

// Everything RuleSync takes from its surroundings; forPlatform fills it from this machine and
// tests fill it with fakes.
struct RuleSyncParts {
    std::function<std::optional<QString>()> resolveDirectory;
    std::function<std::int64_t()> bundledVersion;
    std::function<RuleFiles()> bundledFiles;
    QUrl manifestUri;
    std::string userAgent;
    Scheduler* scheduler = nullptr;
    // Makes the HTTP client of one check, sending the given User-Agent.
    std::function<std::unique_ptr<RuleDownloader>(const std::string& userAgent)> httpClientFactory;
    std::shared_ptr<RuleFileSystem> fileSystem; // the local file system when unset
    RuleUpdateScheduler::Random random;         // the jitter of the first tick; Qt's when unset
};

// The front of the routing rule subsystem: where the rules live, the updater made on first use,
// seeding from the installation's copy, and the update schedule.
class RuleSync {
public:
    // The User-Agent of a first call that has no better one to give.
    static constexpr const char* kDefaultUserAgent = "Zavrin";

    // The one instance of the process, made from this machine's locations and the app's shared
    // scheduler by the first call; later calls ignore their arguments. Never destroyed, and
    // keeps that scheduler alive.
    static RuleSync& forPlatform(std::string userAgent, std::shared_ptr<Scheduler> scheduler);

    explicit RuleSync(RuleSyncParts parts);
    ~RuleSync();
    RuleSync(const RuleSync&) = delete;
    RuleSync& operator=(const RuleSync&) = delete;

    // Seeds the rules directory and starts the schedule; nobody needs to wait for it. Does
    // nothing while started.
    QCoro::Task<void> start();
    void stop();
    // The rules directory once it holds two valid rule files after seeding; none otherwise.
    // Never fails.
    QCoro::Task<std::optional<QString>> prepare();

    bool started() const { return _started; }
    const std::shared_ptr<RuleUpdateScheduler>& scheduler() const { return _scheduler; }
    const RuleSyncParts& parts() const { return _parts; }

    // The updater, made on first use; none when there is no rules directory (a later call tries
    // again).
    QCoro::Task<std::shared_ptr<RuleUpdater>> _get();
    std::shared_ptr<RuleUpdater> _initialize();

    // $XDG_CONFIG_HOME/Zavrin/routing, else $HOME/.config/Zavrin/routing; none when neither
    // is set. The directory is not created here.
    static std::optional<QString> _platformDir();
    // data/<asset bundle>/assets/routing next to the running executable.
    static QString installationCopyDir();
    static std::int64_t bundledVersionIn(const QString& folder);
    static RuleFiles bundledFilesIn(const QString& folder);
    static std::optional<QByteArray> _readOrNull(const QString& path);
    static std::int64_t _versionFromManifestText(const std::optional<QByteArray>& text);
    // The API origin with the path "/rules/manifest.json"; invalid when the origin setting is.
    static QUrl platformManifestUri();
    static RuleSyncParts platformParts(std::string userAgent, std::shared_ptr<Scheduler> scheduler);

private:
    RuleSyncParts _parts;
    std::shared_ptr<RuleUpdater> _updater;
    std::shared_ptr<RuleUpdateScheduler> _scheduler;
    std::uint64_t _generation = 0;
    bool _started = false;
    // Cleared when the object goes, so that coroutines resuming later leave it alone.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zavrin
