#include "app/core/http_exchange.h"

#include <algorithm>
#include <coroutine>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "app/core/http_body_decoder.h"

namespace zavrin {

const char* httpStageName(HttpStage stage) {
    switch (stage) {
    case HttpStage::Connect:
        return "connect";
    case HttpStage::Headers:
        return "headers";
    case HttpStage::Read:
        return "read";
    case HttpStage::Decode:
        return "decode";
    }
    return "connect";
}

const char* httpErrorKindName(HttpErrorKind kind) {
    switch (kind) {
    case HttpErrorKind::Timeout:
        return "timeout";
    case HttpErrorKind::ConnectTimeout:
        return "connect_timeout";
    case HttpErrorKind::HostNotFound:
        return "host_not_found";
    case HttpErrorKind::ConnectionRefused:
        return "connection_refused";
    case HttpErrorKind::ConnectionClosed:
        return "connection_closed";
    case HttpErrorKind::Tls:
        return "tls";
    case HttpErrorKind::Proxy:
        return "proxy";
    case HttpErrorKind::Network:
        return "network";
    case HttpErrorKind::Protocol:
        return "protocol";
    case HttpErrorKind::BodyTooLarge:
        return "body_too_large";
    case HttpErrorKind::Decode:
        return "decode";
    case HttpErrorKind::InvalidRequest:
        return "invalid_request";
    case HttpErrorKind::Cancelled:
        return "cancelled";
    case HttpErrorKind::Other:
        return "other";
    }
    return "other";
}

QString HttpError::describe() const {
    QString text =
        QStringLiteral("%1 at %2")
            .arg(QLatin1String(httpErrorKindName(kind)), QLatin1String(httpStageName(stage)));
    if (!detail.isEmpty()) {
        text += QStringLiteral(": ") + detail;
    }
    for (const QSslError& error : sslErrors) {
        text += QStringLiteral("; ") + error.errorString();
    }
    return text;
}

std::optional<QByteArray> HttpResponse::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

namespace {
// Qt joins repeated headers with ", "; repeats of one value are allowed, anything else is not a
// length.
std::optional<qint64> parseContentLength(const QByteArray& value) {
    std::optional<qint64> length;
    for (const QByteArray& part : value.split(',')) {
        const QByteArray digits = part.trimmed();
        if (digits.isEmpty() || digits.size() > 18 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const qint64 number = digits.toLongLong();
        if (length && *length != number) {
            return std::nullopt;
        }
        length = number;
    }
    return length;
}
} // namespace

std::optional<qint64> HttpResponse::contentLength() const {
    const auto value = header("content-length");
    return value ? parseContentLength(*value) : std::nullopt;
}

namespace {

// What Qt may hold of a reply's body before we have read it, and the size of our reads: small
// next to the body limits, large enough that a 32 MiB download is not slowed by the hand-offs.
constexpr qint64 kReadBufferBytes = 256 * 1024;

// Where an exchange leaves its result for the coroutine awaiting it. Shared between the two so
// neither outliving the other matters.
struct Outcome {
    std::optional<HttpResult> result;
    std::coroutine_handle<> waiter;
};

struct OutcomeAwaiter {
    std::shared_ptr<Outcome> outcome;
    bool await_ready() const noexcept { return outcome->result.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { outcome->waiter = handle; }
    HttpResult await_resume() { return std::move(*outcome->result); }
};

QCoro::Task<HttpResult> awaitOutcome(std::shared_ptr<Outcome> outcome) {
    auto result = co_await OutcomeAwaiter{outcome};
    co_return result;
}

HttpResult failedResult(HttpErrorKind kind, QString detail) {
    HttpResult result;
    result.error = HttpError{kind, HttpStage::Connect, std::move(detail), {}};
    return result;
}

// Qt reports HTTP statuses of 4xx and 5xx as reply errors; for this helper they are answers.
// Besides the content and server ranges, Qt maps 400 and 418 to an invalid operation and 407
// (from an origin, with no proxy in the way) to a proxy error.
bool isHttpStatusError(QNetworkReply::NetworkError error, int status) {
    const int code = static_cast<int>(error);
    if (status < 400) {
        return false;
    }
    return (code >= QNetworkReply::ContentAccessDenied &&
            code <= QNetworkReply::UnknownContentError &&
            error != QNetworkReply::ContentReSendError) ||
           (code >= QNetworkReply::InternalServerError &&
            code <= QNetworkReply::UnknownServerError) ||
           error == QNetworkReply::ProtocolInvalidOperationError ||
           error == QNetworkReply::ProxyAuthenticationRequiredError;
}

HttpErrorKind classify(QNetworkReply::NetworkError error, HttpStage stage) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return HttpErrorKind::ConnectionRefused;
    case QNetworkReply::RemoteHostClosedError:
        return HttpErrorKind::ConnectionClosed;
    case QNetworkReply::HostNotFoundError:
        return HttpErrorKind::HostNotFound;
    case QNetworkReply::TimeoutError:
        // The operating system gave up on the socket.
        return stage == HttpStage::Connect ? HttpErrorKind::ConnectTimeout : HttpErrorKind::Network;
    case QNetworkReply::OperationCanceledError:
        return HttpErrorKind::Cancelled;
    case QNetworkReply::SslHandshakeFailedError:
        return HttpErrorKind::Tls;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
        return HttpErrorKind::Network;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::ProtocolFailure:
        return HttpErrorKind::Protocol;
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
        return HttpErrorKind::Proxy;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        return HttpErrorKind::InvalidRequest;
    default:
        return HttpErrorKind::Other;
    }
}

} // namespace

// One request and its reply. Lives as a child of the client until it has a result, then deletes
// itself later; every signal handler checks `_done` first, so nothing that arrives after the
// result (a late timer, the reply's own abort) can change it.
class HttpClient::Exchange : public QObject {
public:
    Exchange(HttpClient& client, HttpRequest request, std::shared_ptr<Outcome> outcome)
        : QObject(&client), _client(&client), _request(std::move(request)),
          _outcome(std::move(outcome)) {
        client._exchanges.push_back(this);
    }

