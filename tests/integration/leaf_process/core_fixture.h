#pragma once

// What the core tests share: install folders holding the stand-in core, a scheduler that can
// change from real to virtual time, a driver for coroutines that mix real process I/O with
// virtual time, and checks that a process is gone.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "app/core/leaf_config.h"
#include "app/core/scheduler.h"
#include "tests/support/environment_guard.h"
#include "tests/support/run_task.h"
#include "tests/support/virtual_scheduler.h"

#ifndef STUB_CORE_PATH
#error "STUB_CORE_PATH must name the built stand-in core"
#endif

namespace zavrin::test {

using namespace std::chrono_literals;

// A REALITY route the stand-in core accepts.
inline const std::string kRouteLink =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@edge.example.com:443?security=reality&"
    "encryption=none&type=tcp&flow=xtls-rprx-vision&sni=www.example.org&fp=firefox&"
    "pbk=k1JrHVS-tdGccdEi59aKzyxWoHipTUN16UIO0hnHzqk&sid=6ba85179e30d4fc2#HK";

inline LeafRoute testRoute() {
    return LeafRoute::fromUri(kRouteLink);
}

// Timers go to the real clock until switchToVirtual(); from then on to the virtual one. Lets a
// test bring a real core up in real time and then run the long waits after it in virtual time.
class SwitchableScheduler final : public Scheduler {
public:
    WallTime now() const override { return current().now(); }
    std::chrono::nanoseconds elapsed() const override { return current().elapsed(); }
    Timer singleShot(std::chrono::milliseconds delay, Callback callback) override {
        return current().singleShot(delay, std::move(callback));
    }
    Timer periodic(std::chrono::milliseconds interval, Callback callback) override {
        return current().periodic(interval, std::move(callback));
    }

    void switchToVirtual() { _virtual = true; }
    VirtualScheduler& virtualTime() { return _virtualScheduler; }

private:
    const Scheduler& current() const {
        return _virtual ? static_cast<const Scheduler&>(_virtualScheduler) : _real;
    }
    Scheduler& current() { return _virtual ? static_cast<Scheduler&>(_virtualScheduler) : _real; }

    QtScheduler _real;
    VirtualScheduler _virtualScheduler;
    bool _virtual = false;
};

// Runs `task` to its end. Real events (process output and exit, sockets) are handled as they
// come; virtual time moves at once to timers due within `shortStep` (poll intervals), and to a
// later timer only after `quiet` of real time in which the task did not finish, which is ample
// for loopback I/O and a signalled process to answer. Bounded by a real-time guard.
template <typename T>
T drive(QCoro::Task<T> task, VirtualScheduler& scheduler,
        std::chrono::milliseconds shortStep = 50ms, std::chrono::milliseconds quiet = 300ms,
        std::chrono::milliseconds guard = 60s) {
    auto state = std::make_shared<detail::Outcome<T>>();
    auto runner = detail::capture(std::move(task), state);
    QElapsedTimer total;
    total.start();
    QElapsedTimer idle;
    idle.start();
    while (!state->done) {
        if (total.elapsed() > guard.count()) {
            throw TaskTimedOut();
        }
        VirtualScheduler::drainEvents();
        if (state->done) {
            break;
        }
        if (scheduler.pendingTimers() > 0 &&
            (scheduler.nextDueIn() <= shortStep || idle.elapsed() >= quiet.count())) {
            scheduler.advanceToNextTimer();
            idle.restart();
            continue;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*state->value);
    }
}

// Gone, or a zombie nobody reaps (the test may run where the first process does not reap).
inline bool processGone(std::int64_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z" || line.mid(close + 2, 1) == "X";
}

inline bool processAlive(std::int64_t pid) {
    return pid > 0 && !processGone(pid);
}

// An installation folder laid out as a release installs it, filled piece by piece.
class InstallFolder {
public:
    InstallFolder() { QDir(_dir.path()).mkpath(QStringLiteral(".")); }

    QString path() const { return _dir.path(); }
    QString file(const QString& relative) const { return _dir.filePath(relative); }

    // The stand-in core as "sing-box", in the folder itself or in "core-bin".
    InstallFolder& withCore(const QString& folder = QString()) {
        return withProgram(folder, QStringLiteral(STUB_CORE_PATH));
    }
    // A core that first saves its configuration to `capture`, then runs the stand-in core on it
    // under the same process id. With a `gate`, it leaves its standard input unread until that
    // file exists, so whatever reaches the input meanwhile stays in the pipe for the test to see.
    InstallFolder& withCapturingCore(const QString& capture, const QString& gate = QString()) {
        const QString script = file(QStringLiteral("capture-core.sh"));
        QFile out(script);
        out.open(QIODevice::WriteOnly);
        out.write("#!/bin/sh\n");
        if (!gate.isEmpty()) {
            out.write("while [ ! -e '" + gate.toUtf8() + "' ]; do sleep 0.01; done\n");
        }
        out.write("cat > '" + capture.toUtf8() + "' || exit 1\nexec '" +
                  QByteArray(STUB_CORE_PATH) + "' \"$@\" < '" + capture.toUtf8() + "'\n");
        out.close();
        return withProgram(QString(), script);
    }
    InstallFolder& withRule(const QString& name) {
        const QString folder = file(QStringLiteral("data/app_assets/assets/routing"));
        QDir().mkpath(folder);
        QFile out(folder + u'/' + name);
        out.open(QIODevice::WriteOnly);
        out.write("SRS placeholder rule set for the core tests\n");
        return *this;
    }
    InstallFolder& withRules() {
        return withRule(QStringLiteral("geoip-cn.srs")).withRule(QStringLiteral("geosite-cn.srs"));
    }
    QString ruleFolder() const { return file(QStringLiteral("data/app_assets/assets/routing")); }

private:
    InstallFolder& withProgram(const QString& folder, const QString& source) {
        const QString target = (folder.isEmpty() ? path() : file(folder)) + "/sing-box";
        QDir().mkpath(QFileInfo(target).path());
        QFile::remove(target);
        QFile::copy(source, target);
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return *this;
    }

    QTemporaryDir _dir;
};

inline nlohmann::json readJson(const QString& path) {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    const QByteArray bytes = in.readAll();
    return nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
}

} // namespace zavrin::test
