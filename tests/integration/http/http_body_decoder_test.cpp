#include <optional>

#include <gtest/gtest.h>

#include "app/core/http_body_decoder.h"
#include "tests/support/canned_http.h"

namespace zavrin {
namespace {

using test::patternBytes;
using Coding = HttpBodyDecoder::Coding;
using Status = HttpBodyDecoder::Status;

TEST(HttpBodyDecoder, NamesTheCodingsItCanUndo) {
    const struct {
        const char* header;
        std::optional<Coding> coding;
    } cases[] = {
        {"", Coding::Identity},           {"identity", Coding::Identity},
        {"gzip", Coding::Gzip},           {"x-gzip", Coding::Gzip},
        {" GZip ", Coding::Gzip},         {"deflate", Coding::Deflate},
        {"identity, gzip", Coding::Gzip}, {"br", std::nullopt},
        {"gzip, br", std::nullopt},       {"gzip, gzip", std::nullopt},
        {"compress", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpBodyDecoder::codingFor(c.header), c.coding) << '"' << c.header << '"';
    }
}

// Fed one byte at a time, every coding still gives back the original: the stream state (and the
// first deflate byte held back until its wrapper can be told) survives any split.
TEST(HttpBodyDecoder, InflatesAcrossAnySplitOfTheInput) {
    const QByteArray data = patternBytes(100000);
    const struct {
        const char* name;
        Coding coding;
        QByteArray encoded;
    } cases[] = {
        {"gzip", Coding::Gzip, test::gzipCompress(data)},
        {"zlib deflate", Coding::Deflate, test::zlibCompress(data)},
        {"raw deflate", Coding::Deflate, test::rawDeflateCompress(data)},
        {"identity", Coding::Identity, data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpBodyDecoder decoder(c.coding, data.size());
        for (qsizetype i = 0; i < c.encoded.size(); ++i) {
            ASSERT_EQ(decoder.append(c.encoded.mid(i, 1)), Status::Ok) << "at byte " << i;
        }
        EXPECT_EQ(decoder.finish(), Status::Ok);
        EXPECT_EQ(decoder.body(), data);
    }
}

TEST(HttpBodyDecoder, TakesConcatenatedGzipMembers) {
    HttpBodyDecoder decoder(Coding::Gzip, 100);
    EXPECT_EQ(decoder.append(test::gzipCompress("first ") + test::gzipCompress("second")),
              Status::Ok);
    EXPECT_EQ(decoder.finish(), Status::Ok);
    EXPECT_EQ(decoder.body(), "first second");
}

TEST(HttpBodyDecoder, RefusesDamagedStreams) {
    const QByteArray gzip = test::gzipCompress(patternBytes(5000));
    QByteArray flipped = gzip;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    QByteArray badCrc = gzip;
    badCrc[badCrc.size() - 6] = static_cast<char>(badCrc[badCrc.size() - 6] ^ 1);
    const struct {
        const char* name;
        Coding coding;
        QByteArray input;
    } cases[] = {
        {"cut short", Coding::Gzip, gzip.left(gzip.size() - 3)},
        {"only a header", Coding::Gzip, gzip.left(10)},
        {"flipped bits", Coding::Gzip, flipped},
        {"wrong check sum", Coding::Gzip, badCrc},
        {"not compressed at all", Coding::Gzip, "plain text, not gzip"},
        {"junk after a gzip member", Coding::Gzip, gzip + "junk"},
        {"junk after a deflate stream", Coding::Deflate, test::zlibCompress("abc") + "x"},
        {"a single deflate byte", Coding::Deflate, QByteArray("\x78", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpBodyDecoder decoder(c.coding, 1 << 20);
        Status status = decoder.append(c.input);
        if (status == Status::Ok) {
            status = decoder.finish();
        }
        EXPECT_EQ(status, Status::Corrupt);
    }
}

TEST(HttpBodyDecoder, EmptyCompressedBodyIsAnEmptyBody) {
    HttpBodyDecoder decoder(Coding::Gzip, 10);
    EXPECT_EQ(decoder.finish(), Status::Ok);
    EXPECT_TRUE(decoder.body().isEmpty());
}

// The limit counts inflated bytes and a bomb stops after little of its input: memory stays at
// the limit plus one scratch buffer, however large the bomb claims to be.
TEST(HttpBodyDecoder, StopsABombAtTheLimit) {
    constexpr qint64 kLimit = 1 << 20;
    std::uint64_t compressedTotal = 0;
    auto bomb = test::gzipZeroBomb(std::uint64_t{8} << 30, &compressedTotal);
    HttpBodyDecoder decoder(Coding::Gzip, kLimit);
    qint64 consumed = 0;
    Status status = Status::Ok;
    while (status == Status::Ok) {
        const QByteArray piece = bomb();
        ASSERT_FALSE(piece.isEmpty()) << "the whole bomb went through";
        consumed += piece.size();
        status = decoder.append(piece);
    }
    EXPECT_EQ(status, Status::TooLarge);
    EXPECT_LE(decoder.body().size(), kLimit);
    EXPECT_LT(consumed, 64 * 1024) << "of " << compressedTotal << " compressed bytes";
    EXPECT_EQ(decoder.append("more"), Status::TooLarge) << "a spent decoder stays spent";
}

} // namespace
} // namespace zavrin
