#include "app/core/sha256.h"
#include "app/core/sha256_internal.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace zavrin::sha256_detail {
namespace {

std::string toHex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0f];
    }
    return hex;
}

std::string toHex(const Sha256Digest& digest) {
    return toHex(digest.data(), digest.size());
}

std::vector<std::uint8_t> fromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string openSslHex(const std::uint8_t* data, std::size_t size) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(data, size, digest);
    return toHex(digest, sizeof digest);
}

std::vector<std::uint8_t> randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

struct NistVector {
    std::size_t bits = 0;
    std::vector<std::uint8_t> message;
    std::string digest;
};

// NIST SHAVS response file: "Len = <bits>", "Msg = <hex>", "MD = <hex>" triples. The empty
// message is written "Msg = 00", so Len decides how many bytes count.
std::vector<NistVector> loadNistVectors(const std::string& fileName) {
    std::ifstream in(std::string(ZAVRIN_SHA256_VECTORS_DIR) + "/" + fileName);
    std::vector<NistVector> vectors;
    NistVector current;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key, equals, value;
        if (!(fields >> key >> equals >> value) || equals != "=") {
            continue;
        }
        if (key == "Len") {
            current = NistVector{};
            current.bits = std::stoul(value);
        } else if (key == "Msg") {
            current.message = fromHex(value);
            current.message.resize(current.bits / 8);
        } else if (key == "MD") {
            current.digest = value;
            vectors.push_back(current);
        }
    }
    return vectors;
}

struct KernelCase {
    const char* name;
    Sha256BlockFn kernel;
    bool needsShaNi;
};

void PrintTo(const KernelCase& c, std::ostream* os) {
    *os << c.name;
}

class Sha256KernelTest : public testing::TestWithParam<KernelCase> {
protected:
    void SetUp() override {
        if (GetParam().needsShaNi && !sha256ShaNiAvailable()) {
            GTEST_SKIP() << "this processor lacks the SHA extensions (CPUID leaf 7 EBX bit 29) "
                            "or SSE4.1/SSSE3, so the SHA-NI kernel cannot run here";
        }
    }

    std::string hashHex(const void* data, std::size_t size) const {
        return toHex(sha256With(GetParam().kernel, data, size));
    }
};

TEST_P(Sha256KernelTest, MatchesNistVectors) {
    for (const char* file : {"SHA256ShortMsg.rsp", "SHA256LongMsg.rsp"}) {
        const std::vector<NistVector> vectors = loadNistVectors(file);
        ASSERT_FALSE(vectors.empty()) << "fixture " << file << " not found or empty";
        for (const NistVector& vector : vectors) {
            SCOPED_TRACE(std::string(file) + " Len = " + std::to_string(vector.bits));
            EXPECT_EQ(hashHex(vector.message.data(), vector.message.size()), vector.digest);
        }
    }
}

TEST_P(Sha256KernelTest, MillionLetterA) {
    const std::string message(1'000'000, 'a');
    EXPECT_EQ(hashHex(message.data(), message.size()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every tail length and padding split (one or two final blocks, 55/56/63/64 bytes and their
// multiples), from aligned and unaligned addresses.
TEST_P(Sha256KernelTest, EveryLengthUpTo1000MatchesOpenSsl) {
    const std::vector<std::uint8_t> buffer = randomBytes(1000 + 16, 1);
    for (std::size_t offset : {0, 1, 3, 13}) {
        for (std::size_t length = 0; length <= 1000; ++length) {
            const std::uint8_t* start = buffer.data() + offset;
            ASSERT_EQ(hashHex(start, length), openSslHex(start, length))
                << "length " << length << " at offset " << offset;
        }
    }
}

TEST_P(Sha256KernelTest, LargeUnalignedBufferMatchesOpenSsl) {
    const std::vector<std::uint8_t> buffer = randomBytes((1 << 20) + 64, 2);
    const std::size_t offset = 5;
    const std::size_t length = (1 << 20) + 37;
    EXPECT_EQ(hashHex(buffer.data() + offset, length), openSslHex(buffer.data() + offset, length));
}

INSTANTIATE_TEST_SUITE_P(Kernels, Sha256KernelTest,
                         testing::Values(KernelCase{"Portable", &sha256BlocksPortable, false},
                                         KernelCase{"ShaNi", &sha256BlocksShaNi, true}),
                         [](const testing::TestParamInfo<KernelCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Sha256, DispatchesToShaNiWhenTheProcessorHasIt) {
    const Sha256BlockFn expected =
        sha256ShaNiAvailable() ? &sha256BlocksShaNi : &sha256BlocksPortable;
    EXPECT_EQ(sha256ActiveKernel(), expected);
}

struct HexCase {
    std::string message;
    const char* digest;
};

// The FIPS 180-2 examples, plus bytes a C string would cut short.
TEST(Sha256, HexIsSixtyFourLowercaseDigitsOfTheWholeBuffer) {
    const HexCase cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "m"
         "nopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string("a\0b", 3),
         "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    const std::regex lowercaseHex("^[0-9a-f]{64}$");
    for (const HexCase& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string hex = sha256Hex(c.message);
        EXPECT_EQ(hex, c.digest);
        EXPECT_TRUE(std::regex_match(hex, lowercaseHex));
        EXPECT_EQ(sha256Hex(c.message.data(), c.message.size()), hex);
        EXPECT_EQ(toHex(sha256(c.message.data(), c.message.size())), hex);
    }
}

TEST(Sha256, EmptyInputMayBeANullPointer) {
    EXPECT_EQ(sha256Hex(nullptr, 0),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

} // namespace
} // namespace zavrin::sha256_detail
