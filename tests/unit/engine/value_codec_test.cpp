#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/value.h"
#include "engine/core/value_codec.h"
#include "tests/unit/engine/test_values.h"

namespace zavrin::engine {
namespace {

using test::bytes;
using test::concat;
using test::nestedLists;

std::string repeated(std::size_t size) {
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    return text;
}

Bytes counting(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 7);
    }
    return out;
}

List int32s(int count) {
    List list;
    for (int i = 0; i < count; ++i) {
        list.emplace_back(std::int32_t{i});
    }
    return list;
}

Map numberedEntries(int count) {
    Map map;
    for (int i = 0; i < count; ++i) {
        map.append(Value("k" + std::to_string(i)), Value(std::int32_t{i}));
    }
    return map;
}

struct RoundTrip {
    const char* name;
    Value value;
};

class ValueRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ValueRoundTrip, DecodesToTheSameValueAndKind) {
    const Value& value = GetParam().value;
    const Bytes encoded = encodeValue(value);
    const DecodeResult<Value> decoded = decodeValue(encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error().describe();
    EXPECT_EQ(decoded.value(), value);
    EXPECT_EQ(decoded.value().kind(), value.kind());
    EXPECT_EQ(encodeValue(decoded.value()), encoded);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, ValueRoundTrip,
    ::testing::Values(
        RoundTrip{"null", Value()}, RoundTrip{"true", Value(true)},
        RoundTrip{"false", Value(false)}, RoundTrip{"int32_zero", Value(std::int32_t{0})},
        RoundTrip{"int32_negative", Value(std::int32_t{-1})},
        RoundTrip{"int32_min", Value(std::numeric_limits<std::int32_t>::min())},
        RoundTrip{"int32_max", Value(std::numeric_limits<std::int32_t>::max())},
        RoundTrip{"int64_small", Value(std::int64_t{5})},
        RoundTrip{"int64_min", Value(std::numeric_limits<std::int64_t>::min())},
        RoundTrip{"int64_max", Value(std::numeric_limits<std::int64_t>::max())},
        RoundTrip{"double", Value(1.5)}, RoundTrip{"double_negative", Value(-2.25e-300)},
        RoundTrip{"double_infinity", Value(std::numeric_limits<double>::infinity())},
        RoundTrip{"double_denormal", Value(std::numeric_limits<double>::denorm_min())},
        RoundTrip{"empty_string", Value("")}, RoundTrip{"ascii", Value("hello")},
        RoundTrip{"chinese", Value("检测到其他系统代理，请先关闭其他代理软件的系统代理功能")},
        RoundTrip{"emoji_and_accents", Value("é ü 😀 𝄞")},
        RoundTrip{"embedded_nul", Value(std::string("a\0b", 3))},
        RoundTrip{"string_253", Value(repeated(253))},
        RoundTrip{"string_254", Value(repeated(254))},
        RoundTrip{"string_65535", Value(repeated(65535))},
        RoundTrip{"string_65536", Value(repeated(65536))}, RoundTrip{"empty_bytes", Value(Bytes{})},
        RoundTrip{"all_byte_values", Value(counting(256))},
        RoundTrip{"bytes_70000", Value(counting(70000))}, RoundTrip{"empty_list", Value(List{})},
        RoundTrip{"mixed_list",
                  Value(List{Value(), Value(true), Value(std::int32_t{7}), Value(std::int64_t{7}),
                             Value(0.5), Value("s"), Value(bytes({1, 2}))})},
        RoundTrip{"list_300", Value(int32s(300))}, RoundTrip{"empty_map", Value(Map{})},
        RoundTrip{"map_keeps_order", Value(Map{{"port", std::int32_t{1080}},
                                               {"corePid", std::int32_t{4242}},
                                               {"a", Value()}})},
        RoundTrip{"map_non_string_keys",
                  Value(Map{{std::int32_t{1}, "one"}, {Value(), "null"}, {true, List{}}})},
        RoundTrip{"map_254_entries", Value(numberedEntries(254))},
        RoundTrip{"nested",
                  Value(Map{{"list", List{Map{{"deep", List{bytes({0xff}), "中"}}}, List{}}},
                            {"empty", Map{}}})},
        RoundTrip{"nesting_limit", nestedLists(kMaxNesting)}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

TEST(ValueCodec, IntegerWidthSurvivesTheRoundTrip) {
    const Value narrow(std::int32_t{5});
    const Value wide(std::int64_t{5});
    EXPECT_NE(narrow, wide);
    EXPECT_NE(encodeValue(narrow), encodeValue(wide));
    EXPECT_EQ(decodeValue(encodeValue(narrow)).value().kind(), Value::Kind::Int32);
    EXPECT_EQ(decodeValue(encodeValue(wide)).value().kind(), Value::Kind::Int64);
    EXPECT_FALSE(decodeValue(encodeValue(wide)).value().asInt32().has_value());
}

TEST(ValueCodec, DoublesKeepTheirExactBits) {
    for (double d : {-0.0, std::numeric_limits<double>::quiet_NaN(), 0.1,
                     std::numeric_limits<double>::lowest()}) {
        const DecodeResult<Value> decoded = decodeValue(encodeValue(Value(d)));
        ASSERT_TRUE(decoded.ok());
        ASSERT_TRUE(decoded.value().asDouble().has_value());
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*decoded.value().asDouble()),
                  std::bit_cast<std::uint64_t>(d));
    }
}

// Pins the wire layout so both sides of the channel stay in step.
struct Layout {
    const char* name;
    Value value;
    Bytes prefix; // the encoding starts with these bytes
    std::size_t size;
};

class ValueLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(ValueLayout, EncodesAsDocumented) {
    const Bytes encoded = encodeValue(GetParam().value);
    ASSERT_GE(encoded.size(), GetParam().prefix.size());
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + GetParam().prefix.size()),
              GetParam().prefix);
    EXPECT_EQ(encoded.size(), GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, ValueLayout,
    ::testing::Values(
        Layout{"null", Value(), bytes({0}), 1}, Layout{"false", Value(false), bytes({1}), 1},
        Layout{"true", Value(true), bytes({2}), 1},
        Layout{"int32", Value(std::int32_t{-2}), bytes({3, 0xfe, 0xff, 0xff, 0xff}), 5},
        Layout{"int64", Value(std::int64_t{0x0102030405060708}), bytes({4, 8, 7, 6, 5, 4, 3, 2, 1}),
               9},
        Layout{"double_unaligned", Value(1.0), bytes({5, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}), 9},
        Layout{"string_utf8", Value("é"), bytes({6, 2, 0xc3, 0xa9}), 4},
        Layout{"size_253_one_byte", Value(repeated(253)), bytes({6, 253}), 255},
        Layout{"size_254_two_bytes", Value(repeated(254)), bytes({6, 254, 254, 0}), 258},
        Layout{"size_65535_two_bytes", Value(counting(65535)), bytes({7, 254, 0xff, 0xff}), 65539},
        Layout{"size_65536_four_bytes", Value(counting(65536)), bytes({7, 255, 0, 0, 1, 0}), 65542},
        Layout{"list", Value(List{Value(), Value(true)}), bytes({8, 2, 0, 2}), 4},
        Layout{"map", Value(Map{{"a", Value()}}), bytes({9, 1, 6, 1, 'a', 0}), 6}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

TEST(ValueCodec, AcceptsLongerSizeFormsThanNeeded) {
    const DecodeResult<Value> decoded = decodeValue(bytes({6, 254, 2, 0, 'o', 'k'}));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value(), Value("ok"));
    const DecodeResult<Value> wide = decodeValue(bytes({8, 255, 1, 0, 0, 0, 0}));
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(wide.value(), Value(List{Value()}));
}

struct Hostile {
    const char* name;
    Bytes input;
    DecodeErrorKind kind;
    std::size_t offset;
};

class HostileValue : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileValue, IsRefusedWithTheRightReason) {
    const DecodeResult<Value> decoded = decodeValue(GetParam().input);
    ASSERT_FALSE(decoded.ok()) << toDebugString(decoded.value());
    EXPECT_EQ(decoded.error(), (DecodeError{GetParam().kind, GetParam().offset}))
        << decoded.error().describe();
}

