#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QTcpServer>
#include <QUrl>

#include "tests/support/canned_http.h"
#include "tests/support/certs.h"

namespace zavrin::test {

// A request as the server read it off the wire.
struct ReceivedRequest {
    QByteArray method;
    QByteArray target; // as sent: a path, an absolute URI (through a proxy) or host:port (CONNECT)
    QByteArray version;
    CannedHeaders headers; // in order, names as sent
    QByteArray body;

    // The first value of a header, the name compared without case.
    std::optional<QByteArray> header(QByteArrayView name) const;
};

// What the server does on one connection. Unless `immediately` is set, the steps start once a
// whole request (head and Content-Length body) has arrived. When the steps run out the server
// closes the connection gracefully.
class CannedScript {
public:
    // Write raw bytes: any status line, headers and body, framed or not.
    CannedScript& send(QByteArray bytes);
    // Write what `next` gives, piece by piece as the socket drains, until it gives nothing.
    CannedScript& stream(std::function<QByteArray()> next);
    // Write one byte each `interval` of real time (keep these short and few).
    CannedScript& drip(QByteArray bytes, std::chrono::milliseconds interval);
    // Stop here until the test calls CannedTlsServer::release().
    CannedScript& waitForRelease();
    // Keep the connection open and do nothing more.
    CannedScript& hang();
    // Close gracefully (TLS close-notify, then FIN) once everything written is flushed.
    CannedScript& close();
    // Flush, then close with a TCP reset.
    CannedScript& reset();
    // Start the steps as soon as the connection is up instead of after a request.
    CannedScript& immediately();
    // Accept the TCP connection and never start TLS or read anything.
    CannedScript& silent();

    // The usual case: answer the request with these bytes and close.
    static CannedScript respond(QByteArray bytes) { return CannedScript().send(std::move(bytes)); }

private:
    friend class CannedTlsServer;
    struct Send {
        QByteArray bytes;
    };
    struct Stream {
        std::function<QByteArray()> next;
    };
    struct Drip {
        QByteArray bytes;
        std::chrono::milliseconds interval;
    };
    struct WaitForRelease {};
    struct Hang {};
    struct Close {};
    struct Reset {};
    using Step = std::variant<Send, Stream, Drip, WaitForRelease, Hang, Close, Reset>;

    std::vector<Step> _steps;
    bool _immediately = false;
    bool _silent = false;
};

// A scripted HTTP/1.1 server on 127.0.0.1 (any free port) for tests, speaking TLS with the
// build-time test certificates (or plain TCP). Each new connection takes the next queued script;
// once the queue is empty every further connection gets the fallback script (by default: read
// the request and close without answering). Runs on the thread that created it, so tests pump
// the event loop (runTask, pumpUntil) while a client talks to it.
class CannedTlsServer : public QTcpServer {
public:
    enum class Identity { Localhost, OtherHost, PlainTcp };

    explicit CannedTlsServer(Identity identity = Identity::Localhost, QObject* parent = nullptr);
    ~CannedTlsServer() override;

    // Listens on 127.0.0.1 at a free port; false when that fails.
    bool start();
    quint16 port() const { return serverPort(); }
    // https://127.0.0.1:<port><path> (http:// for PlainTcp).
    QUrl url(const QString& path = QStringLiteral("/")) const;

    void enqueue(CannedScript script);
    void setFallback(CannedScript script);
    // Lets every connection waiting in waitForRelease() go on.
    void release();

    int connectionCount() const { return _connectionCount; }
    int openConnections() const;
    const QList<ReceivedRequest>& requests() const { return _requests; }
    // Application bytes written to all connections so far.
    qint64 bytesSent() const { return _bytesSent; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    class Connection;
    friend class Connection;

    Identity _identity;
    std::optional<TestServerIdentity> _tls;
    std::deque<CannedScript> _queue;
    CannedScript _fallback;
    std::vector<Connection*> _connections;
    QList<ReceivedRequest> _requests;
    int _connectionCount = 0;
    qint64 _bytesSent = 0;
};

} // namespace zavrin::test
