#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#include <QByteArray>
#include <QUrl>

#include <qcoro/qcorotask.h>

namespace zavrin {

// Why a rule check failed: "https only", "status 404", "too large", "timed out", "cross-origin",
// "verify", "stale manifest". Never shown to the user.
class RuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The HTTP client of one check: made when the check starts and destroyed, closing its
// connections, when the check ends.
class RuleDownloader {
public:
    virtual ~RuleDownloader() = default;

    // One GET of `url`, redirects not followed, the whole exchange within `timeout`. Gives the
    // body of a 200 answer holding at most `limit` bytes after decompression. Fails with
    // RuleError "status N" for any other status, "too large" when the Content-Length or the
    // body passes the limit, "timed out", or the transport's own error.
    virtual QCoro::Task<QByteArray> get(QUrl url, qint64 limit,
                                        std::chrono::milliseconds timeout) = 0;
};

using RuleDownloaderFactory = std::function<std::unique_ptr<RuleDownloader>()>;

} // namespace zavrin
