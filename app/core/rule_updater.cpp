#include "app/core/rule_updater.h"

#include <optional>
#include <vector>

#include <QFileInfo>
#include <QLoggingCategory>

#include "app/core/atomic_write.h"
#include "app/core/sha256.h"
#include "app/core/worker.h"

namespace zavrin {

namespace {

Q_LOGGING_CATEGORY(lcRules, "zavrin.rules")

constexpr std::string_view kStateFileName = "rules-state.json";
constexpr std::string_view kMarkerName = ".rules-rollback";
constexpr std::string_view kBackupPrefix = ".previous-";

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(-1) == b.port(-1);
}

bool startsWithSrsMagic(const QByteArray& bytes) {
    return bytes.size() >= 3 && bytes[0] == 'S' && bytes[1] == 'R' && bytes[2] == 'S';
}

const QByteArray& bytesOf(const RuleFiles& files, std::string_view name) {
    static const QByteArray kNone;
    const auto it = files.find(name);
    return it == files.end() ? kNone : it->second;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

std::shared_ptr<RuleUpdater> RuleUpdater::create(RuleUpdaterSettings settings, Scheduler& clock,
                                                 RuleDownloaderFactory httpClientFactory,
                                                 std::shared_ptr<RuleFileSystem> fileSystem) {
    return std::make_shared<RuleUpdater>(std::move(settings), clock, std::move(httpClientFactory),
                                         std::move(fileSystem));
}

RuleUpdater::RuleUpdater(RuleUpdaterSettings settings, Scheduler& clock,
                         RuleDownloaderFactory httpClientFactory,
                         std::shared_ptr<RuleFileSystem> fileSystem)
    : _settings(std::move(settings)), _clock(clock),
      _httpClientFactory(std::move(httpClientFactory)), _fs(std::move(fileSystem)) {}

QString RuleUpdater::file(std::string_view name) const {
    return _settings.directory + u'/' + qs(name);
}

QString RuleUpdater::_stateFile() const {
    return file(kStateFileName);
}

QString RuleUpdater::_marker() const {
    return file(kMarkerName);
}

QString RuleUpdater::_backup(std::string_view name) const {
    return file(std::string(kBackupPrefix) + std::string(name));
}

// ---- checks

QCoro::Task<RuleCheckOutcome> RuleUpdater::checkNow() {
    auto self = shared_from_this();
    if (_checking.valid()) {
        auto running = _checking;
        co_return co_await running;
    }
    SharedTask<RuleCheckOutcome> task(_checkThenForget());
    // A check that finished without suspending has already tried to forget itself.
    if (!task.isDone()) {
        _checking = task;
    }
    co_return co_await task;
}

QCoro::Task<RuleCheckOutcome> RuleUpdater::_checkThenForget() {
    auto self = shared_from_this();
    const RuleCheckOutcome outcome = co_await _check();
    _checking.reset();
    co_return outcome;
}

QCoro::Task<RuleCheckOutcome> RuleUpdater::_check() {
    auto self = shared_from_this();
    const Instant start = _clock.now();
    std::unique_ptr<RuleDownloader> client;
    std::exception_ptr failure;
    RuleCheckOutcome outcome = RuleCheckOutcome::failed;
    try {
        client = _httpClientFactory ? _httpClientFactory() : nullptr;
        if (!client) {
            throw RuleError("no HTTP client");
        }
        const QByteArray manifestBytes =
            co_await _get(*client, _settings.manifestUri, kManifestLimit);
        const RuleManifest manifest = RuleManifest::parse(
            std::string_view(manifestBytes.constData(), std::size_t(manifestBytes.size())));
        RuleHashes expected;
        for (const auto name : kRuleFileNames) {
            expected.emplace(std::string(name), manifest.files.find(name)->second.sha256);
        }
        const std::int64_t version = manifest.version;

        const bool current = co_await _serial<bool>(
            [this, expected, version, start] { return _beforeDownload(expected, version, start); });
        if (current) {
            outcome = RuleCheckOutcome::upToDate;
        } else {
            // Both files are fetched and verified before anything on disk changes.
            RuleFiles files;
            for (const auto name : kRuleFileNames) {
                const RuleFileEntry& entry = manifest.files.find(name)->second;
                const QUrl address =
                    _settings.manifestUri.resolved(QUrl(QString::fromStdString(entry.url)));
                if (!sameOrigin(address, _settings.manifestUri)) {
                    throw RuleError("cross-origin");
                }
                QByteArray bytes = co_await _get(*client, address, entry.size);
                co_await _verify(bytes, entry);
                files.emplace(std::string(name), std::move(bytes));
            }
            outcome = co_await _serial<RuleCheckOutcome>([this, files, expected, version, start] {
                return _installDownloaded(files, expected, version, start);
            });
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _lastFailure = describe(failure);
        qCInfo(lcRules) << "rule check failed:" << _lastFailure.c_str();
        try {
            co_await _serial<void>([this, start] { return _recordFailure(start); });
        } catch (...) {
            // The outcome is `failed` whether or not the failure could be recorded.
        }
        outcome = RuleCheckOutcome::failed;
    } else {
        _lastFailure.clear();
    }
    client.reset();
    co_return outcome;
}

QCoro::Task<bool> RuleUpdater::_beforeDownload(RuleHashes expected, std::int64_t manifestVersion,
                                               Instant start) {
    auto self = shared_from_this();
    _fs->createDirectories(_settings.directory);
    co_await _recover();
    co_return co_await _alreadyCurrent(_readStateNow(), expected, manifestVersion, start);
}

QCoro::Task<RuleCheckOutcome> RuleUpdater::_installDownloaded(RuleFiles files, RuleHashes expected,
                                                              std::int64_t manifestVersion,
                                                              Instant start) {
    auto self = shared_from_this();
    co_await _recover();
    const RuleState state = _readStateNow();
    // Another operation may have made the set current while the downloads ran.
    const bool current = co_await _alreadyCurrent(state, expected, manifestVersion, start);
    if (current) {
        co_return RuleCheckOutcome::upToDate;
    }
    co_await _install(files, state.copyWith({.pendingRetry = false,
                                             .version = manifestVersion,
                                             .hashes = expected,
                                             .lastSuccessAt = start,
                                             .lastAttemptAt = start}));
    co_return RuleCheckOutcome::updated;
}

QCoro::Task<void> RuleUpdater::_recordFailure(Instant start) {
    auto self = shared_from_this();
    co_await _recover();
    const RuleState state = _readStateNow();
    co_await _writeState(state.copyWith({.pendingRetry = true, .lastAttemptAt = start}));
}

QCoro::Task<bool> RuleUpdater::_alreadyCurrent(RuleState state, RuleHashes expected,
                                               std::int64_t manifestVersion, Instant start) {
    auto self = shared_from_this();
    if (state.version < manifestVersion) {
        co_return false;
    }
    const bool sameVersion = state.version == manifestVersion;
    const RuleHashes chosen = sameVersion ? expected : state.hashes;
    const bool valid = co_await _valid(chosen);
    if (valid) {
        co_await _writeState(state.copyWith({.pendingRetry = false,
                                             .hashes = chosen,
                                             .lastSuccessAt = start,
                                             .lastAttemptAt = start}));
        co_return true;
    }
    if (sameVersion) {
        co_return false;
    }
    // Never go back to an older set than the one recorded, even to replace damaged files.
    throw RuleError("stale manifest");
}

QCoro::Task<void> RuleUpdater::_verify(QByteArray bytes, RuleFileEntry entry) {
    if (bytes.size() != entry.size || bytes.size() < kMinRuleFileSize ||
        !startsWithSrsMagic(bytes)) {
        throw RuleError("verify");
    }
    const std::string digest = co_await _digest(bytes);
    if (digest != entry.sha256) {
        throw RuleError("verify");
    }
}

QCoro::Task<QByteArray> RuleUpdater::_get(RuleDownloader& client, QUrl address, qint64 limit) {
    if (address.scheme().compare(u"https", Qt::CaseInsensitive) != 0 && !_isLoopback(address)) {
        throw RuleError("https only");
    }
    co_return co_await client.get(address, limit, _settings.requestTimeout);
}

bool RuleUpdater::_isLoopback(const QUrl& address) {
    if (address.scheme().compare(u"http", Qt::CaseInsensitive) != 0) {
        return false;
    }
    const QString host = address.host();
    return host == u"127.0.0.1" || host == u"localhost";
}

// ---- state

QCoro::Task<RuleState> RuleUpdater::readState() {
    co_return _readStateNow();
}

RuleState RuleUpdater::_readStateNow() {
    try {
        const QByteArray bytes = _fs->read(_stateFile());
        const auto json = nlohmann::ordered_json::parse(bytes.cbegin(), bytes.cend());
        if (json.is_object()) {
            return RuleState::fromJson(json);
        }
    } catch (...) {
        // Missing, unreadable or not JSON: the default state.
    }
    return {};
}

QCoro::Task<void> RuleUpdater::_writeState(RuleState state) {
    auto self = shared_from_this();
    co_await _atomicWrite(_stateFile(), QByteArray::fromStdString(state.toText()));
}

// ---- validity and digests

bool RuleUpdater::_isSrs(const QByteArray& bytes) {
    return bytes.size() >= kMinRuleFileSize && startsWithSrsMagic(bytes);
}

bool RuleUpdater::_looksLikeSrs(const QString& path) {
    try {
        if (!_fs->exists(path)) {
            return false;
        }
        const std::int64_t length = _fs->size(path);
        if (length < kMinRuleFileSize || length > kMaxRuleFileSize) {
            return false;
        }
        return startsWithSrsMagic(_fs->readPrefix(path, 3));
    } catch (...) {
        return false;
    }
}

QCoro::Task<std::string> RuleUpdater::_digest(QByteArray bytes) {
    if (bytes.size() < kWorkerThreshold) {
        co_return sha256Hex(bytes.constData(), std::size_t(bytes.size()));
    }
    // The buffer is shared with the worker and not touched here until the digest is back.
    co_return co_await onWorker(
        [bytes] { return sha256Hex(bytes.constData(), std::size_t(bytes.size())); });
}

QCoro::Task<std::string> RuleUpdater::_fileDigest(QString path) {
    if (_fs->size(path) < kWorkerThreshold) {
        co_return co_await _digest(_fs->read(path));
    }
    // Read and hashed in one trip to the worker.
    co_return co_await onWorker([fs = _fs, path] {
        const QByteArray bytes = fs->read(path);
        return sha256Hex(bytes.constData(), std::size_t(bytes.size()));
    });
}

QCoro::Task<QByteArray> RuleUpdater::_readFile(QString path) {
    if (_fs->size(path) < kWorkerThreshold) {
        co_return _fs->read(path);
    }
    co_return co_await onWorker([fs = _fs, path] { return fs->read(path); });
}

QCoro::Task<bool> RuleUpdater::_valid(RuleHashes hashes) {
    auto self = shared_from_this();
    if (hashes.empty()) {
        co_return false;
    }
    for (const auto name : kRuleFileNames) {
        const QString path = file(name);
        if (!_looksLikeSrs(path)) {
            co_return false;
        }
        const auto it = hashes.find(name);
        if (it != hashes.end()) {
            const std::string digest = co_await _fileDigest(path);
            if (digest != it->second) {
                co_return false;
            }
        }
    }
    co_return true;
}

// ---- install and recovery

QCoro::Task<void> RuleUpdater::_install(RuleFiles files, RuleState state) {
    auto self = shared_from_this();
    co_await _backUp();
    co_await _atomicWrite(_marker(), QByteArray(1, '\x01'));

    std::exception_ptr failure;
    try {
        for (const auto name : kRuleFileNames) {
            co_await _atomicWrite(file(name), bytesOf(files, name));
        }
        co_await _writeState(state);
        // Until the marker's removal is durable the backups must stay: a marker that came back
        // after a power loss would otherwise find no backups and delete the new set.
        co_await onWorker([fs = _fs, marker = _marker(), folder = _settings.directory] {
            fs->remove(marker);
            fs->syncDirectory(folder);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await _recover();
        } catch (...) {
            // The marker stays, so the next recovery finishes the roll-back.
        }
        std::rethrow_exception(failure);
    }
    co_await _cleanBackups();
}

QCoro::Task<void> RuleUpdater::_backUp() {
    struct Backup {
        QString target;
        QString backup;
        bool present; // the installed file is there to be kept
        bool stale;   // an earlier backup of it is in the way
    };
    std::vector<Backup> plan;
    bool anything = false;
    for (const auto name : kInstalledFileNames) {
        Backup step{file(name), _backup(name), false, false};
        step.present = _fs->exists(step.target);
        step.stale = _fs->exists(step.backup);
        anything = anything || step.present || step.stale;
        plan.push_back(std::move(step));
    }
    if (!anything) {
        co_return;
    }
    // A new file reaches an installed name only by a rename, which gives the name a new file and
    // leaves the old one untouched: a second name of the old file is therefore a whole backup,
    // made without copying megabytes. A file system that cannot link gets a copy.
    co_await onWorker([fs = _fs, plan, folder = _settings.directory] {
        for (const auto& step : plan) {
            if (step.stale) {
                fs->remove(step.backup);
            }
            if (!step.present) {
                continue;
            }
            try {
                fs->link(step.target, step.backup);
            } catch (const FileSystemError& error) {
                if (!isLinkRefusal(error)) {
                    throw;
                }
                fs->copy(step.target, step.backup);
            }
        }
        // The marker about to be written promises these backups, so they reach the device
        // first: a marker without its backup would have the recovery delete the installed file.
        fs->syncDirectory(folder);
    });
}

QCoro::Task<void> RuleUpdater::_recover() {
    auto self = shared_from_this();
    if (!_fs->exists(_marker())) {
        _sweepBackups();
        co_return;
    }
    for (const auto name : kInstalledFileNames) {
        const QString target = file(name);
        const QString backup = _backup(name);
        if (!_fs->exists(backup)) {
            // The install created this file: it goes.
            if (_fs->exists(target)) {
                _fs->remove(target);
            }
            continue;
        }
        bool restore = !_fs->exists(target) || _fs->size(target) != _fs->size(backup);
        if (!restore) {
            const std::string current = co_await _fileDigest(target);
            const std::string previous = co_await _fileDigest(backup);
            restore = current != previous;
        }
        if (restore) {
            QByteArray previous = co_await _readFile(backup);
            co_await _atomicWrite(target, std::move(previous));
        }
    }
    // The deletions above must be durable before the marker that calls for them goes, and the
    // marker's removal before the backups go.
    co_await onWorker([fs = _fs, marker = _marker(), folder = _settings.directory] {
        fs->syncDirectory(folder);
        fs->remove(marker);
        fs->syncDirectory(folder);
    });
    co_await _cleanBackups();
}

QCoro::Task<void> RuleUpdater::_cleanBackups() {
    std::vector<QString> backups;
    for (const auto name : kInstalledFileNames) {
        backups.push_back(_backup(name));
    }
    // Deleting megabytes waits for the file system's journal.
    co_await onWorker([fs = _fs, backups] {
        for (const auto& backup : backups) {
            try {
                fs->remove(backup);
            } catch (const FileSystemError&) {
                // Most often the backup does not exist; the others are still tried.
            }
        }
    });
}

void RuleUpdater::_sweepBackups() {
    // Backups without a marker are never used again: left by a crash before the marker was
    // written, or by a clean-up that failed after it was removed.
    for (const auto name : kInstalledFileNames) {
        try {
            const QString backup = _backup(name);
            if (_fs->exists(backup)) {
                _fs->remove(backup);
            }
        } catch (const FileSystemError&) {
            // Tried again by the next recovery.
        }
    }
}

// ---- atomic writes

QCoro::Task<void> RuleUpdater::_atomicWrite(QString target, QByteArray bytes) {
    auto self = shared_from_this();
    co_await atomicWriteFile(_fs, _clock, std::move(target), std::move(bytes),
                             _settings.replaceAttempts);
}

QCoro::Task<void> RuleUpdater::_writeFlushed(QString temp, QByteArray bytes) {
    co_await writeFileFlushed(_fs, std::move(temp), std::move(bytes));
}

QCoro::Task<void> RuleUpdater::_replace(QString temp, QString target) {
    auto self = shared_from_this();
    co_await replaceFile(_fs, _clock, std::move(temp), std::move(target),
                         _settings.replaceAttempts);
}

QString RuleUpdater::_tempFile(const QString& folder, const QString& name) {
    return temporaryFileFor(folder, name);
}

// ---- seeding and scheduling

QCoro::Task<bool> RuleUpdater::seed(std::function<RuleFiles()> bundledFiles,
                                    std::function<std::int64_t()> bundledVersion) {
    auto self = shared_from_this();
    try {
        co_return co_await _serial<bool>(
            [this, bundledFiles, bundledVersion] { return _seed(bundledFiles, bundledVersion); });
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> RuleUpdater::_seed(std::function<RuleFiles()> bundledFiles,
                                     std::function<std::int64_t()> bundledVersion) {
    auto self = shared_from_this();
    try {
        _fs->createDirectories(_settings.directory);
        co_await _recover();
        const RuleState state = _readStateNow();
        const bool valid = co_await _valid(state.hashes);
        const std::int64_t bundled = bundledVersion();
        if (valid && state.version >= bundled) {
            co_return true;
        }
        // A newer version whose digests are not recorded is never overwritten by an older copy.
        if (state.hashes.empty() && state.version > bundled) {
            co_return false;
        }
        const RuleFiles files = bundledFiles();
        RuleHashes digests;
        for (const auto name : kRuleFileNames) {
            if (!_isSrs(bytesOf(files, name))) {
                co_return valid;
            }
        }
        for (const auto name : kRuleFileNames) {
            std::string digest = co_await _digest(bytesOf(files, name));
            digests.emplace(std::string(name), std::move(digest));
        }
        // Damaged files of a newer version replaced by the older copy leave a retry pending.
        co_await _install(
            files, state.copyWith({.pendingRetry = state.pendingRetry || state.version > bundled,
                                   .version = bundled,
                                   .hashes = digests}));
        co_return true;
    } catch (...) {
        qCInfo(lcRules) << "seeding the rules directory failed";
    }
    try {
        co_await _recover();
        co_return co_await _valid(_readStateNow().hashes);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> RuleUpdater::isDue(bool firstTick) {
    const RuleState state = _readStateNow();
    const Instant now = _clock.now();
    const std::chrono::microseconds maxAge = _settings.maxAge;
    const auto elapsed = [&](const std::optional<Instant>& time) -> std::chrono::microseconds {
        if (!time || *time > now) {
            return maxAge;
        }
        return now - *time;
    };
    if (state.hashes.empty() && !state.pendingRetry) {
        co_return true;
    }
    if (!state.lastSuccessAt) {
        co_return !state.pendingRetry || firstTick || elapsed(state.lastAttemptAt) >= maxAge;
    }
    if (*state.lastSuccessAt > now + std::chrono::hours(24)) {
        co_return true;
    }
    if (!state.pendingRetry) {
        co_return now - *state.lastSuccessAt >= maxAge;
    }
    co_return firstTick || elapsed(state.lastAttemptAt) >= maxAge;
}

} // namespace zavrin
