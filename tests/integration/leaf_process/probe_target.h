#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace zavrin::test {

// A plain HTTP server on 127.0.0.1 standing in for the public connectivity endpoint: it answers
// every request with one fixed status and no body, or never answers. It records each request
// head as it arrived.
class ProbeTarget : public QTcpServer {
public:
    explicit ProbeTarget(int status = 204) : _status(status) {
        listen(QHostAddress(QHostAddress::LocalHost), 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                serve(socket);
            }
        });
    }

    // 0: read the request and never answer.
    void setStatus(int status) { _status = status; }
    QUrl url() const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/generate_204").arg(serverPort()));
    }
    const QList<QByteArray>& requests() const { return _heads; }

private:
    void serve(QTcpSocket* socket) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            QByteArray& buffer = _buffers[socket];
            buffer += socket->readAll();
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                return;
            }
            _heads.append(buffer.left(end));
            buffer.clear();
            if (_status == 0) {
                return;
            }
            socket->write("HTTP/1.1 " + QByteArray::number(_status) +
                          " Canned\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
        });
    }

    int _status;
    QList<QByteArray> _heads;
    QHash<QTcpSocket*, QByteArray> _buffers;
};

} // namespace zavrin::test
