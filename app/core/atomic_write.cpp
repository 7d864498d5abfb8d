#include "app/core/atomic_write.h"

#include <chrono>
#include <exception>

#include <QFileInfo>
#include <QRandomGenerator>

#include "app/core/worker.h"

namespace zavrin {

namespace {

constexpr std::chrono::milliseconds kReplaceBackoff{150};

struct RenameOutcome {
    std::exception_ptr refused;
};

} // namespace

QCoro::Task<void> writeFileFlushed(std::shared_ptr<RuleFileSystem> fs, QString path,
                                   QByteArray bytes) {
    // Flushing waits for the storage device, for milliseconds even when the bytes are few.
    co_await onWorker([fs, path, bytes] {
        // The handle closes itself (ignoring errors) if writing or flushing throws.
        auto handle = fs->openForWrite(path);
        handle->write(bytes);
        handle->sync();
        handle->close();
    });
}

QCoro::Task<void> replaceFile(std::shared_ptr<RuleFileSystem> fs, Scheduler& clock, QString temp,
                              QString target, int replaceAttempts) {
    // The retries may outlast the caller and its handle on the clock.
    const auto keepClock = clock.keepAlive();
    const QString folder = QFileInfo(target).path();
    for (int attempt = 1;; ++attempt) {
        // A file-system error of the rename comes back to be retried; any other error is thrown.
        const RenameOutcome outcome = co_await onWorker([fs, temp, target, folder] {
            try {
                fs->rename(temp, target);
            } catch (const FileSystemError&) {
                return RenameOutcome{std::current_exception()};
            }
            // On Linux a rename survives a power loss only once its folder is flushed as well.
            fs->syncDirectory(folder);
            return RenameOutcome{};
        });
        if (!outcome.refused) {
            co_return;
        }
        if (attempt >= replaceAttempts) {
            std::rethrow_exception(outcome.refused);
        }
        co_await clock.sleep(kReplaceBackoff * attempt);
    }
}

QCoro::Task<void> atomicWriteFile(std::shared_ptr<RuleFileSystem> fs, Scheduler& clock,
                                  QString target, QByteArray bytes, int replaceAttempts) {
    const auto keepClock = clock.keepAlive();
    const QFileInfo info(target);
    const QString folder = info.path();
    fs->createDirectories(folder);
    const QString temp = temporaryFileFor(folder, info.fileName());
    std::exception_ptr failure;
    try {
        co_await writeFileFlushed(fs, temp, std::move(bytes));
        co_await replaceFile(fs, clock, temp, target, replaceAttempts);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (fs->exists(temp)) {
            fs->remove(temp);
        }
    } catch (...) {
        // A stray temporary file is harmless and never read.
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QString temporaryFileFor(const QString& folder, const QString& name) {
    const quint32 random = QRandomGenerator::system()->generate();
    return folder + QStringLiteral("/.") + name + u'.' + QString::number(random, 16) +
           QStringLiteral(".tmp");
}

} // namespace zavrin
