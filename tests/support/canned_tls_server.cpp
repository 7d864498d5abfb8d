/*
 * Serves loopback connections from prepared scripts, over TLS or plain TCP, and records the
 * requests that arrive. For each accepted connection, incomingConnection picks a queued script or
 * the fallback and hands it with the socket to a Connection. That object normally waits for one
 * full request, stores it in the server and then walks the script's steps. Steps that take time
 * return to the event loop and are resumed by socket signals, a timer or release(), so the
 * server's thread must keep its event loop running.
 */
#include "tests/support/canned_tls_server.h"

#include <algorithm>

#include <sys/socket.h>

#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

namespace zavrin::test {

// Names match without regard to case and the first match wins. A header that is present but empty
// gives an empty array, not nullopt.
std::optional<QByteArray> ReceivedRequest::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// Steps run in the order they were added, and each call returns the script itself so that calls
// can be chained.
CannedScript& CannedScript::send(QByteArray bytes) {
    _steps.emplace_back(Send{std::move(bytes)});
    return *this;
}
// The function is called again and again until it returns an empty array, which ends the step; it
// must not return an empty piece midway.
CannedScript& CannedScript::stream(std::function<QByteArray()> next) {
    _steps.emplace_back(Stream{std::move(next)});
    return *this;
}
CannedScript& CannedScript::drip(QByteArray bytes, std::chrono::milliseconds interval) {
    _steps.emplace_back(Drip{std::move(bytes), interval});
    return *this;
}
CannedScript& CannedScript::waitForRelease() {
    _steps.emplace_back(WaitForRelease{});
    return *this;
}
// Stops the script for good with the connection left open. Without it, a script that runs out of
// steps closes the connection.
CannedScript& CannedScript::hang() {
    _steps.emplace_back(Hang{});
    return *this;
}
CannedScript& CannedScript::close() {
    _steps.emplace_back(Close{});
    return *this;
}
CannedScript& CannedScript::reset() {
    _steps.emplace_back(Reset{});
    return *this;
}
// A flag for the whole script, not a step, so its place in the chain does not matter. The steps
// then start once the connection is ready, and no request is parsed or recorded.
CannedScript& CannedScript::immediately() {
    _immediately = true;
    return *this;
}
// Also a flag for the whole script: it overrides the steps and immediately(), none of which take
// effect on a silent connection.
CannedScript& CannedScript::silent() {
    _silent = true;
    return *this;
}

// One accepted connection: reads a request, then walks the script's steps.
class CannedTlsServer::Connection : public QObject {
public:
    Connection(CannedTlsServer& server, QTcpSocket* socket, CannedScript script)
        : QObject(&server), _server(server), _socket(socket), _script(std::move(script)) {
        // The server owns the connection and the connection owns the socket, so deleting the
        // connection closes both.
        socket->setParent(this);
        server._connections.push_back(this);
        connect(socket, &QAbstractSocket::disconnected, this, [this] { _open = false; });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this] {
            if (_socket->state() != QAbstractSocket::ConnectedState) {
                _open = false;
            }
        });
        // The handlers above are already connected, so a silent connection still counts as open
        // until the peer leaves. Nothing reads from it or answers it.
        if (_script._silent) {
            return;
        }
        connect(socket, &QIODevice::readyRead, this, &Connection::onReadyRead);
        connect(socket, &QIODevice::bytesWritten, this, &Connection::onDrained);
        if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
            connect(tls, &QSslSocket::encryptedBytesWritten, this, &Connection::onDrained);
            connect(tls, &QSslSocket::encrypted, this, &Connection::onReady);
            // A client that refuses the certificate just goes away; nothing to do here.
            connect(tls, &QSslSocket::sslErrors, this, [] {});
            // Comes after the connects, so that no signal from the handshake is missed. Plain TCP
            // has no handshake and is ready at once.
            tls->startServerEncryption();
        } else {
            onReady();
        }
    }

    // Uses the server's list, so connections must be deleted while the server's members are still
    // alive.
    ~Connection() override {
        auto& list = _server._connections;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }

    bool open() const { return _open; }

    // Does nothing unless the script is at a waitForRelease step; a release that comes too early
    // is not remembered.
    void release() {
        if (_waiting) {
            _waiting = false;
            runSteps();
        }
    }

