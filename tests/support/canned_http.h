#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace zavrin::test {

using CannedHeaders = QList<std::pair<QByteArray, QByteArray>>;

// A raw HTTP/1.1 response. Adds "content-length" unless the headers already frame the body
// (content-length or transfer-encoding), and "connection: close" unless a connection header is
// given.
QByteArray cannedResponse(int status, const CannedHeaders& headers = {},
                          const QByteArray& body = {});

// The body in chunked transfer coding, terminating chunk included.
QByteArray chunked(const QList<QByteArray>& chunks);

QByteArray gzipCompress(QByteArrayView data);
QByteArray zlibCompress(QByteArrayView data);       // "deflate" as the standard means it
QByteArray rawDeflateCompress(QByteArrayView data); // "deflate" as some servers send it

// Deterministic bytes that do not compress to nothing, so compressed tests still move data.
QByteArray patternBytes(qsizetype size);

// A gzip stream of `inflatedBytes` zero bytes, made lazily: each call gives the next piece of
// the stream and an empty array at its end. A few MiB of it inflate to GiBs. `compressedTotal`,
// when given, receives the size of the whole compressed stream.
std::function<QByteArray()> gzipZeroBomb(std::uint64_t inflatedBytes,
                                         std::uint64_t* compressedTotal = nullptr);

} // namespace zavrin::test
