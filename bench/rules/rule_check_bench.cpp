// A rule check that downloads and installs two 16 MiB rule files from a loopback HTTP server,
// measured next to its floor in the same run: two SHA-256 passes over the same 32 MiB plus
// writing and flushing 32 MiB. While the check runs, a 1 ms repeating timer measures how long
// the event loop is kept from running (its worst lateness), over the whole check and outside its
// downloads (the updater's own share; the downloads belong to the HTTP helper).
//
// Each round also runs a check over an installed older set, the path of every real update, which
// keeps the old files as backups first (second names of them, or copies where the folder's file
// system refuses hard links), and probes an idle event loop for as long as a check took: the
// machine's own share. Both paths are held to the same targets: a median at most 1.30x the
// median floor and a worst stall of at most 16 ms; the exit status is 3 when either misses them.
//
//   rule_check_bench [--rounds N] [--dir FOLDER] [--trace]
//
// --trace prints a time line of each check: the loop's stalls, the downloads and every
// file-system step with the thread it ran on.
//
// FOLDER (default: the system's temporary folder) must lie on the disk being measured; the
// check and the floor both write there. Build with CMAKE_BUILD_TYPE=Release to measure.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "app/core/rule_http_downloader.h"
#include "app/core/rule_updater.h"
#include "app/core/scheduler.h"
#include "app/core/sha256.h"

using namespace zavrin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr qsizetype kFileSize = 16 * 1024 * 1024;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "rule_check_bench: %s\n", what.c_str());
    std::exit(1);
}

QByteArray ruleFile(unsigned seed) {
    QByteArray bytes(kFileSize, Qt::Uninitialized);
    std::mt19937_64 random(seed);
    auto* words = reinterpret_cast<std::uint64_t*>(bytes.data());
    for (qsizetype i = 0; i < kFileSize / 8; ++i) {
        words[i] = random();
    }
    std::memcpy(bytes.data(), "SRS", 3);
    return bytes;
}

struct RuleSetBytes {
    QByteArray geosite;
    QByteArray geoip;

    std::array<const QByteArray*, 2> both() const { return {&geosite, &geoip}; }
    const QByteArray& operator[](std::string_view name) const {
        return name == "geosite-cn.srs" ? geosite : geoip;
    }
};

std::string hex(const QByteArray& bytes) {
    return sha256Hex(bytes.constData(), std::size_t(bytes.size()));
}

QByteArray manifest(std::int64_t version, const RuleSetBytes& set) {
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto name : kRuleFileNames) {
        files[std::string(name)] = {
            {"url", std::string(name)}, {"sha256", hex(set[name])}, {"size", set[name].size()}};
    }
    return QByteArray::fromStdString(
        nlohmann::ordered_json{{"schema", 1}, {"version", version}, {"files", files}}.dump());
}

// ---- a loopback HTTP/1.1 server on its own threads, so that serving 32 MiB costs the event
// loop under test nothing

class LoopbackServer {
public:
    explicit LoopbackServer(std::map<std::string, QByteArray> bodies) : _bodies(std::move(bodies)) {
        _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_listen < 0 || ::bind(_listen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(_listen, 16) != 0 ||
            ::getsockname(_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            die("cannot listen on 127.0.0.1");
        }
        _port = ntohs(address.sin_port);
        _acceptor = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackServer() {
        ::shutdown(_listen, SHUT_RDWR);
        _acceptor.join();
        ::close(_listen);
        std::lock_guard lock(_mutex);
        for (auto& worker : _workers) {
            worker.join();
        }
    }

    quint16 port() const { return _port; }

private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return; // shut down
            }
            std::lock_guard lock(_mutex);
            _workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    // One request per connection, answered with "connection: close".
    void serve(int fd) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ::close(fd);
                return;
            }
            request.append(buffer, std::size_t(got));
        }
        const auto firstSpace = request.find(' ');
        const auto secondSpace = request.find(' ', firstSpace + 1);
        const std::string target = request.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        const auto it = _bodies.find(target);
        const QByteArray& body = it == _bodies.end() ? _none : it->second;
        const std::string head =
            std::string(it == _bodies.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
            "\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
            std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
        if (sendAll(fd, head.data(), head.size())) {
            sendAll(fd, body.constData(), std::size_t(body.size()));
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    static bool sendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            data += sent;
            size -= std::size_t(sent);
        }
        return true;
    }

    const std::map<std::string, QByteArray> _bodies;
    const QByteArray _none;
    int _listen = -1;
    quint16 _port = 0;
    std::thread _acceptor;
    std::mutex _mutex;
    std::vector<std::thread> _workers;
};