    ~Exchange() override {
        if (!_done) {
            _detaching = true;
            fail(HttpErrorKind::Cancelled, QStringLiteral("the client was destroyed"));
        }
        auto& list = _client->_exchanges;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }

    bool done() const { return _done; }

    void start() {
        const QUrl& url = _request.url;
        const QString scheme = url.scheme();
        if (!url.isValid() || (scheme != u"https" && scheme != u"http") || url.host().isEmpty()) {
            fail(HttpErrorKind::InvalidRequest,
                 QStringLiteral("not an http or https address: ") + url.toDisplayString());
            return;
        }
        _overall = _client->_scheduler.singleShot(_request.timeout, [this] {
            fail(HttpErrorKind::Timeout, QStringLiteral("the exchange took too long"));
        });

        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        // HTTP/1.1 only, like the peers; it also keeps the connect and request-sent signals
        // that the stages rely on.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        if (const auto idle = _client->_options.idleTimeout) {
            request.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute,
                                 static_cast<int>(idle->count()));
        }
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        if (!_client->_options.userAgent.isEmpty()) {
            request.setRawHeader("User-Agent", _client->_options.userAgent);
        }
        bool acceptEncoding = false;
        for (const auto& [name, value] : _request.headers) {
            request.setRawHeader(name, value);
            acceptEncoding |=
                QByteArrayView(name).compare("accept-encoding", Qt::CaseInsensitive) == 0;
        }
        // With an accept-encoding set by us, Qt leaves bodies compressed: we inflate them
        // ourselves, piece by piece, so the limit counts inflated bytes and a bomb stops there.
        if (!acceptEncoding) {
            request.setRawHeader("Accept-Encoding", "gzip, deflate");
        }
        if (_client->_options.tls && scheme == u"https") {
            request.setSslConfiguration(*_client->_options.tls);
        }

        QNetworkAccessManager* manager = _client->_manager;
        QNetworkReply* reply = _request.method == HttpMethod::Post
                                   ? manager->post(request, _request.body)
                                   : manager->get(request);
        _reply = reply;
        boundReadBuffer();
        connect(reply, &QNetworkReply::socketStartedConnecting, this, &Exchange::onConnecting);
        connect(reply, &QNetworkReply::encrypted, this, &Exchange::onConnected);
        connect(reply, &QNetworkReply::requestSent, this, &Exchange::onRequestSent);
        connect(reply, &QNetworkReply::metaDataChanged, this, &Exchange::onHead);
        connect(reply, &QNetworkReply::readyRead, this, &Exchange::onReadyRead);
        connect(reply, &QNetworkReply::sslErrors, this,
                [this](const QList<QSslError>& errors) { _sslErrors += errors; });
        connect(reply, &QNetworkReply::finished, this, &Exchange::onFinished);
        connect(reply, &QObject::destroyed, this, [this] {
            fail(HttpErrorKind::Cancelled, QStringLiteral("the reply was destroyed"));
        });
    }

    void fail(HttpErrorKind kind, QString detail) {
        HttpError error{kind, _stage, std::move(detail), {}};
        if (kind == HttpErrorKind::Tls) {
            error.sslErrors = _sslErrors;
        }
        complete(std::move(error));
    }

