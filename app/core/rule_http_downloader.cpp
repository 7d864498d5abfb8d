#include "app/core/rule_http_downloader.h"

#include <string>

namespace zavrin {

HttpRuleDownloader::HttpRuleDownloader(Scheduler& scheduler, HttpClientOptions options)
    : _client(new HttpClient(scheduler, std::move(options))) {}

HttpRuleDownloader::~HttpRuleDownloader() {
    _client->retire();
}

QCoro::Task<QByteArray> HttpRuleDownloader::get(QUrl url, qint64 limit,
                                                std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.method = HttpMethod::Get;
    request.url = std::move(url);
    request.timeout = timeout;
    request.bodyMode = HttpBodyMode::KeepIf200;
    request.maxBodyBytes = limit;
    request.rejectLargeContentLength = true;
    // The client may be retired while this waits; its send() stays safe to await.
    HttpClient* client = _client;
    const HttpResult result = co_await client->send(std::move(request));
    co_return ruleBodyOf(result);
}

QByteArray ruleBodyOf(const HttpResult& result) {
    if (result.error) {
        switch (result.error->kind) {
        case HttpErrorKind::BodyTooLarge:
            throw RuleError("too large");
        case HttpErrorKind::Timeout:
            throw RuleError("timed out");
        default:
            throw RuleError(result.error->describe().toStdString());
        }
    }
    if (result.response.status != 200) {
        throw RuleError("status " + std::to_string(result.response.status));
    }
    return result.response.body;
}

} // namespace zavrin