private:
    void onReady() {
        if (_script._immediately && !_started) {
            _started = true;
            runSteps();
        }
    }

    // Data may arrive in fragments, so the buffer is parsed again from its start on each signal
    // until the head and body are complete. Only one request is handled per connection: once the
    // steps have started, later bytes are collected but not parsed.
    void onReadyRead() {
        _buffer += _socket->readAll();
        if (_started) {
            return;
        }
        const qsizetype headEnd = _buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            return;
        }
        ReceivedRequest request;
        const QList<QByteArray> lines = _buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        request.version = requestLine.value(2);
        qsizetype contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // The split is on the line feed, so each line but the last still carries its carriage
            // return.
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                continue;
            }
            QByteArray name = line.left(colon);
            QByteArray value = line.mid(colon + 1).trimmed();
            // The body is framed by content-length alone. A missing or non-numeric value counts as
            // 0, and a repeated header overrides the earlier one.
            if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
                contentLength = value.toLongLong();
            }
            request.headers.append({std::move(name), std::move(value)});
        }
        // For "POST / HTTP/1.1", "content-length: 5" and the body "hello", headEnd is 34, so 34 +
        // 4 + 5 = 43 bytes are needed.
        if (_buffer.size() < headEnd + 4 + contentLength) {
            return;
        }
        request.body = _buffer.mid(headEnd + 4, contentLength);
        _buffer.remove(0, headEnd + 4 + contentLength);
        // Stored before the steps run, so the request is on record by the time any answer to it is
        // written.
        _server._requests.append(std::move(request));
        _started = true;
        runSteps();
    }

    void write(const QByteArray& bytes) {
        _socket->write(bytes);
        // Counts plain bytes handed to the socket, before encryption, whether or not the peer ever
        // receives them.
        _server._bytesSent += bytes.size();
    }

    // A TLS socket encrypts at once and keeps the result in a second buffer; both count.
    qint64 unsent() const {
        qint64 pending = _socket->bytesToWrite();
        if (auto* tls = qobject_cast<QSslSocket*>(_socket)) {
            pending += tls->encryptedBytesToWrite();
        }
        return pending;
    }

    // Refills start below 64 KiB and pumpStream stops at 256 KiB, so an endless or huge stream is
    // held in memory only a little at a time.
    void onDrained() {
        if (_streaming && unsent() < 64 * 1024) {
            pumpStream();
        }
    }

    void pumpStream() {
        // runSteps has already moved _next past the stream step, hence the minus one.
        auto& step = std::get<CannedScript::Stream>(_script._steps[_next - 1]);
        while (_open && unsent() < 256 * 1024) {
            const QByteArray piece = step.next();
            if (piece.isEmpty()) {
                // Cleared before runSteps, because the next step may be another stream that sets
                // it again.
                _streaming = false;
                runSteps();
                return;
            }
            write(piece);
        }
    }

    // Runs steps until one has to wait. Stream, drip and waitForRelease return here and call
    // runSteps again when done; after hang, close or reset the remaining steps are never run.
    void runSteps() {
        while (_open && _next < _script._steps.size()) {
            auto& step = _script._steps[_next++];
            if (auto* send = std::get_if<CannedScript::Send>(&step)) {
                write(send->bytes);
            } else if (std::holds_alternative<CannedScript::Stream>(step)) {
                _streaming = true;
                pumpStream();
                return;
            } else if (auto* drip = std::get_if<CannedScript::Drip>(&step)) {
                dripNext(drip->bytes, drip->interval, 0);
                return;
            } else if (std::holds_alternative<CannedScript::WaitForRelease>(step)) {
                _waiting = true;
                return;
            } else if (std::holds_alternative<CannedScript::Hang>(step)) {
                return;
            } else if (std::holds_alternative<CannedScript::Close>(step)) {
                // Qt sends what is still buffered before it closes, so bytes from earlier send
                // steps are not dropped.
                _socket->disconnectFromHost();
                return;
            } else if (std::holds_alternative<CannedScript::Reset>(step)) {
                resetNow();
                return;
            }
        }
        if (_open && _next >= _script._steps.size()) {
            _socket->disconnectFromHost();
        }
    }

    // Writes one byte per interval, the first at once, and waits one interval after the last.
    // Three bytes at 10 ms go out at 0, 10 and 20 ms, and the next step runs at 30 ms.
    void dripNext(QByteArray bytes, std::chrono::milliseconds interval, qsizetype at) {
        if (!_open) {
            return;
        }
        if (at >= bytes.size()) {
            runSteps();
            return;
        }
        write(bytes.mid(at, 1));
        // With this as context object, the timer call is dropped if the connection is deleted
        // first.
        QTimer::singleShot(interval, this,
                           [this, bytes = std::move(bytes), interval, at]() mutable {
                               dripNext(std::move(bytes), interval, at + 1);
                           });
    }

    void resetNow() {
        // Earlier bytes are pushed to the system first, since abort() discards Qt's write buffer.
        // The descriptor must also be read before abort(), which invalidates it.
        _socket->flush();
        // A zero linger time turns the close into a TCP reset.
        const qintptr fd = _socket->socketDescriptor();
        if (fd >= 0) {
            linger option{1, 0};
            ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &option, sizeof option);
        }
        _socket->abort();
        _open = false;
    }

    CannedTlsServer& _server;
    QTcpSocket* _socket;
    CannedScript _script;
    QByteArray _buffer;
    std::size_t _next = 0;
    bool _open = true;
    bool _started = false;
    bool _streaming = false;
    bool _waiting = false;
};