private:
    void enter(HttpStage stage) {
        if (_done || stage <= _stage) {
            return;
        }
        _stage = stage;
        if (_request.onStage) {
            _request.onStage(stage);
        }
    }

    void onConnecting() {
        // Qt may open a fresh connection more than once (a pooled one found closed); each try
        // gets the full allowance while the request has not gone out yet.
        if (_done || _stage != HttpStage::Connect || _connect.active()) {
            return;
        }
        _connect = _client->_scheduler.singleShot(_client->_options.connectTimeout, [this] {
            fail(HttpErrorKind::ConnectTimeout, QStringLiteral("connecting took too long"));
        });
    }

    void onConnected() {
        _connected = true;
        _connect.cancel();
    }

    // Without a bound Qt reads the socket into memory as fast as the peer sends, however long
    // our event loop takes to come round; with it, an endless body stops at about the limit
    // plus this much. Qt hands the size to its HTTP thread only by a signal, which reaches
    // nothing while the request is not there yet (a POST starts later, from the event loop), so
    // it is given again once the request has gone out and once the head is here.
    void boundReadBuffer() {
        if (_reply) {
            _reply->setReadBufferSize(kReadBufferBytes);
        }
    }

    void onRequestSent() {
        boundReadBuffer();
        _connect.cancel();
        enter(HttpStage::Headers);
    }

    void onHead() {
        if (_done || _headSeen || !_reply) {
            return;
        }
        const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
            return;
        }
        _headSeen = true;
        boundReadBuffer();
        _connect.cancel();
        _response.status = status.toInt();
        _response.headers = _reply->rawHeaderPairs();
        enter(HttpStage::Read);

        // Qt reads such a body up to the close instead of failing; a length that cannot be
        // trusted is a broken answer.
        if (_response.header("content-length") && !_response.contentLength()) {
            fail(HttpErrorKind::Protocol,
                 QStringLiteral("malformed or conflicting content-length"));
            return;
        }

        const HttpBodyMode mode = _request.bodyMode;
        const bool keep = mode == HttpBodyMode::Keep ||
                          (mode == HttpBodyMode::KeepIf200 && _response.status == 200);
        if (!keep) {
            return;
        }
        const qint64 limit = std::max<qint64>(0, _request.maxBodyBytes);
        const auto length = _response.contentLength();
        if (_request.rejectLargeContentLength && length && *length > limit) {
            fail(HttpErrorKind::BodyTooLarge,
                 QStringLiteral("content-length %1 exceeds the limit of %2")
                     .arg(*length)
                     .arg(limit));
            return;
        }
        const auto coding =
            HttpBodyDecoder::codingFor(_response.header("content-encoding").value_or(QByteArray()));
        if (!coding) {
            fail(HttpErrorKind::Decode, QStringLiteral("unsupported content-encoding"));
            return;
        }
        _decoder = std::make_unique<HttpBodyDecoder>(*coding, limit);
        if (length && *coding == HttpBodyDecoder::Coding::Identity) {
            _decoder->reserve(*length);
        }
    }

    void onReadyRead() {
        onHead();
        while (!_done && _reply && _reply->bytesAvailable() > 0) {
            if (!_decoder) {
                _reply->skip(_reply->bytesAvailable());
                continue;
            }
            const QByteArray chunk = _reply->read(kReadBufferBytes);
            if (!checkDecoder(_decoder->append(chunk))) {
                return;
            }
        }
    }

    bool checkDecoder(HttpBodyDecoder::Status status) {
        switch (status) {
        case HttpBodyDecoder::Status::Ok:
            return true;
        case HttpBodyDecoder::Status::TooLarge:
            fail(HttpErrorKind::BodyTooLarge,
                 QStringLiteral("the body exceeds the limit of %1 bytes")
                     .arg(_request.maxBodyBytes));
            return false;
        case HttpBodyDecoder::Status::Corrupt:
            fail(HttpErrorKind::Decode, QStringLiteral("the compressed body is damaged"));
            return false;
        }
        return false;
    }

    void onFinished() {
        if (_done || !_reply) {
            return;
        }
        onHead();
        if (_done) {
            return;
        }
        const QNetworkReply::NetworkError error = _reply->error();
        if (error != QNetworkReply::NoError &&
            !(_headSeen && isHttpStatusError(error, _response.status))) {
            HttpErrorKind kind =
                _sslErrors.isEmpty() ? classify(error, _stage) : HttpErrorKind::Tls;
            // Qt reports some proxy failures (a refused tunnel) only as an unknown network
            // error; before the connection is up, behind a proxy, that is the proxy's doing.
            if (kind == HttpErrorKind::Network && _stage == HttpStage::Connect && !_connected &&
                _client->_options.proxy.type() != QNetworkProxy::NoProxy &&
                _client->_options.proxy.type() != QNetworkProxy::DefaultProxy) {
                kind = HttpErrorKind::Proxy;
            }
            fail(kind, QStringLiteral("%1 (network error %2)")
                           .arg(_reply->errorString())
                           .arg(static_cast<int>(error)));
            return;
        }
        if (!_headSeen) {
            fail(HttpErrorKind::Protocol,
                 QStringLiteral("the reply ended without a response head"));
            return;
        }
        onReadyRead();
        if (_done) {
            return;
        }
        if (_decoder) {
            if (!checkDecoder(_decoder->finish())) {
                return;
            }
            _response.body = _decoder->takeBody();
        }
        complete(std::nullopt);
    }

    void complete(std::optional<HttpError> error) {
        if (_done) {
            return;
        }
        _done = true;
        _overall.cancel();
        _connect.cancel();
        if (QNetworkReply* reply = _reply.data()) {
            _reply.clear();
            disconnect(reply, nullptr, this, nullptr);
            if (!reply->isFinished()) {
                reply->abort();
            }
            // Never deleted in place: this may run inside one of the reply's own signals.
            reply->deleteLater();
        }
        if (error) {
            _response.body.clear();
        }
        _outcome->result = HttpResult{std::move(_response), std::move(error)};
        // Resume the caller from the event loop, never from inside a reply signal or a timer,
        // so whatever it does next (even destroying the client) runs on a clean stack.
        auto resume = [outcome = _outcome] {
            if (auto waiter = std::exchange(outcome->waiter, {})) {
                waiter.resume();
            }
        };
        if (QCoreApplication* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(app, std::move(resume), Qt::QueuedConnection);
        } else {
            resume();
        }
        if (!_detaching) {
            deleteLater();
            _client->exchangeDone();
        }
    }

    HttpClient* _client;
    HttpRequest _request;
    std::shared_ptr<Outcome> _outcome;
    QPointer<QNetworkReply> _reply;
    Timer _overall;
    Timer _connect;
    HttpStage _stage = HttpStage::Connect;
    HttpResponse _response;
    std::unique_ptr<HttpBodyDecoder> _decoder;
    QList<QSslError> _sslErrors;
    bool _headSeen = false;
    bool _connected = false;
    bool _done = false;
    bool _detaching = false;
};

