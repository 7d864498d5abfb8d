#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QByteArrayView>

namespace zavrin {

// Collects a response body under a byte limit, inflating gzip or deflate on the way. The limit
// counts inflated bytes and is checked before each piece is appended, so a body of exactly the
// limit passes and a compression bomb stops after at most one small scratch buffer past it.
class HttpBodyDecoder {
public:
    enum class Coding { Identity, Gzip, Deflate };
    enum class Status { Ok, TooLarge, Corrupt };

    // The coding named by a Content-Encoding value; none for a coding this class cannot undo.
    // Absent, empty and "identity" mean no coding.
    static std::optional<Coding> codingFor(QByteArrayView contentEncoding);

    HttpBodyDecoder(Coding coding, qint64 limit);
    ~HttpBodyDecoder();
    HttpBodyDecoder(const HttpBodyDecoder&) = delete;
    HttpBodyDecoder& operator=(const HttpBodyDecoder&) = delete;

    // Once a call returns anything but Ok the decoder is spent and keeps returning it.
    Status append(QByteArrayView chunk);
    // Whether the input ended where the compressed stream ends (an empty input is an empty body).
    Status finish();

    // Sizes the body buffer up front for a declared length, capped at the limit, so a large
    // body is not copied again at every doubling of the buffer on the event loop.
    void reserve(qint64 bytes) {
        _body.reserve(static_cast<qsizetype>(std::clamp<qint64>(bytes, 0, _limit)));
    }
    const QByteArray& body() const { return _body; }
    QByteArray takeBody() { return std::exchange(_body, {}); }

private:
    struct Stream;

    Status inflateSome(QByteArrayView input);
    bool startStream(QByteArrayView firstBytes);

    Coding _coding;
    qint64 _limit;
    QByteArray _body;
    QByteArray _pending; // the first byte of a deflate body, until its wrapper can be told
    std::unique_ptr<Stream> _stream;
    bool _sawInput = false;
    bool _ended = false; // the current compressed member reached its end
    Status _status = Status::Ok;
};

} // namespace zavrin