Bytes nestedEncoding(int depth, std::uint8_t container) {
    Bytes out;
    for (int i = 0; i < depth; ++i) {
        out.push_back(container);
        out.push_back(1);
        if (container == 9) {
            out.push_back(0); // key null
        }
    }
    out.push_back(0);
    return out;
}

Bytes stringOf(Bytes payload) {
    Bytes out = bytes({6, static_cast<int>(payload.size())});
    return concat(out, payload);
}

using K = DecodeErrorKind;

INSTANTIATE_TEST_SUITE_P(
    Refused, HostileValue,
    ::testing::Values(
        Hostile{"empty_input", {}, K::Truncated, 0},
        Hostile{"unknown_type", bytes({10}), K::UnknownType, 0},
        Hostile{"unknown_type_ff", bytes({0xff}), K::UnknownType, 0},
        Hostile{"unknown_type_inside_list", bytes({8, 2, 0, 0x42}), K::UnknownType, 3},
        Hostile{"int32_truncated", bytes({3, 1, 2, 3}), K::Truncated, 1},
        Hostile{"int64_truncated", bytes({4, 1, 2, 3, 4, 5, 6, 7}), K::Truncated, 1},
        Hostile{"double_truncated", bytes({5, 0, 0}), K::Truncated, 1},
        Hostile{"size_missing", bytes({6}), K::Truncated, 1},
        Hostile{"two_byte_size_truncated", bytes({6, 254, 1}), K::Truncated, 2},
        Hostile{"four_byte_size_truncated", bytes({7, 255, 1, 2, 3}), K::Truncated, 2},
        Hostile{"string_past_end", bytes({6, 5, 'a', 'b'}), K::SizePastEnd, 0},
        Hostile{"bytes_past_end", bytes({7, 254, 0, 1, 0}), K::SizePastEnd, 0},
        Hostile{"string_claims_4_gib", bytes({6, 255, 0xff, 0xff, 0xff, 0xff, 'x'}), K::SizePastEnd,
                0},
        Hostile{"list_claims_4_gib", bytes({8, 255, 0xff, 0xff, 0xff, 0xff, 0}), K::SizePastEnd, 0},
        Hostile{"list_count_past_end", bytes({8, 3, 0, 0}), K::SizePastEnd, 0},
        Hostile{"map_count_past_end", bytes({9, 2, 0, 0, 0}), K::SizePastEnd, 0},
        Hostile{"map_missing_value", bytes({9, 1, 6, 1, 'k'}), K::Truncated, 5},
        Hostile{"list_element_truncated", bytes({8, 1, 3, 1}), K::Truncated, 3},
        Hostile{"lists_nested_65", nestedEncoding(kMaxNesting + 1, 8), K::TooDeep, 2 * kMaxNesting},
        Hostile{"maps_nested_65", nestedEncoding(kMaxNesting + 1, 9), K::TooDeep, 3 * kMaxNesting},
        Hostile{"trailing_byte", bytes({0, 0}), K::TrailingBytes, 1},
        Hostile{"trailing_after_list", bytes({8, 1, 2, 2}), K::TrailingBytes, 3},
        Hostile{"utf8_overlong_two_byte", stringOf(bytes({0xc0, 0x80})), K::InvalidUtf8, 0},
        Hostile{"utf8_overlong_c1", stringOf(bytes({0xc1, 0xbf})), K::InvalidUtf8, 0},
        Hostile{"utf8_overlong_three_byte", stringOf(bytes({0xe0, 0x9f, 0xbf})), K::InvalidUtf8, 0},
        Hostile{"utf8_overlong_four_byte", stringOf(bytes({0xf0, 0x8f, 0xbf, 0xbf})),
                K::InvalidUtf8, 0},
        Hostile{"utf8_high_surrogate", stringOf(bytes({0xed, 0xa0, 0x80})), K::InvalidUtf8, 0},
        Hostile{"utf8_low_surrogate", stringOf(bytes({0xed, 0xbf, 0xbf})), K::InvalidUtf8, 0},
        Hostile{"utf8_above_10ffff", stringOf(bytes({0xf4, 0x90, 0x80, 0x80})), K::InvalidUtf8, 0},
        Hostile{"utf8_f5_lead", stringOf(bytes({0xf5, 0x80, 0x80, 0x80})), K::InvalidUtf8, 0},
        Hostile{"utf8_lone_continuation", stringOf(bytes({'a', 0x80})), K::InvalidUtf8, 0},
        Hostile{"utf8_cut_sequence", stringOf(bytes({0xe4, 0xb8})), K::InvalidUtf8, 0},
        Hostile{"utf8_bad_continuation", stringOf(bytes({0xe4, 0x41, 0xad})), K::InvalidUtf8, 0},
        Hostile{"utf8_ff", stringOf(bytes({0xff})), K::InvalidUtf8, 0},
        Hostile{"utf8_in_map_key",
                concat(bytes({9, 1}), concat(stringOf(bytes({0xc0, 0xaf})), bytes({0}))),
                K::InvalidUtf8, 2}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

TEST(Utf8, AcceptsEveryBoundaryOfTheValidRanges) {
    const std::vector<Bytes> valid = {
        bytes({0x00}),
        bytes({0x7f}),
        bytes({0xc2, 0x80}),
        bytes({0xdf, 0xbf}),
        bytes({0xe0, 0xa0, 0x80}),
        bytes({0xed, 0x9f, 0xbf}),
        bytes({0xee, 0x80, 0x80}),
        bytes({0xef, 0xbf, 0xbf}),
        bytes({0xf0, 0x90, 0x80, 0x80}),
        bytes({0xf4, 0x8f, 0xbf, 0xbf}),
    };
    for (const Bytes& sequence : valid) {
        const std::string text(sequence.begin(), sequence.end());
        EXPECT_TRUE(isValidUtf8(text)) << toDebugString(Value(sequence));
        EXPECT_TRUE(decodeValue(stringOf(sequence)).ok());
    }
}

TEST(ValueMap, LookupTakesTheLastEntryWithTheKey) {
    // Decoding keeps duplicate keys; a lookup must agree with a map built by inserting in turn.
    const DecodeResult<Value> decoded = decodeValue(
        bytes({9, 3, 6, 1, 'p', 3, 1, 0, 0, 0, 3, 1, 0, 0, 0, 0, 6, 1, 'p', 3, 2, 0, 0, 0}));
    ASSERT_TRUE(decoded.ok());
    const Map& map = *decoded.value().asMap();
    EXPECT_EQ(map.size(), 3u);
    ASSERT_NE(map.find("p"), nullptr);
    EXPECT_EQ(*map.find("p"), Value(std::int32_t{2}));
    EXPECT_EQ(map.find("missing"), nullptr);
    // A non-string key is never found by a string lookup.
    ASSERT_NE(map.findKey(Value(std::int32_t{1})), nullptr);
    EXPECT_EQ(*map.findKey(Value(std::int32_t{1})), Value());
}

TEST(ValueMap, SetReplacesInPlaceAndAppendsNewKeys) {
    Map map{{"a", std::int32_t{1}}, {"b", std::int32_t{2}}};
    map.set("a", "changed");
    map.set("c", true);
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.entries()[0].key, Value("a"));
    EXPECT_EQ(map.entries()[0].value, Value("changed"));
    EXPECT_EQ(map.entries()[2].key, Value("c"));
}

} // namespace
} // namespace zavrin::engine
