/*
 * Builds rule sets for the tests, publishes them through a server held in memory, and wraps a
 * local file system so that calls can be recorded and made to fail. One RuleSet feeds both sides:
 * manifestFor() and publish() turn it into what the updater downloads, placeSet() and
 * expectedBytes() into what the disk should hold. The disk helpers use Qt directly, so they add
 * nothing to the recorded steps. Each wrapped operation passes through step() before it reaches
 * the inner file system, so an injected failure leaves the disk as it was.
 */
#include "tests/unit/rules/rule_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include "app/core/sha256.h"

namespace zavrin::test {

QByteArray srsBytes(qsizetype size, char seed) {
    QByteArray bytes("SRS");
    bytes.reserve(size);
    for (qsizetype i = bytes.size(); i < size; ++i) {
        // Seven is odd, so different seeds differ at each position after the magic. Without i >> 8
        // the bytes would repeat every 256 positions. With seed 'a' (97), i = 3 gives (93 + 679 +
        // 0) & 0xff = 4.
        bytes.append(static_cast<char>((i * 31 + seed * 7 + (i >> 8)) & 0xff));
    }
    // Cuts something only for sizes below 3, where the magic itself is shortened: size 2 gives
    // "SR".
    bytes.truncate(size);
    return bytes;
}

RuleFiles RuleSet::files() const {
    return {{"geosite-cn.srs", geosite}, {"geoip-cn.srs", geoip}};
}

RuleHashes RuleSet::hashes() const {
    return {{"geosite-cn.srs", sha256Hex(geosite.constData(), std::size_t(geosite.size()))},
            {"geoip-cn.srs", sha256Hex(geoip.constData(), std::size_t(geoip.size()))}};
}

std::string manifestFor(std::int64_t version, const RuleSet& set) {
    const RuleHashes digests = set.hashes();
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto& [name, bytes] : set.files()) {
        // Digests are looked up by file name, so files() and hashes() must list the same names.
        files[name] = {{"url", name}, {"sha256", digests.at(name)}, {"size", bytes.size()}};
    }
    // Keys keep their insertion order, so the text begins with {"schema":1 and the digit sits at
    // index 10, which a test replaces by position.
    return nlohmann::ordered_json{{"schema", 1}, {"version", version}, {"files", files}}.dump();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // Truncates an existing file in place, so another hard link to it shows the new bytes too.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

std::optional<QByteArray> readBytes(const QString& path) {
    QFile file(path);
    // An empty file still opens and gives an empty array, which keeps it distinct from a missing
    // one.
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll();
}

QStringList hiddenFiles(const QString& folder) {
    return QDir(folder)
        .entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)
        .filter(QRegularExpression("^\\."));
}

void placeSet(const QString& folder, const RuleSet& set, const std::optional<RuleState>& state) {
    writeBytes(folder + "/geosite-cn.srs", set.geosite);
    writeBytes(folder + "/geoip-cn.srs", set.geoip);
    const QString stateFile = folder + "/rules-state.json";
    if (state) {
        writeBytes(stateFile, QByteArray::fromStdString(state->toText()));
    } else {
        // Without this, a state file from an earlier call would survive and describe another set.
        QFile::remove(stateFile);
    }
}

InstalledBytes installedBytes(const QString& folder) {
    return {readBytes(folder + "/geosite-cn.srs"), readBytes(folder + "/geoip-cn.srs"),
            readBytes(folder + "/rules-state.json")};
}

InstalledBytes expectedBytes(const RuleSet& set, const std::optional<RuleState>& state) {
    InstalledBytes bytes{set.geosite, set.geoip, std::nullopt};
    if (state) {
        bytes.state = QByteArray::fromStdString(state->toText());
    }
    return bytes;
}

// ---- FakeRuleServer

class FakeRuleServer::Client final : public RuleDownloader {
public:
    explicit Client(FakeRuleServer& server) : _server(server) { ++_server.clientsMade; }
    ~Client() override { ++_server.clientsClosed; }

    QCoro::Task<QByteArray> get(QUrl url, qint64 limit,
                                std::chrono::milliseconds timeout) override {
        FakeRuleServer& server = _server;
        // Recorded before the outcome is known, so failed requests count as well.
        server.requests.push_back({url, limit, timeout, server._clock.elapsed()});
        // Only the path is matched; scheme, host, port and query are ignored.
        const auto it = server._responses.find(url.path());
        const Response response =
            it == server._responses.end() ? Response{.status = 404} : it->second;
        // A delay equal to the timeout still succeeds. A longer one costs exactly the timeout: 61
        // s against 60 s fails after 60 s.
        if (response.delay > timeout) {
            co_await server._clock.sleep(timeout);
            throw RuleError("timed out");
        }
        // With no delay nothing suspends here, and the request finishes within the call.
        if (response.delay.count() > 0) {
            co_await server._clock.sleep(response.delay);
        }
        if (response.error) {
            throw RuleError(*response.error);
        }
        if (response.status != 200) {
            throw RuleError("status " + std::to_string(response.status));
        }
        if (response.body.size() > limit) {
            throw RuleError("too large");
        }
        co_return response.body;
    }

private:
    FakeRuleServer& _server;
};