// ---- a time line of each check (--trace): loop stalls, downloads and file-system steps

class Trace {
public:
    bool on = false;

    void begin() {
        std::lock_guard lock(_mutex);
        _events.clear();
        _start = Clock::now();
    }
    void add(Clock::time_point from, Clock::time_point to, std::string what) {
        if (!on) {
            return;
        }
        std::lock_guard lock(_mutex);
        _events.push_back({from - _start, to - from, std::move(what)});
    }
    void print() {
        if (!on) {
            return;
        }
        std::lock_guard lock(_mutex);
        std::sort(_events.begin(), _events.end(),
                  [](const Event& a, const Event& b) { return a.at < b.at; });
        for (const auto& event : _events) {
            std::printf("        %8.2f +%7.2f ms  %s\n", ms(event.at), ms(event.took),
                        event.what.c_str());
        }
    }

private:
    static double ms(Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    }
    struct Event {
        Clock::duration at;
        Clock::duration took;
        std::string what;
    };
    std::mutex _mutex;
    Clock::time_point _start;
    std::vector<Event> _events;
};

Trace trace;

// ---- the event loop's worst lateness, seen by a 1 ms repeating timer

// When the current check's downloads ran, so that stalls can be told apart by where they fell.
std::vector<std::pair<Clock::time_point, Clock::time_point>> downloadSpans;

class StallProbe {
public:
    StallProbe() {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(1);
        QObject::connect(&_timer, &QTimer::timeout, [this] { lap(); });
    }
    void start() {
        _worst = {};
        _laps.clear();
        _last = Clock::now();
        _timer.start();
    }
    Clock::duration stop() {
        lap(); // the stretch since the last firing counts as well
        _timer.stop();
        return _worst;
    }
    // The worst lateness of the last run whose stretch overlaps none of `spans`.
    Clock::duration
    worstOutside(const std::vector<std::pair<Clock::time_point, Clock::time_point>>& spans) const {
        Clock::duration worst{};
        for (const auto& lap : _laps) {
            const bool inside = std::any_of(spans.begin(), spans.end(), [&](const auto& span) {
                return lap.from < span.second && span.first < lap.to;
            });
            if (!inside) {
                worst = std::max(worst, lap.late);
            }
        }
        return worst;
    }

private:
    struct Lap {
        Clock::time_point from, to;
        Clock::duration late;
    };

    void lap() {
        const auto now = Clock::now();
        const auto late = now - _last - std::chrono::milliseconds(1);
        _worst = std::max(_worst, late);
        _laps.push_back({_last, now, late});
        if (late > std::chrono::milliseconds(2)) {
            trace.add(_last, now, "EVENT LOOP STALL");
        }
        _last = now;
    }

    std::vector<Lap> _laps;

    QTimer _timer;
    Clock::time_point _last;
    Clock::duration _worst{};
};

// ---- every file-system step and download, timed for the trace

class TimedFileSystem final : public RuleFileSystem {
public:
    explicit TimedFileSystem(QThread* loop) : _loop(loop) {}

