#include "app/core/atomic_write.h"
#include "app/core/platform_files.h"
#include "app/core/rule_file_system.h"

#include <windows.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "tests/support/run_task.h"
#include "tests/support/virtual_scheduler.h"

using namespace std::chrono_literals;

namespace zavrin {
namespace {

using test::pumpUntil;
using test::runTask;
using test::VirtualScheduler;

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

void put(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QStringList temporaries(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden);
}

// The file open as another program (a virus scanner, an editor) keeps it: shared for reading,
// not for deletion, so that nothing may replace it meanwhile.
class HeldOpen {
public:
    explicit HeldOpen(const QString& path)
        : _handle(::CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(), GENERIC_READ,
                                FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr)) {
        EXPECT_NE(_handle, INVALID_HANDLE_VALUE) << path.toStdString();
    }
    ~HeldOpen() { release(); }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    void release() {
        if (_handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(_handle);
            _handle = INVALID_HANDLE_VALUE;
        }
    }

private:
    HANDLE _handle;
};

class WindowsFiles : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        target = dir.filePath(QStringLiteral("member_cache.json"));
        put(target, "old");
    }

    QTemporaryDir dir;
    QString target;
    std::shared_ptr<RuleFileSystem> fs = makeLocalRuleFileSystem();
    VirtualScheduler clock;
};

QCoro::Task<void> writeAndNote(std::shared_ptr<RuleFileSystem> fs, Scheduler& clock, QString path,
                               QByteArray bytes, std::shared_ptr<bool> done) {
    co_await atomicWriteFile(std::move(fs), clock, std::move(path), std::move(bytes));
    *done = true;
}

// The case the replacement's retries are for: the move is refused while the target is held and
// goes through once it is let go, within the backoff of 150 ms x attempt.
TEST_F(WindowsFiles, AReplacementWaitsForAProgramHoldingTheTargetOpen) {
    HeldOpen holder(target);
    auto done = std::make_shared<bool>(false);
    auto task = writeAndNote(fs, clock, target, "new", done);

    for (const auto wait : {150ms, 300ms}) {
        ASSERT_TRUE(pumpUntil([&] { return clock.pendingTimers() == 1; })) << wait.count();
        EXPECT_FALSE(*done);
        EXPECT_EQ(contentOf(target), "old");
        if (wait == 300ms) {
            holder.release();
        }
        clock.advance(wait);
    }
    ASSERT_TRUE(pumpUntil([&] { return *done; }));
    EXPECT_EQ(contentOf(target), "new");
    EXPECT_EQ(temporaries(dir.path()), QStringList());
}

TEST_F(WindowsFiles, ATargetHeldThroughEveryAttemptIsLeftUntouched) {
    HeldOpen holder(target);
    try {
        runTask(atomicWriteFile(fs, clock, target, "new"), {.autoAdvance = &clock});
        ADD_FAILURE() << "replaced a file that was held open";
    } catch (const FileSystemError& error) {
        EXPECT_TRUE(error.code().value() == EACCES || error.code().value() == EBUSY)
            << error.what();
    }
    // Eight attempts: seven waits of 150 ms x attempt.
    EXPECT_EQ(clock.elapsed(), 4200ms);
    EXPECT_EQ(contentOf(target), "old");
    EXPECT_EQ(temporaries(dir.path()), QStringList());
}

// A user name in Chinese puts Chinese into %APPDATA%; the ANSI calls would reach such a folder
// only where the system code page happens to hold every character.
TEST_F(WindowsFiles, FoldersNamedInAnyScriptAreReached) {
    const QString folder = dir.filePath(QStringLiteral("用户 Ωμέγα/Zavrin/routing"));
    fs->createDirectories(folder);
    const QString file = folder + QStringLiteral("/规则.srs");
    runTask(atomicWriteFile(fs, clock, file, "SRS bytes"), {.autoAdvance = &clock});
    runTask(atomicWriteFile(fs, clock, file, "SRS bytes, again"), {.autoAdvance = &clock});

    EXPECT_TRUE(fs->exists(file));
    EXPECT_EQ(fs->size(file), 16);
    EXPECT_EQ(fs->read(file), "SRS bytes, again");
    fs->link(file, folder + QStringLiteral("/.previous-规则.srs"));
    EXPECT_EQ(contentOf(folder + QStringLiteral("/.previous-规则.srs")), "SRS bytes, again");
    fs->remove(file);
    EXPECT_FALSE(fs->exists(file));
    EXPECT_EQ(temporaries(folder), QStringList());
}

} // namespace
} // namespace zavrin