void FakeRuleServer::publish(std::int64_t version, const RuleSet& files, const QString& folder) {
    set(folder + "/manifest.json",
        {.body = QByteArray::fromStdString(manifestFor(version, files))});
    set(folder + "/geosite-cn.srs", {.body = files.geosite});
    set(folder + "/geoip-cn.srs", {.body = files.geoip});
}

RuleDownloaderFactory FakeRuleServer::factory() {
    // The factory and its clients refer to this server, which must outlive them.
    return [this] { return std::make_unique<Client>(*this); };
}

// ---- FaultyFileSystem

class FaultyFileSystem::FaultyFile final : public RuleFileSystem::File {
public:
    FaultyFile(FaultyFileSystem& owner, std::unique_ptr<File> inner, QString path)
        : _owner(owner), _inner(std::move(inner)), _path(std::move(path)) {}
    void write(const QByteArray& bytes) override {
        _owner.step("write", _path);
        _inner->write(bytes);
    }
    void sync() override {
        _owner.step("sync", _path);
        // The step above is recorded, and can fail, even when the flush itself is skipped.
        if (_owner.realFlushes) {
            _inner->sync();
        }
    }
    void close() override {
        _owner.step("close", _path);
        _inner->close();
    }

private:
    FaultyFileSystem& _owner;
    std::unique_ptr<File> _inner;
    QString _path;
};

void FaultyFileSystem::step(const char* op, const QString& path) {
    const Step recorded{op, QFileInfo(path).fileName(),
                        QThread::currentThread() != QCoreApplication::instance()->thread()};
    const QString& name = recorded.path;
    std::size_t index;
    {
        // The index is taken and the record added under one lock, so concurrent workers never
        // share an index.
        std::lock_guard lock(_mutex);
        index = steps.size();
        steps.push_back(recorded);
    }
    // Runs without the mutex: a hook that called this file system again would otherwise deadlock.
    // If it throws, the faults below are not used up.
    if (beforeStep) {
        beforeStep(recorded);
    }
    std::lock_guard lock(_mutex);
    // Fires once. After 10 recorded steps, failStep(0) targets index 10, the next step.
    if (_failAt && *_failAt == index) {
        _failAt.reset();
        throw FileSystemError(EIO, std::string("injected ") + op, path);
    }
    // The first matching rule with failures left is used; an empty name matches every file.
    for (auto& rule : _rules) {
        if (rule.times > 0 && rule.op == op && (rule.name.isEmpty() || rule.name == name)) {
            --rule.times;
            throw FileSystemError(rule.error, std::string("injected ") + op, path);
        }
    }
}

std::vector<std::string> FaultyFileSystem::stepNames(std::size_t from) const {
    std::vector<std::string> names;
    // Reads the records without the mutex, so no worker may be inside a step meanwhile.
    for (std::size_t i = from; i < steps.size(); ++i) {
        names.push_back(steps[i].op + " " + steps[i].path.toStdString());
    }
    return names;
}

void FaultyFileSystem::createDirectories(const QString& path) {
    step("mkdir", path);
    _inner->createDirectories(path);
}

bool FaultyFileSystem::exists(const QString& path) {
    step("exists", path);
    return _inner->exists(path);
}

std::int64_t FaultyFileSystem::size(const QString& path) {
    step("size", path);
    return _inner->size(path);
}

QByteArray FaultyFileSystem::read(const QString& path) {
    step("read", path);
    return _inner->read(path);
}

QByteArray FaultyFileSystem::readPrefix(const QString& path, std::int64_t count) {
    step("readPrefix", path);
    return _inner->readPrefix(path, count);
}

void FaultyFileSystem::copy(const QString& from, const QString& to) {
    step("copy", to);
    if (realFlushes) {
        _inner->copy(from, to);
        return;
    }
    // These calls go straight to the inner file system, so a copy stays one recorded step.
    const QByteArray bytes = _inner->read(from);
    // A new file, as the real copy makes: `to` may be a second name of `from`.
    if (_inner->exists(to)) {
        _inner->remove(to);
    }
    auto file = _inner->openForWrite(to);
    file->write(bytes);
    file->close();
}

void FaultyFileSystem::link(const QString& from, const QString& to) {
    // Recorded before the refusal, so a refused link also takes up a step index.
    step("link", to);
    if (!hardLinks) {
        throw FileSystemError(EPERM, "link", to);
    }
    _inner->link(from, to);
}

void FaultyFileSystem::remove(const QString& path) {
    step("remove", path);
    _inner->remove(path);
}

std::unique_ptr<RuleFileSystem::File> FaultyFileSystem::openForWrite(const QString& path) {
    step("open", path);
    return std::make_unique<FaultyFile>(*this, _inner->openForWrite(path), path);
}

void FaultyFileSystem::rename(const QString& from, const QString& to) {
    // Matching on the destination lets a rule hit a rename whose temporary source name is random.
    step("rename", to);
    _inner->rename(from, to);
}

void FaultyFileSystem::syncDirectory(const QString& path) {
    step("syncDirectory", path);
    if (realFlushes) {
        _inner->syncDirectory(path);
    }
}

} // namespace zavrin::test
