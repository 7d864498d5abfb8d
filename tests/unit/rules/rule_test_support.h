#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "app/core/rule_downloader.h"
#include "app/core/rule_file_system.h"
#include "app/core/rule_manifest.h"
#include "app/core/rule_updater.h"
#include "app/core/scheduler.h"

namespace zavrin::test {

// Rule file bytes: the "SRS" magic, then `size - 3` bytes that depend on `seed`.
QByteArray srsBytes(qsizetype size, char seed);

struct RuleSet {
    QByteArray geosite;
    QByteArray geoip;
    RuleFiles files() const;
    RuleHashes hashes() const;
};

// The manifest text the service would publish for `set`, the download names being the file
// names themselves.
std::string manifestFor(std::int64_t version, const RuleSet& set);

void writeBytes(const QString& path, const QByteArray& bytes);
std::optional<QByteArray> readBytes(const QString& path); // none when missing
// The names in `folder` that start with "." (markers, backups, temporary files).
QStringList hiddenFiles(const QString& folder);

// Puts a set and a state into `folder` directly, bypassing the updater.
void placeSet(const QString& folder, const RuleSet& set, const std::optional<RuleState>& state);

// The three installed files of `folder` as they are on disk (none for a missing file).
struct InstalledBytes {
    std::optional<QByteArray> geosite, geoip, state;
    bool operator==(const InstalledBytes&) const = default;
};
InstalledBytes installedBytes(const QString& folder);
InstalledBytes expectedBytes(const RuleSet& set, const std::optional<RuleState>& state);

// A rule server in memory. Each check's client records its requests here; a response may take
// virtual time, and one that takes longer than the request's limit fails as a time-out.
class FakeRuleServer {
public:
    struct Response {
        int status = 200;
        QByteArray body;
        std::chrono::milliseconds delay{0};
        std::optional<std::string> error; // a transport failure with this text
    };
    struct Request {
        QUrl url;
        qint64 limit;
        std::chrono::milliseconds timeout;
        std::chrono::nanoseconds at; // monotonic time of the request
    };

    explicit FakeRuleServer(Scheduler& clock) : _clock(clock) {}

    // Responses by path ("/rules/manifest.json"); other paths answer 404.
    void set(const QString& path, Response response) { _responses[path] = std::move(response); }
    void publish(std::int64_t version, const RuleSet& set, const QString& folder = "/rules");

    RuleDownloaderFactory factory();

    std::vector<Request> requests;
    int clientsMade = 0;
    int clientsClosed = 0;

private:
    class Client;
    Scheduler& _clock;
    std::map<QString, Response> _responses;
};

// The local file system with every call recorded, any single call made to fail, and a hook that
// runs before each call. Calls may come from worker threads; the hook runs on the caller's.
class FaultyFileSystem final : public RuleFileSystem {
public:
    struct Step {
        std::string op;       // "exists", "link", "copy", "open", "write", "rename", ...
        QString path;         // the file name alone (for link, copy, rename: the destination)
        bool offLoop = false; // made on a thread other than the event loop's
    };

    FaultyFileSystem() : _inner(makeLocalRuleFileSystem()) {}

    // Flushes to the device are recorded but not made: what they protect against is a power
    // loss, which these tests do not simulate, and they would slow them down a lot.
    bool realFlushes = false;
    // Hard links are refused, as on a file system without them, unless this is set: the updater
    // then copies its backups. Tests of the linked backups turn it on.
    bool hardLinks = false;

    std::vector<Step> steps;
    // Runs before each step, after it is recorded; may throw to fail it.
    std::function<void(const Step&)> beforeStep;

    // The step with this index (counting from now) fails with EIO.
    void failStep(std::size_t index) { _failAt = steps.size() + index; }
    // The next `times` steps matching `op` and file name fail with `error`.
    void failMatching(std::string op, QString name, int times, int error = EIO) {
        _rules.push_back({std::move(op), std::move(name), times, error});
    }
    void clearFaults() {
        _failAt.reset();
        _rules.clear();
    }
    std::vector<std::string> stepNames(std::size_t from = 0) const;

    void createDirectories(const QString& path) override;
    bool exists(const QString& path) override;
    std::int64_t size(const QString& path) override;
    QByteArray read(const QString& path) override;
    QByteArray readPrefix(const QString& path, std::int64_t count) override;
    void copy(const QString& from, const QString& to) override;
    void link(const QString& from, const QString& to) override;
    void remove(const QString& path) override;
    std::unique_ptr<File> openForWrite(const QString& path) override;
    void rename(const QString& from, const QString& to) override;
    void syncDirectory(const QString& path) override;

    void step(const char* op, const QString& path);

private:
    class FaultyFile;
    struct Rule {
        std::string op;
        QString name;
        int times;
        int error;
    };
    std::shared_ptr<RuleFileSystem> _inner;
    std::mutex _mutex; // the records and the faults, for calls from worker threads
    std::optional<std::size_t> _failAt;
    std::vector<Rule> _rules;
};

} // namespace zavrin::test
