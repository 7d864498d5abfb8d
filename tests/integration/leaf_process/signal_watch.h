#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QProcess>

// Qt's hook for signal spies, the one QTest's signal dumper uses. QtCore exports it but declares
// it only in a private header, so, like QtTest, the test declares the struct itself.
struct QSignalSpyCallbackSet {
    typedef void (*BeginCallback)(QObject* caller, int signal_or_method_index, void** argv);
    typedef void (*EndCallback)(QObject* caller, int signal_or_method_index);
    BeginCallback signal_begin_callback, slot_begin_callback;
    EndCallback signal_end_callback, slot_end_callback;
};
void Q_CORE_EXPORT qt_register_signal_spy_callbacks(QSignalSpyCallbackSet* callback_set);

namespace zavrin::test {

// Tells whether this thread is inside a signal emitted by a QProcess or a socket, so a test can
// check that a coroutine never resumes there. One at a time.
class ProcessAndSocketSignalWatch {
public:
    ProcessAndSocketSignalWatch() {
        static QSignalSpyCallbackSet callbacks{&begin, nullptr, &end, nullptr};
        qt_register_signal_spy_callbacks(&callbacks);
    }
    ~ProcessAndSocketSignalWatch() { qt_register_signal_spy_callbacks(nullptr); }
    ProcessAndSocketSignalWatch(const ProcessAndSocketSignalWatch&) = delete;
    ProcessAndSocketSignalWatch& operator=(const ProcessAndSocketSignalWatch&) = delete;

    static bool inside() { return state().watchedDepth > 0; }

private:
    // Emissions nest; the end callback must not look at its sender, which may be gone by then,
    // so every level records whether it counted.
    struct State {
        int watchedDepth = 0;
        unsigned long long levels = 0; // one bit per nesting level: was it watched
        int depth = 0;
    };
    static State& state() {
        thread_local State perThread;
        return perThread;
    }
    static void begin(QObject* caller, int, void**) {
        State& s = state();
        const bool watched =
            qobject_cast<QProcess*>(caller) != nullptr || qobject_cast<QAbstractSocket*>(caller);
        if (s.depth < 64) {
            s.levels = watched ? (s.levels | (1ULL << s.depth)) : (s.levels & ~(1ULL << s.depth));
        }
        ++s.depth;
        s.watchedDepth += watched ? 1 : 0;
    }
    static void end(QObject*, int) {
        State& s = state();
        if (s.depth == 0) {
            return; // began before the watch did
        }
        --s.depth;
        if (s.depth < 64 && (s.levels & (1ULL << s.depth)) != 0) {
            --s.watchedDepth;
        }
    }
};

} // namespace zavrin::test
