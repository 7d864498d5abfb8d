#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/core/value.h"

// The binary value encoding shared by the app and the host.
//
// Every value starts with one type byte:
//   0 null          1 false          2 true
//   3 int32: 4 bytes, little-endian two's complement
//   4 int64: 8 bytes, little-endian two's complement
//   5 double: 8 bytes, IEEE-754 binary64, little-endian, NOT aligned (the payload follows the
//     type byte directly, so a value encodes the same wherever it sits in a message)
//   6 string: size, then that many bytes of UTF-8 (strictly checked on decode)
//   7 byte array: size, then that many bytes
//   8 list: count, then that many values
//   9 map: count, then that many key and value pairs, in order
//
// A size or count is one byte when below 254; 254 means the next 2 bytes hold it and 255 the next
// 4 (both little-endian). The encoder always writes the shortest form; the decoder takes any.
// int32 and int64 stay distinct in both directions: the encoder never narrows or widens.
namespace zavrin::engine {

// Containers nested deeper than this are refused, which also bounds the decoder's recursion.
inline constexpr int kMaxNesting = 64;

enum class DecodeErrorKind {
    Truncated,     // the input ends inside a type byte, a fixed-size payload or a size
    UnknownType,   // a type byte outside the table above
    SizePastEnd,   // a declared size or count that the remaining bytes cannot hold
    TooDeep,       // containers nested deeper than kMaxNesting
    TrailingBytes, // bytes left over after the complete message
    InvalidUtf8,   // a string that is not well-formed UTF-8
    BadEnvelope,   // a method call or reply whose parts have the wrong kind or tag
};

struct DecodeError {
    DecodeErrorKind kind;
    std::size_t offset; // where in the input the fault was found

    std::string describe() const;
    friend bool operator==(const DecodeError& a, const DecodeError& b) = default;
};

std::string_view decodeErrorKindName(DecodeErrorKind kind);

// Either the decoded thing or why the input was refused.
template <typename T> class DecodeResult {
public:
    DecodeResult(T value) : _state(std::in_place_index<0>, std::move(value)) {}
    DecodeResult(DecodeError error) : _state(std::in_place_index<1>, error) {}

    bool ok() const noexcept { return _state.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Calling these on a result of the other kind throws std::bad_variant_access.
    const T& value() const& { return std::get<0>(_state); }
    T& value() & { return std::get<0>(_state); }
    T&& value() && { return std::get<0>(std::move(_state)); }
    const DecodeError& error() const { return std::get<1>(_state); }

private:
    std::variant<T, DecodeError> _state;
};

// Appends the encoding of `value`. Throws std::length_error for a string, byte array or
// container longer than a 32-bit size can state.
void appendValue(Bytes& out, const Value& value);
Bytes encodeValue(const Value& value);

// Decodes exactly one value spanning all of `data`.
DecodeResult<Value> decodeValue(std::span<const std::uint8_t> data);

// Reads consecutive values and raw bytes from one buffer; never reads past its end.
class ValueReader {
public:
    explicit ValueReader(std::span<const std::uint8_t> data) : _data(data) {}

    std::optional<DecodeError> readValue(Value& out);
    std::optional<DecodeError> readByte(std::uint8_t& out);
    // TrailingBytes unless every byte has been read.
    std::optional<DecodeError> expectEnd() const;

    std::size_t offset() const noexcept { return _pos; }
    std::size_t remaining() const noexcept { return _data.size() - _pos; }

private:
    std::optional<DecodeError> readValueAt(Value& out, int depth);
    std::optional<DecodeError> readSize(std::size_t& out);
    std::optional<DecodeError> readFixed(std::size_t count, const std::uint8_t*& out);

    std::span<const std::uint8_t> _data;
    std::size_t _pos = 0;
};

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

} // namespace zavrin::engine
