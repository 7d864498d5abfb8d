#include "app/core/http_body_decoder.h"

#include <array>

#include <QList>

#include <zlib.h>

namespace zavrin {

namespace {
// Inflated bytes are produced into this much scratch space at a time; it bounds how far past the
// limit a bomb can push memory before it is stopped.
constexpr std::size_t kScratchBytes = 16 * 1024;

// The two bytes of a zlib header: deflate method, a window of at most 32 KiB, and a check sum
// that makes the pair a multiple of 31.
bool looksLikeZlibHeader(unsigned char cmf, unsigned char flg) {
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}
} // namespace

struct HttpBodyDecoder::Stream {
    z_stream z{};
    bool initialised = false;
    ~Stream() {
        if (initialised) {
            inflateEnd(&z);
        }
    }
};

std::optional<HttpBodyDecoder::Coding> HttpBodyDecoder::codingFor(QByteArrayView contentEncoding) {
    std::optional<Coding> found = Coding::Identity;
    bool coded = false;
    for (const QByteArray& part : contentEncoding.toByteArray().split(',')) {
        const QByteArray name = part.trimmed().toLower();
        if (name.isEmpty() || name == "identity") {
            continue;
        }
        // One coding at most: stacked codings are not something a server sends to this client.
        if (coded) {
            return std::nullopt;
        }
        coded = true;
        if (name == "gzip" || name == "x-gzip") {
            found = Coding::Gzip;
        } else if (name == "deflate") {
            found = Coding::Deflate;
        } else {
            return std::nullopt;
        }
    }
    return found;
}

HttpBodyDecoder::HttpBodyDecoder(Coding coding, qint64 limit)
    : _coding(coding), _limit(limit < 0 ? 0 : limit) {}

HttpBodyDecoder::~HttpBodyDecoder() = default;

bool HttpBodyDecoder::startStream(QByteArrayView firstBytes) {
    int windowBits = 15 + 32; // gzip (or a zlib stream some servers label gzip)
    if (_coding == Coding::Deflate) {
        // "deflate" should carry the zlib wrapper, but servers also send the bare stream.
        const bool zlib = looksLikeZlibHeader(static_cast<unsigned char>(firstBytes[0]),
                                              static_cast<unsigned char>(firstBytes[1]));
        windowBits = zlib ? 15 : -15;
    }
    _stream = std::make_unique<Stream>();
    if (inflateInit2(&_stream->z, windowBits) != Z_OK) {
        return false;
    }
    _stream->initialised = true;
    return true;
}

HttpBodyDecoder::Status HttpBodyDecoder::append(QByteArrayView chunk) {
    if (_status != Status::Ok || chunk.isEmpty()) {
        return _status;
    }
    _sawInput = true;
    if (_coding == Coding::Identity) {
        if (_body.size() + chunk.size() > _limit) {
            return _status = Status::TooLarge;
        }
        _body.append(chunk);
        return _status;
    }
    if (!_stream) {
        if (_coding == Coding::Deflate && _pending.size() + chunk.size() < 2) {
            _pending.append(chunk);
            return _status;
        }
        QByteArray head = _pending;
        head.append(chunk.first(std::min<qsizetype>(chunk.size(), 2)));
        if (!startStream(head)) {
            return _status = Status::Corrupt;
        }
        if (!_pending.isEmpty()) {
            const QByteArray held = std::exchange(_pending, {});
            if (inflateSome(held) != Status::Ok) {
                return _status;
            }
        }
    }
    return inflateSome(chunk);
}

HttpBodyDecoder::Status HttpBodyDecoder::inflateSome(QByteArrayView input) {
    z_stream& z = _stream->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    std::array<char, kScratchBytes> scratch{};
    for (;;) {
        if (_ended) {
            if (z.avail_in == 0) {
                break;
            }
            // Another gzip member may follow the first; anything else after the end is damage.
            if (_coding != Coding::Gzip || inflateReset(&z) != Z_OK) {
                return _status = Status::Corrupt;
            }
            _ended = false;
        }
        z.next_out = reinterpret_cast<Bytef*>(scratch.data());
        z.avail_out = static_cast<uInt>(scratch.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        const qsizetype produced = static_cast<qsizetype>(scratch.size() - z.avail_out);
        if (_body.size() + produced > _limit) {
            return _status = Status::TooLarge;
        }
        _body.append(scratch.data(), produced);
        if (rc == Z_STREAM_END) {
            _ended = true;
            continue;
        }
        if (rc == Z_BUF_ERROR) {
            break; // needs more input
        }
        if (rc != Z_OK) {
            return _status = Status::Corrupt;
        }
        if (z.avail_in == 0 && z.avail_out != 0) {
            break;
        }
    }
    return _status;
}

HttpBodyDecoder::Status HttpBodyDecoder::finish() {
    if (_status != Status::Ok || _coding == Coding::Identity || !_sawInput) {
        return _status;
    }
    if (!_stream || !_ended) {
        return _status = Status::Corrupt; // cut short
    }
    return _status;
}

} // namespace zavrin
