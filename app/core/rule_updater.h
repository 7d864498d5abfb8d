#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "app/core/rule_downloader.h"
#include "app/core/rule_file_system.h"
#include "app/core/rule_manifest.h"
#include "app/core/scheduler.h"
#include "app/core/shared_task.h"

namespace zavrin {

// Rule file name -> bytes.
using RuleFiles = std::map<std::string, QByteArray, std::less<>>;

struct RuleUpdaterSettings {
    QString directory; // the rules directory; every file of the updater lies directly in it
    QUrl manifestUri;
    std::string userAgent;
    std::chrono::milliseconds maxAge = std::chrono::hours(72);
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
    int replaceAttempts = 8;
};

// What the update schedule drives: the updater in the app, a fake in tests.
class RuleCheckTarget {
public:
    virtual ~RuleCheckTarget() = default;
    virtual QCoro::Task<bool> isDue(bool firstTick) = 0;
    virtual QCoro::Task<RuleCheckOutcome> checkNow() = 0;
};

// Keeps the two rule files and the state file of one rules directory and brings them up to date
// from the service, so that the three files change together: after any failure or crash they
// are either all old or all new. Lives in a shared_ptr: running operations keep it alive.
//
// Members with a leading underscore are the subsystem's internals; the sync front and the tests
// use them, nothing else should.
class RuleUpdater final : public RuleCheckTarget, public std::enable_shared_from_this<RuleUpdater> {
public:
    static constexpr qint64 kManifestLimit = 65536;
    // Buffers and files at least this large are read and hashed on a worker thread. Writes with
    // their flush, backups, renames, folder flushes and the deletions of the marker and backups
    // run there whatever their size, so the event loop never waits for the disk. What stays on
    // the loop only looks (existence, sizes, first bytes, small files) or runs after a crash.
    static constexpr qsizetype kWorkerThreshold = 65536;

    // `clock` must outlive the updater and every operation it runs.
    static std::shared_ptr<RuleUpdater>
    create(RuleUpdaterSettings settings, Scheduler& clock, RuleDownloaderFactory httpClientFactory,
           std::shared_ptr<RuleFileSystem> fileSystem = makeLocalRuleFileSystem());

    RuleUpdater(RuleUpdaterSettings settings, Scheduler& clock,
                RuleDownloaderFactory httpClientFactory,
                std::shared_ptr<RuleFileSystem> fileSystem);

    const RuleUpdaterSettings& settings() const { return _settings; }
    const QString& directory() const { return _settings.directory; }
    std::chrono::milliseconds maxAge() const { return _settings.maxAge; }
    Scheduler& clock() const { return _clock; }

    // Joins the check in progress, or starts one. Never fails: every failure is `failed`.
    QCoro::Task<RuleCheckOutcome> checkNow() override;
    // The recorded state, or the default state when the file is missing or unusable.
    QCoro::Task<RuleState> readState();
    QString file(std::string_view name) const;

    // Installs the installation's copy when the rules directory has nothing better, and tells
    // whether the directory then holds valid rule files. Never fails.
    QCoro::Task<bool> seed(std::function<RuleFiles()> bundledFiles,
                           std::function<std::int64_t()> bundledVersion);
    QCoro::Task<bool> isDue(bool firstTick) override;

    // Why the last check failed (for logs and tests); empty when it did not fail.
    const std::string& lastFailure() const { return _lastFailure; }

    // Runs `action` after every action queued before it; a failed action does not hold back
    // the queue.
    template <typename T> QCoro::Task<T> _serial(std::function<QCoro::Task<T>()> action);

    QCoro::Task<void> _recover();
    QCoro::Task<bool> _valid(RuleHashes hashes);
    QCoro::Task<void> _install(RuleFiles files, RuleState state);
    static bool _isSrs(const QByteArray& bytes);
    static QCoro::Task<std::string> _digest(QByteArray bytes);
    QCoro::Task<std::string> _fileDigest(QString path);
    bool _looksLikeSrs(const QString& path);
    QCoro::Task<QByteArray> _get(RuleDownloader& client, QUrl address, qint64 limit);
    static bool _isLoopback(const QUrl& address);
    QCoro::Task<void> _cleanBackups();
    QString _stateFile() const;
    QCoro::Task<void> _writeState(RuleState state);
    QCoro::Task<void> _atomicWrite(QString target, QByteArray bytes);
    QCoro::Task<void> _replace(QString temp, QString target);
    QCoro::Task<void> _writeFlushed(QString temp, QByteArray bytes);
    static QString _tempFile(const QString& folder, const QString& name);

private:
    template <typename T>
    static QCoro::Task<T> _runAfter(SharedTask<void> previous,
                                    std::function<QCoro::Task<T>()> action);
    template <typename T> static QCoro::Task<void> _settle(SharedTask<T> task);

    QCoro::Task<RuleCheckOutcome> _checkThenForget();
    QCoro::Task<RuleCheckOutcome> _check();
    QCoro::Task<bool> _alreadyCurrent(RuleState state, RuleHashes expected,
                                      std::int64_t manifestVersion, Instant start);
    QCoro::Task<bool> _beforeDownload(RuleHashes expected, std::int64_t manifestVersion,
                                      Instant start);
    QCoro::Task<RuleCheckOutcome> _installDownloaded(RuleFiles files, RuleHashes expected,
                                                     std::int64_t manifestVersion, Instant start);
    QCoro::Task<void> _recordFailure(Instant start);
    QCoro::Task<bool> _seed(std::function<RuleFiles()> bundledFiles,
                            std::function<std::int64_t()> bundledVersion);
    QCoro::Task<void> _verify(QByteArray bytes, RuleFileEntry entry);
    RuleState _readStateNow();
    QCoro::Task<QByteArray> _readFile(QString path);
    QCoro::Task<void> _backUp();
    void _sweepBackups();
    QString _backup(std::string_view name) const;
    QString _marker() const;

    RuleUpdaterSettings _settings;
    Scheduler& _clock;
    RuleDownloaderFactory _httpClientFactory;
    std::shared_ptr<RuleFileSystem> _fs;
    SharedTask<void> _tail;
    SharedTask<RuleCheckOutcome> _checking;
    std::string _lastFailure;
};

template <typename T>
QCoro::Task<T> RuleUpdater::_runAfter(SharedTask<void> previous,
                                      std::function<QCoro::Task<T>()> action) {
    if (previous.valid()) {
        co_await previous;
    }
    if constexpr (std::is_void_v<T>) {
        co_await action();
    } else {
        co_return co_await action();
    }
}

template <typename T> QCoro::Task<void> RuleUpdater::_settle(SharedTask<T> task) {
    try {
        co_await task;
    } catch (...) {
        // The action's own caller sees the error; the queue only needs to know it ended.
    }
}

template <typename T> QCoro::Task<T> RuleUpdater::_serial(std::function<QCoro::Task<T>()> action) {
    SharedTask<T> task(_runAfter<T>(_tail, std::move(action)));
    _tail = SharedTask<void>(_settle<T>(task));
    if constexpr (std::is_void_v<T>) {
        co_await task;
    } else {
        co_return co_await task;
    }
}

} // namespace zavrin
