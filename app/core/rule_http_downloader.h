#pragma once

#include <QByteArray>

#include "app/core/http_exchange.h"
#include "app/core/rule_downloader.h"
#include "app/core/scheduler.h"

namespace zavrin {

// The HTTP client of one rule check on the shared HTTP helper: redirects are not followed, the
// time limit runs on the scheduler, the body limit counts inflated bytes and stops the transfer
// as soon as it is passed. Destroying it closes its connections.
class HttpRuleDownloader final : public RuleDownloader {
public:
    HttpRuleDownloader(Scheduler& scheduler, HttpClientOptions options);
    ~HttpRuleDownloader() override;
    HttpRuleDownloader(const HttpRuleDownloader&) = delete;
    HttpRuleDownloader& operator=(const HttpRuleDownloader&) = delete;

    QCoro::Task<QByteArray> get(QUrl url, qint64 limit, std::chrono::milliseconds timeout) override;

private:
    HttpClient* _client;
};

// The body of a finished exchange, or the RuleError it amounts to ("status N", "too large",
// "timed out", or the transport's description).
QByteArray ruleBodyOf(const HttpResult& result);

} // namespace zavrin