// Any identity other than these two leaves _tls empty, and the server then speaks plain HTTP.
CannedTlsServer::CannedTlsServer(Identity identity, QObject* parent)
    : QTcpServer(parent), _identity(identity) {
    if (identity == Identity::Localhost) {
        _tls = localhostIdentity();
    } else if (identity == Identity::OtherHost) {
        _tls = otherHostIdentity();
    }
}

CannedTlsServer::~CannedTlsServer() {
    close();
    // Iterates over a copy, because each deletion removes the connection from _connections.
    // Leaving the deletion to QObject's child cleanup would be too late, as that runs after the
    // list is destroyed.
    const auto connections = _connections;
    for (Connection* connection : connections) {
        delete connection;
    }
}

// Port 0 lets the system pick a free port, so url() is only useful after this has succeeded.
bool CannedTlsServer::start() {
    return listen(QHostAddress::LocalHost, 0);
}

// The path is resolved as a reference, so "/a?b=1" keeps its query instead of having the question
// mark escaped.
QUrl CannedTlsServer::url(const QString& path) const {
    QUrl url;
    url.setScheme(_tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(serverPort());
    return url.resolved(QUrl(path));
}

// Each queued script serves one connection, in order of arrival, not one request.
void CannedTlsServer::enqueue(CannedScript script) {
    _queue.push_back(std::move(script));
}

// Copied for each connection that finds the queue empty. A stream function whose copies share
// state, like that of gzipZeroBomb, continues where the previous connection left it.
void CannedTlsServer::setFallback(CannedScript script) {
    _fallback = std::move(script);
}

void CannedTlsServer::release() {
    const auto connections = _connections;
    for (Connection* connection : connections) {
        connection->release();
    }
}

// Ended connections stay in the list until they are deleted, so its size alone would count too
// many.
int CannedTlsServer::openConnections() const {
    return static_cast<int>(std::count_if(_connections.begin(), _connections.end(),
                                          [](const Connection* c) { return c->open(); }));
}

void CannedTlsServer::incomingConnection(qintptr descriptor) {
    CannedScript script = _fallback;
    if (!_queue.empty()) {
        script = std::move(_queue.front());
        _queue.pop_front();
    }
    ++_connectionCount;
    QTcpSocket* socket = nullptr;
    // A silent script gets a plain socket even on a TLS server, so the client's handshake is left
    // without an answer.
    if (_tls && !script._silent) {
        auto* tls = new QSslSocket;
        tls->setLocalCertificate(_tls->certificate);
        tls->setPrivateKey(_tls->key);
        socket = tls;
    } else {
        socket = new QTcpSocket;
    }
    // On failure the script has already been taken from the queue and the connection counted.
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    new Connection(*this, socket, std::move(script));
}

} // namespace zavrin::test