HttpClient::HttpClient(Scheduler& scheduler, HttpClientOptions options, QObject* parent)
    : QObject(parent), _scheduler(scheduler), _keepScheduler(scheduler.keepAlive()),
      _options(std::move(options)), _manager(new QNetworkAccessManager(this)) {
    _manager->setProxy(_options.proxy);
    _manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    _manager->setStrictTransportSecurityEnabled(false);
    _manager->setAutoDeleteReplies(false);
}

HttpClient::~HttpClient() {
    _destroying = true;
    // Exchanges first, while the manager and its replies still exist.
    const auto exchanges = _exchanges;
    for (Exchange* exchange : exchanges) {
        delete exchange;
    }
    delete _manager;
}

QCoro::Task<HttpResult> HttpClient::send(HttpRequest request) {
    auto outcome = std::make_shared<Outcome>();
    if (_retired) {
        outcome->result =
            failedResult(HttpErrorKind::Cancelled, QStringLiteral("the client was retired"));
    } else {
        auto* exchange = new Exchange(*this, std::move(request), outcome);
        exchange->start();
    }
    // Not a coroutine itself: the awaiting part never touches the client again.
    return awaitOutcome(std::move(outcome));
}

int HttpClient::inFlight() const {
    return static_cast<int>(
        std::count_if(_exchanges.begin(), _exchanges.end(),
                      [](const Exchange* exchange) { return !exchange->done(); }));
}

void HttpClient::retire() {
    _retired = true;
    exchangeDone();
}

void HttpClient::exchangeDone() {
    if (_retired && !_destroying && inFlight() == 0) {
        deleteLater();
    }
}

} // namespace zavrin
