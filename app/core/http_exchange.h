#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "app/core/scheduler.h"

class QNetworkAccessManager;

namespace zavrin {

// How far an exchange got. The helper itself moves through connect, headers and read; decode
// belongs to callers that turn a successful body into text or JSON.
enum class HttpStage {
    Connect, // opening the connection (TCP, proxy tunnel, TLS) and writing the request
    Headers, // waiting for the response head
    Read,    // reading (and inflating) the body
    Decode,  // the caller decoding the body
};

// "connect", "headers", "read", "decode".
const char* httpStageName(HttpStage stage);

enum class HttpErrorKind {
    Timeout,           // the exchange's overall limit passed
    ConnectTimeout,    // the connection (or its TLS handshake) took longer than the client allows
    HostNotFound,      // name resolution failed
    ConnectionRefused, // nothing listens at the address
    ConnectionClosed,  // the peer closed or reset the connection before the exchange finished
    Tls,               // handshake or certificate failure; see HttpError::sslErrors
    Proxy,             // the proxy refused, closed, timed out or failed the tunnel
    Network,           // any other socket or network failure
    Protocol,          // malformed HTTP from the peer
    BodyTooLarge,      // the body (after inflating) or its Content-Length passed the limit
    Decode,            // a broken gzip/deflate stream, or a content coding the helper cannot undo
    InvalidRequest,    // not an http or https address, or a request Qt refuses to send
    Cancelled,         // the client went away or was retired before the exchange finished
    Other,
};

// Stable lower-case names for logs and tests: "timeout", "connect_timeout", "host_not_found",
// "connection_refused", "connection_closed", "tls", "proxy", "network", "protocol",
// "body_too_large", "decode", "invalid_request", "cancelled", "other".
const char* httpErrorKindName(HttpErrorKind kind);

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    HttpStage stage = HttpStage::Connect; // the stage the exchange was in when it failed
    QString detail;                       // for logs only, never shown to users
    QList<QSslError> sslErrors;           // the certificate problems behind a Tls failure

    QString describe() const;
};

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct HttpResponse {
    int status = 0; // 0 until a response head arrived
    HttpHeaders headers;
    QByteArray body; // after inflating; empty when the body was discarded

    bool hasHead() const { return status != 0; }
    // The value of a response header, the name compared without case; none when absent. Qt
    // joins repeated headers with ", ".
    std::optional<QByteArray> header(QByteArrayView name) const;
    // Content-Length as a non-negative number; none when absent or malformed.
    std::optional<qint64> contentLength() const;
};

// The outcome of one exchange. A failure that happens after the head arrived keeps the head in
// `response`, so callers can still read its status and headers.
struct HttpResult {
    HttpResponse response;
    std::optional<HttpError> error;

    bool ok() const { return !error; }
};

enum class HttpMethod { Get, Post };

// What to do with the response body.
enum class HttpBodyMode {
    Keep,      // read it (any status) into HttpResponse::body under the limit
    KeepIf200, // keep it only for status 200; other bodies are read and dropped
    Discard,   // read and drop it
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    QUrl url;
    // Sent as given, after the client's User-Agent (a "user-agent" here replaces it). Without
    // an "accept-encoding" the helper asks for "gzip, deflate"; either way it inflates gzip and
    // deflate bodies itself so the limit counts inflated bytes.
    HttpHeaders headers;
    QByteArray body; // sent with POST only
    // Limit on the whole exchange, from the call until the body is read.
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};
    HttpBodyMode bodyMode = HttpBodyMode::Keep;
    // A kept body of exactly this many bytes passes; one byte more fails with BodyTooLarge and
    // the transfer is stopped at once.
    qint64 maxBodyBytes = 1024 * 1024;
    // Also fail with BodyTooLarge before reading when a kept body's Content-Length (the length
    // on the wire, compressed or not) exceeds the limit.
    bool rejectLargeContentLength = false;
    // Told each time the exchange enters a new stage; never called after the result exists.
    // It must not destroy the client.
    std::function<void(HttpStage)> onStage;
};

struct HttpClientOptions {
    QByteArray userAgent;
    // No proxy unless one is given; the system proxy may be the app's own core.
    QNetworkProxy proxy{QNetworkProxy::NoProxy};
    // The platform's default trust when unset; tests give a configuration trusting their CA.
    std::optional<QSslConfiguration> tls;
    // From the moment the socket starts connecting until TLS is up (https) or the request is
    // written (http).
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(8)};
    // How long a pooled connection may stay idle before it is closed; none keeps Qt's default.
    std::optional<std::chrono::seconds> idleTimeout;
};

// One pooled HTTP/1.1 client: connections to the same origin are reused between exchanges.
// Redirects are never followed (a 3xx comes back as it is), every time limit runs on the given
// scheduler, and nothing here reads the clock or uses Qt timers. Destroying the client ends its
// exchanges: their callers resume with a Cancelled result. A client shares ownership of a
// shared scheduler (Scheduler::keepAlive), so a retired one may finish after its owner let go.
class HttpClient : public QObject {
public:
    HttpClient(Scheduler& scheduler, HttpClientOptions options, QObject* parent = nullptr);
    ~HttpClient() override;

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Performs one exchange. Never throws for network, TLS or HTTP trouble: those come back in
    // HttpResult::error. Safe to await after the client is gone.
    QCoro::Task<HttpResult> send(HttpRequest request);

    // Lets the exchanges in flight finish, then deletes the client (closing its idle
    // connections). Requests sent after this are Cancelled at once. The caller must drop its
    // pointer: the client owns itself from here.
    void retire();

    const HttpClientOptions& options() const { return _options; }
    int inFlight() const;

private:
    class Exchange;
    friend class Exchange;

    void exchangeDone();

    Scheduler& _scheduler;
    std::shared_ptr<Scheduler> _keepScheduler;
    HttpClientOptions _options;
    QNetworkAccessManager* _manager;
    std::vector<Exchange*> _exchanges;
    bool _retired = false;
    bool _destroying = false;
};

} // namespace zavrin
