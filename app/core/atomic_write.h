#pragma once

#include <memory>

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/core/rule_file_system.h"
#include "app/core/scheduler.h"

namespace zavrin {

// The one way the app writes a file that must never be seen half-written: a temporary file in
// the same folder (created first), written and flushed, renamed over the target with up to
// `replaceAttempts` tries (waits of 150 ms x attempt on the scheduler, for a reader holding the
// target open), the folder flushed after the rename. The disk work runs on a worker thread.
// On failure the temporary file is removed and the target is untouched. A shared scheduler is
// kept alive until the write ends (Scheduler::keepAlive).
QCoro::Task<void> atomicWriteFile(std::shared_ptr<RuleFileSystem> fs, Scheduler& clock,
                                  QString target, QByteArray bytes, int replaceAttempts = 8);

// The steps of atomicWriteFile, for callers that stage several files.
QCoro::Task<void> writeFileFlushed(std::shared_ptr<RuleFileSystem> fs, QString path,
                                   QByteArray bytes);
QCoro::Task<void> replaceFile(std::shared_ptr<RuleFileSystem> fs, Scheduler& clock, QString temp,
                              QString target, int replaceAttempts = 8);
// A fresh hidden name next to `name` in `folder`, random from the system's secure source.
QString temporaryFileFor(const QString& folder, const QString& name);

} // namespace zavrin
