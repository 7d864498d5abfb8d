/*
 * Builds raw HTTP/1.1 response bytes for tests, giving them control over framing and compression
 * down to the byte. The pieces nest: output from a compressor or patternBytes can go through
 * chunked and then into cannedResponse, with headers the caller must match to the body. The three
 * compressors share deflateWith and return whole buffers. gzipZeroBomb instead hands out its
 * stream in pieces, from state kept between calls.
 */
#include "tests/support/canned_http.h"

#include <memory>
#include <stdexcept>

#include <zlib.h>

namespace zavrin::test {

namespace {
// A status outside the list still gives a complete status line: 418 becomes "HTTP/1.1 418 Status".
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

bool hasHeader(const CannedHeaders& headers, QByteArrayView name) {
    for (const auto& header : headers) {
        if (QByteArrayView(header.first).compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// windowBits picks the wrapper as well as the window size: 15 gives a zlib header and checksum,
// adding 16 gives a gzip one, and a negative value gives bare deflate data.
QByteArray deflateWith(QByteArrayView data, int windowBits) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // The buffer has room for the worst case, so a single deflate call with Z_FINISH can take all
    // the input and reach Z_STREAM_END; no loop supplies more output space.
    QByteArray out(static_cast<qsizetype>(deflateBound(&z, static_cast<uLong>(data.size()))) + 64,
                   Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // The count is read before deflateEnd, and deflateEnd comes before the check so that the throw
    // does not leak zlib's state.
    const auto written = static_cast<qsizetype>(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) {
        throw std::runtime_error("deflate did not finish");
    }
    out.truncate(written);
    return out;
}
} // namespace

QByteArray cannedResponse(int status, const CannedHeaders& headers, const QByteArray& body) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
    }
    // The length is that of the body as passed, after any compression. With transfer-encoding
    // given, the body must already be chunked, because it is appended unchanged.
    if (!hasHeader(headers, "content-length") && !hasHeader(headers, "transfer-encoding")) {
        out += "content-length: " + QByteArray::number(body.size()) + "\r\n";
    }
    if (!hasHeader(headers, "connection")) {
        out += "connection: close\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
}

QByteArray chunked(const QList<QByteArray>& chunks) {
    QByteArray out;
    for (const QByteArray& chunk : chunks) {
        // A chunk of size zero marks the end of the body, so an empty item is left out; writing it
        // would cut off the chunks after it.
        if (chunk.isEmpty()) {
            continue;
        }
        // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
        out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

QByteArray gzipCompress(QByteArrayView data) {
    return deflateWith(data, 15 + 16);
}
QByteArray zlibCompress(QByteArrayView data) {
    return deflateWith(data, 15);
}
QByteArray rawDeflateCompress(QByteArrayView data) {
    return deflateWith(data, -15);
}

// A linear congruential generator with a fixed seed, whose 32-bit state wraps on overflow. The top
// byte picks one of 38 characters, since the low bits of such a generator repeat in short cycles.
QByteArray patternBytes(qsizetype size) {
    QByteArray out(size, Qt::Uninitialized);
    std::uint32_t state = 0x2545f491u;
    for (qsizetype i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        out[i] = static_cast<char>("abcdefghijklmnopqrstuvwxyz0123456789 \n"[(state >> 24) % 38]);
    }
    return out;
}

std::function<QByteArray()> gzipZeroBomb(std::uint64_t inflatedBytes,
                                         std::uint64_t* compressedTotal) {
    constexpr std::uint64_t kBlock = 1024 * 1024;
    // One MiB of zeros compressed with a full flush: the piece is byte-aligned and refers to
    // nothing before it, so the same bytes can be repeated to make a valid stream.
    z_stream z{};
    // Raw deflate, because the gzip header and trailer are added by hand around the repeated
    // segment.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    QByteArray zeros(static_cast<qsizetype>(kBlock), '\0');
    QByteArray segment(static_cast<qsizetype>(deflateBound(&z, kBlock)) + 64, Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(segment.data());
    z.avail_out = static_cast<uInt>(segment.size());
    deflate(&z, Z_FULL_FLUSH);
    segment.truncate(static_cast<qsizetype>(z.total_out));
    deflateEnd(&z);

    // Rounds up to whole MiB: 1 byte gives one block, and 1 MiB plus 1 byte gives two.
    const std::uint64_t blocks = (inflatedBytes + kBlock - 1) / kBlock;
    const uLong blockCrc = crc32(0L, reinterpret_cast<const Bytef*>(zeros.constData()),
                                 static_cast<uInt>(zeros.size()));
    uLong crc = crc32(0L, Z_NULL, 0);
    // Derives the checksum of the whole output from that of one block, so the zeros are never
    // hashed again however long the stream is.
    for (std::uint64_t i = 0; i < blocks; ++i) {
        crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(kBlock));
    }
    const std::uint64_t total = blocks * kBlock;
    QByteArray trailer("\x03\x00", 2); // an empty final block
    for (int i = 0; i < 4; ++i) {
        trailer += static_cast<char>((crc >> (8 * i)) & 0xff);
    }
    // gzip keeps the inflated length modulo 2^32, low byte first, so exactly 4 GiB is stored as
    // four zero bytes.
    for (int i = 0; i < 4; ++i) {
        trailer += static_cast<char>((total >> (8 * i)) & 0xff);
    }
    if (compressedTotal) {
        *compressedTotal = 10 + blocks * static_cast<std::uint64_t>(segment.size()) + 10;
    }

    struct State {
        QByteArray segment;
        QByteArray trailer;
        std::uint64_t blocksLeft;
        bool headerSent = false;
        bool done = false;
    };
    // Copies of the returned function share this state: a piece taken through one copy is gone for
    // the others, and a finished stream cannot be restarted.
    auto state = std::make_shared<State>(State{segment, trailer, blocks});
    return [state]() -> QByteArray {
        if (state->done) {
            return {};
        }
        if (!state->headerSent) {
            state->headerSent = true;
            return QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
        }
        // Also reached right after the header when zero bytes were asked for, which leaves a valid
        // empty gzip stream.
        if (state->blocksLeft == 0) {
            state->done = true;
            return state->trailer;
        }
        // Several segments per piece keep the socket busy without building anything large.
        QByteArray piece;
        // 20 blocks go out as a piece of 16 segments and then one of 4.
        for (int i = 0; i < 16 && state->blocksLeft > 0; ++i, --state->blocksLeft) {
            piece += state->segment;
        }
        return piece;
    };
}

} // namespace zavrin::test