    void createDirectories(const QString& path) override {
        timed("mkdir", path, [&] { _inner->createDirectories(path); });
    }
    bool exists(const QString& path) override {
        return timed("exists", path, [&] { return _inner->exists(path); });
    }
    std::int64_t size(const QString& path) override {
        return timed("size", path, [&] { return _inner->size(path); });
    }
    QByteArray read(const QString& path) override {
        return timed("read", path, [&] { return _inner->read(path); });
    }
    QByteArray readPrefix(const QString& path, std::int64_t count) override {
        return timed("readPrefix", path, [&] { return _inner->readPrefix(path, count); });
    }
    void copy(const QString& from, const QString& to) override {
        timed("copy", to, [&] { _inner->copy(from, to); });
    }
    void link(const QString& from, const QString& to) override {
        timed("link", to, [&] { _inner->link(from, to); });
    }
    void remove(const QString& path) override {
        timed("remove", path, [&] { _inner->remove(path); });
    }
    std::unique_ptr<File> openForWrite(const QString& path) override {
        return std::make_unique<TimedFile>(
            *this, timed("open", path, [&] { return _inner->openForWrite(path); }), path);
    }
    void rename(const QString& from, const QString& to) override {
        timed("rename", to, [&] { _inner->rename(from, to); });
    }
    void syncDirectory(const QString& path) override {
        timed("syncDirectory", path, [&] { _inner->syncDirectory(path); });
    }

private:
    class TimedFile final : public File {
    public:
        TimedFile(TimedFileSystem& owner, std::unique_ptr<File> inner, QString path)
            : _owner(owner), _inner(std::move(inner)), _path(std::move(path)) {}
        void write(const QByteArray& bytes) override {
            _owner.timed("write", _path, [&] { _inner->write(bytes); });
        }
        void sync() override {
            _owner.timed("sync", _path, [&] { _inner->sync(); });
        }
        void close() override {
            _owner.timed("close", _path, [&] { _inner->close(); });
        }

    private:
        TimedFileSystem& _owner;
        std::unique_ptr<File> _inner;
        QString _path;
    };

    template <typename Step>
    auto timed(const char* op, const QString& path, Step step) -> std::invoke_result_t<Step&> {
        struct Record {
            TimedFileSystem& owner;
            const char* op;
            const QString& path;
            Clock::time_point start = Clock::now();
            ~Record() {
                const char* where = QThread::currentThread() == owner._loop ? "loop  " : "worker";
                trace.add(start, Clock::now(),
                          std::string(where) + " " + op + " " +
                              path.section(u'/', -1).toStdString());
            }
        } record{*this, op, path};
        return step();
    }

    QThread* _loop;
    std::shared_ptr<RuleFileSystem> _inner = makeLocalRuleFileSystem();
};

// Notes when each download runs (and traces it).
class TimedDownloader final : public RuleDownloader {
public:
    explicit TimedDownloader(std::unique_ptr<RuleDownloader> inner) : _inner(std::move(inner)) {}

    QCoro::Task<QByteArray> get(QUrl url, qint64 limit,
                                std::chrono::milliseconds timeout) override {
        const auto start = Clock::now();
        const std::string what = "loop   download " + url.path().toStdString();
        QByteArray body = co_await _inner->get(std::move(url), limit, timeout);
        trace.add(start, Clock::now(), what);
        downloadSpans.emplace_back(start, Clock::now());
        co_return body;
    }

private:
    std::unique_ptr<RuleDownloader> _inner;
};

// ---- the two measurements

void writeFlushed(const QString& path, const QByteArray& bytes) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        die("cannot open " + path.toStdString());
    }
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, std::size_t(left));
        if (written < 0) {
            die("cannot write " + path.toStdString());
        }
        data += written;
        left -= written;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        die("cannot flush " + path.toStdString());
    }
}

// What any check of these files must at least do, on one thread and with no event loop.
Clock::duration measureFloor(const QString& folder, const RuleSetBytes& set) {
    QDir().mkpath(folder);
    trace.begin();
    const auto start = Clock::now();
    std::string digests;
    for (int pass = 0; pass < 2; ++pass) {
        for (const QByteArray* bytes : set.both()) {
            const auto from = Clock::now();
            digests += hex(*bytes);
            trace.add(from, Clock::now(), "floor  SHA-256 of 16 MiB");
        }
    }
    for (const auto name : kRuleFileNames) {
        const auto from = Clock::now();
        writeFlushed(folder + u'/' + QString::fromUtf8(name.data(), qsizetype(name.size())),
                     set[name]);
        trace.add(from, Clock::now(), "floor  write and flush 16 MiB");
    }
    const auto elapsed = Clock::now() - start;
    trace.print();
    if (digests.size() != 4 * 64) {
        die("digest");
    }
    QDir(folder).removeRecursively();
    return elapsed;
}

struct CheckResult {
    bool done = false;
    RuleCheckOutcome outcome = RuleCheckOutcome::failed;
};

QCoro::Task<void> runCheck(std::shared_ptr<RuleUpdater> updater,
                           std::shared_ptr<CheckResult> result) {
    const RuleCheckOutcome outcome = co_await updater->checkNow();
    result->outcome = outcome;
    result->done = true;
}

struct CheckFigures {
    Clock::duration elapsed;
    Clock::duration worstStall;
    Clock::duration worstOutsideDownloads; // the updater's own share
};

CheckFigures measureCheck(const QString& folder, quint16 port, Scheduler& clock,
                          StallProbe& probe) {
    const std::string agent = "Zavrin/bench (linux; rules)";
    auto updater = RuleUpdater::create(
        {.directory = folder,
         .manifestUri = QUrl(QStringLiteral("http://127.0.0.1:%1/rules/manifest.json").arg(port)),
         .userAgent = agent},
        clock,
        [&clock, agent]() -> std::unique_ptr<RuleDownloader> {
            HttpClientOptions options;
            options.userAgent = QByteArray::fromStdString(agent);
            options.connectTimeout = std::chrono::seconds(10);
            return std::make_unique<TimedDownloader>(
                std::make_unique<HttpRuleDownloader>(clock, std::move(options)));
        },
        trace.on ? std::make_shared<TimedFileSystem>(QThread::currentThread())
                 : makeLocalRuleFileSystem());
    auto result = std::make_shared<CheckResult>();
    downloadSpans.clear();
    trace.begin();
    probe.start();
    const auto start = Clock::now();
    auto running = runCheck(updater, result);
    while (!result->done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    const auto elapsed = Clock::now() - start;
    const auto worst = probe.stop();
    trace.print();
    if (result->outcome != RuleCheckOutcome::updated) {
        die("the check did not install the files: " + updater->lastFailure());
    }
    return {elapsed, worst, probe.worstOutside(downloadSpans)};
}

// The same probe on an idle event loop for `span`: what the machine alone costs.
Clock::duration idleStall(StallProbe& probe, Clock::duration span) {
    probe.start();
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return probe.stop();
}

// An installed older set (version 1) with its state, as a check replacing it finds it.
void placeOlderSet(const QString& folder, const RuleSetBytes& set) {
    QDir().mkpath(folder);
    writeFlushed(folder + "/geosite-cn.srs", set.geosite);
    writeFlushed(folder + "/geoip-cn.srs", set.geoip);
    const RuleState state{
        .version = 1,
        .hashes = {{"geosite-cn.srs", hex(set.geosite)}, {"geoip-cn.srs", hex(set.geoip)}}};
    writeFlushed(folder + "/rules-state.json", QByteArray::fromStdString(state.toText()));
}

// Whether the updater's backups in `folder` will be second names or copies.
bool canLink(const QString& folder) {
    const QString from = folder + "/link-probe";
    writeFlushed(from, "probe");
    auto fs = makeLocalRuleFileSystem();
    bool linked = true;
    try {
        fs->link(from, from + "-2");
        fs->remove(from + "-2");
    } catch (const FileSystemError&) {
        linked = false;
    }
    fs->remove(from);
    return linked;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

Clock::duration median(std::vector<Clock::duration> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string cpuModel() {
    QFile info(QStringLiteral("/proc/cpuinfo"));
    if (info.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : info.readAll().split('\n')) {
            if (line.startsWith("model name")) {
                return line.mid(line.indexOf(':') + 1).trimmed().toStdString();
            }
        }
    }
    return "unknown processor";
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rounds = 7;

    QString parent = QDir::tempPath();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--trace") {
            trace.on = true;
        } else if (arg == "--dir" && i + 1 < argc) {
            parent = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--dir FOLDER] [--trace]\n", argv[0]);
            return 2;
        }
    }
    QTemporaryDir temp(parent + QStringLiteral("/rule-check-bench-XXXXXX"));
    if (!temp.isValid()) {
        die("cannot make a folder in " + parent.toStdString());
    }

    const bool backupsAreLinks = canLink(temp.path());
    const RuleSetBytes older{ruleFile(1), ruleFile(2)};
    const RuleSetBytes newer{ruleFile(3), ruleFile(4)};
    LoopbackServer server({{"/rules/manifest.json", manifest(2, newer)},
                           {"/rules/geosite-cn.srs", newer.geosite},
                           {"/rules/geoip-cn.srs", newer.geoip}});
    QtScheduler clock;
    StallProbe probe;

    std::printf("rule check bench: 2 x %lld MiB over http://127.0.0.1, %d rounds (after one "
                "warm-up)\n",
                static_cast<long long>(kFileSize >> 20), rounds);
    std::printf("machine: %s, %d hardware threads, %s; files in %s\n", cpuModel().c_str(),
                QThread::idealThreadCount(), QSysInfo::prettyProductName().toStdString().c_str(),
                qPrintable(parent));
    std::printf("stall: the event loop's worst lateness in ms, all of the check / outside its "
                "downloads\n");
    std::printf("%5s %8s | %8s %6s %13s | %8s %6s %13s | %6s\n", "round", "floor", "empty", "ratio",
                "stall", "older", "ratio", "stall", "idle");

    std::vector<Clock::duration> floors, fresh, replacing, idleStalls;
    std::vector<Clock::duration> freshStalls, freshOwn, replacingStalls, replacingOwn;
    for (int round = 0; round <= rounds; ++round) {
        const QString base = temp.path() + QStringLiteral("/round-%1").arg(round);
        Clock::duration floorTime{};
        CheckFigures freshCheck{}, replaceCheck{};
        const auto runFloor = [&] { floorTime = measureFloor(base + "/floor", newer); };
        // Alternates the order so that neither side always runs on a disk the other just left
        // busy.
        if (round % 2 == 0) {
            runFloor();
        }
        freshCheck = measureCheck(base + "/fresh", server.port(), clock, probe);
        if (round % 2 == 1) {
            runFloor();
        }
        placeOlderSet(base + "/older", older);
        replaceCheck = measureCheck(base + "/older", server.port(), clock, probe);
        QDir(base).removeRecursively();
        const Clock::duration idle = idleStall(probe, freshCheck.elapsed);

        if (round == 0) {
            continue; // warm-up: first connections, thread pool, page cache
        }
        floors.push_back(floorTime);
        fresh.push_back(freshCheck.elapsed);
        freshStalls.push_back(freshCheck.worstStall);
        freshOwn.push_back(freshCheck.worstOutsideDownloads);
        replacing.push_back(replaceCheck.elapsed);
        replacingStalls.push_back(replaceCheck.worstStall);
        replacingOwn.push_back(replaceCheck.worstOutsideDownloads);
        idleStalls.push_back(idle);
        std::printf("%5d %8.1f | %8.1f %5.2fx %6.2f/%6.2f | %8.1f %5.2fx %6.2f/%6.2f | %6.2f\n",
                    round, ms(floorTime), ms(freshCheck.elapsed),
                    ms(freshCheck.elapsed) / ms(floorTime), ms(freshCheck.worstStall),
                    ms(freshCheck.worstOutsideDownloads), ms(replaceCheck.elapsed),
                    ms(replaceCheck.elapsed) / ms(floorTime), ms(replaceCheck.worstStall),
                    ms(replaceCheck.worstOutsideDownloads), ms(idle));
    }

    const auto worst = [](const std::vector<Clock::duration>& values) {
        return ms(*std::max_element(values.begin(), values.end()));
    };
    const double floorMs = ms(median(floors));
    std::printf("\nmedian floor %.1f ms; targets: a median at most 1.30x the floor, a worst "
                "event-loop stall at most 16 ms\n",
                floorMs);
    bool met = true;
    const auto summary = [&](const char* path, const std::vector<Clock::duration>& times,
                             const std::vector<Clock::duration>& stalls,
                             const std::vector<Clock::duration>& own) {
        const double ratio = ms(median(times)) / floorMs;
        const bool pathMet = ratio <= 1.30 && worst(stalls) <= 16.0;
        met = met && pathMet;
        std::printf("%s: median %.1f ms, %.2fx the floor; worst stall %.2f ms (median %.2f), "
                    "outside the downloads %.2f ms (median %.2f): %s\n",
                    path, ms(median(times)), ratio, worst(stalls), ms(median(stalls)), worst(own),
                    ms(median(own)), pathMet ? "met" : "MISSED");
    };
    summary("check into an empty folder", fresh, freshStalls, freshOwn);
    summary(backupsAreLinks ? "check over an older set (backups linked)"
                            : "check over an older set (backups copied: no hard links here)",
            replacing, replacingStalls, replacingOwn);
    std::printf("idle event loop, same probe, as long as a check: worst %.2f ms (the machine's "
                "own share)\n",
                worst(idleStalls));
    return met ? 0 : 3;
}
