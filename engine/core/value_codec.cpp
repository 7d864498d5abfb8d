#include "engine/core/value_codec.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace zavrin::engine {

namespace {

enum TypeByte : std::uint8_t {
    kNull = 0,
    kFalse = 1,
    kTrue = 2,
    kInt32 = 3,
    kInt64 = 4,
    kDouble = 5,
    kString = 6,
    kBytes = 7,
    kList = 8,
    kMap = 9,
};

// A container of `count` items does not get more room up front than this: the count is only a
// claim until the items have been read, and nested claims must not multiply into huge buffers.
constexpr std::size_t kMaxReserve = 1024;

void appendLittleEndian(Bytes& out, std::uint64_t bits, int width) {
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
}

std::uint64_t readLittleEndian(const std::uint8_t* p, int width) {
    std::uint64_t bits = 0;
    for (int i = 0; i < width; ++i) {
        bits |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    return bits;
}

void appendSize(Bytes& out, std::size_t size) {
    if (size < 254) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(254);
        appendLittleEndian(out, size, 2);
    } else if (size <= 0xFFFFFFFFu) {
        out.push_back(255);
        appendLittleEndian(out, size, 4);
    } else {
        throw std::length_error("value too long for the channel encoding");
    }
}

void appendRaw(Bytes& out, const std::uint8_t* data, std::size_t size) {
    out.insert(out.end(), data, data + size);
}

} // namespace

void appendValue(Bytes& out, const Value& value) {
    switch (value.kind()) {
    case Value::Kind::Null:
        out.push_back(kNull);
        return;
    case Value::Kind::Bool:
        out.push_back(*value.asBool() ? kTrue : kFalse);
        return;
    case Value::Kind::Int32:
        out.push_back(kInt32);
        appendLittleEndian(out, static_cast<std::uint32_t>(*value.asInt32()), 4);
        return;
    case Value::Kind::Int64:
        out.push_back(kInt64);
        appendLittleEndian(out, static_cast<std::uint64_t>(*value.asInt64()), 8);
        return;
    case Value::Kind::Double:
        out.push_back(kDouble);
        appendLittleEndian(out, std::bit_cast<std::uint64_t>(*value.asDouble()), 8);
        return;
    case Value::Kind::String: {
        const std::string& text = *value.asString();
        out.push_back(kString);
        appendSize(out, text.size());
        appendRaw(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        return;
    }
    case Value::Kind::Bytes: {
        const Bytes& bytes = *value.asBytes();
        out.push_back(kBytes);
        appendSize(out, bytes.size());
        appendRaw(out, bytes.data(), bytes.size());
        return;
    }
    case Value::Kind::List: {
        const List& list = *value.asList();
        out.push_back(kList);
        appendSize(out, list.size());
        for (const Value& item : list) {
            appendValue(out, item);
        }
        return;
    }
    case Value::Kind::Map: {
        const Map& map = *value.asMap();
        out.push_back(kMap);
        appendSize(out, map.size());
        for (const MapEntry& entry : map.entries()) {
            appendValue(out, entry.key);
            appendValue(out, entry.value);
        }
        return;
    }
    }
}

Bytes encodeValue(const Value& value) {
    Bytes out;
    appendValue(out, value);
    return out;
}

DecodeResult<Value> decodeValue(std::span<const std::uint8_t> data) {
    ValueReader reader(data);
    Value value;
    if (auto error = reader.readValue(value)) {
        return *error;
    }
    if (auto error = reader.expectEnd()) {
        return *error;
    }
    return value;
}

std::optional<DecodeError> ValueReader::readValue(Value& out) {
    return readValueAt(out, 0);
}

std::optional<DecodeError> ValueReader::readByte(std::uint8_t& out) {
    if (remaining() < 1) {
        return DecodeError{DecodeErrorKind::Truncated, _pos};
    }
    out = _data[_pos++];
    return std::nullopt;
}

std::optional<DecodeError> ValueReader::expectEnd() const {
    if (_pos != _data.size()) {
        return DecodeError{DecodeErrorKind::TrailingBytes, _pos};
    }
    return std::nullopt;
}

std::optional<DecodeError> ValueReader::readFixed(std::size_t count, const std::uint8_t*& out) {
    if (remaining() < count) {
        return DecodeError{DecodeErrorKind::Truncated, _pos};
    }
    out = _data.data() + _pos;
    _pos += count;
    return std::nullopt;
}

std::optional<DecodeError> ValueReader::readSize(std::size_t& out) {
    std::uint8_t first = 0;
    if (auto error = readByte(first)) {
        return error;
    }
    if (first < 254) {
        out = first;
        return std::nullopt;
    }
    const int width = first == 254 ? 2 : 4;
    const std::uint8_t* p = nullptr;
    if (auto error = readFixed(width, p)) {
        return error;
    }
    out = static_cast<std::size_t>(readLittleEndian(p, width));
    return std::nullopt;
}

std::optional<DecodeError> ValueReader::readValueAt(Value& out, int depth) {
    const std::size_t start = _pos;
    std::uint8_t type = 0;
    if (auto error = readByte(type)) {
        return error;
    }
    const std::uint8_t* p = nullptr;
    switch (type) {
    case kNull:
        out = Value();
        return std::nullopt;
    case kFalse:
    case kTrue:
        out = Value(type == kTrue);
        return std::nullopt;
    case kInt32:
        if (auto error = readFixed(4, p)) {
            return error;
        }
        out = Value(static_cast<std::int32_t>(static_cast<std::uint32_t>(readLittleEndian(p, 4))));
        return std::nullopt;
    case kInt64:
        if (auto error = readFixed(8, p)) {
            return error;
        }
        out = Value(static_cast<std::int64_t>(readLittleEndian(p, 8)));
        return std::nullopt;
    case kDouble:
        if (auto error = readFixed(8, p)) {
            return error;
        }
        out = Value(std::bit_cast<double>(readLittleEndian(p, 8)));
        return std::nullopt;
    case kString:
    case kBytes: {
        std::size_t size = 0;
        if (auto error = readSize(size)) {
            return error;
        }
        if (size > remaining()) {
            return DecodeError{DecodeErrorKind::SizePastEnd, start};
        }
        const std::uint8_t* begin = _data.data() + _pos;
        if (type == kBytes) {
            out = Value(Bytes(begin, begin + size));
        } else {
            std::string_view text(reinterpret_cast<const char*>(begin), size);
            if (!isValidUtf8(text)) {
                return DecodeError{DecodeErrorKind::InvalidUtf8, start};
            }
            out = Value(std::string(text));
        }
        _pos += size;
        return std::nullopt;
    }
    case kList:
    case kMap: {
        if (depth >= kMaxNesting) {
            return DecodeError{DecodeErrorKind::TooDeep, start};
        }
        std::size_t count = 0;
        if (auto error = readSize(count)) {
            return error;
        }
        // Every item takes at least one byte, so a count the rest cannot hold is refused
        // before anything is allocated for it.
        const std::size_t perItem = type == kMap ? 2 : 1;
        if (count > remaining() / perItem) {
            return DecodeError{DecodeErrorKind::SizePastEnd, start};
        }
        if (type == kList) {
            List list;
            list.reserve(std::min(count, kMaxReserve));
            for (std::size_t i = 0; i < count; ++i) {
                list.emplace_back();
                if (auto error = readValueAt(list.back(), depth + 1)) {
                    return error;
                }
            }
            out = Value(std::move(list));
        } else {
            Map map;
            map.reserve(std::min(count, kMaxReserve));
            for (std::size_t i = 0; i < count; ++i) {
                Value key;
                Value value;
                if (auto error = readValueAt(key, depth + 1)) {
                    return error;
                }
                if (auto error = readValueAt(value, depth + 1)) {
                    return error;
                }
                map.append(std::move(key), std::move(value));
            }
            out = Value(std::move(map));
        }
        return std::nullopt;
    }
    default:
        return DecodeError{DecodeErrorKind::UnknownType, start};
    }
}

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Allowed range of the second byte narrows for E0, ED, F0 and F4: that is what rules
        // out overlong forms, surrogates and code points past U+10FFFF.
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;
            }
        } else {
            return false;
        }
        if (n - i < length) {
            return false;
        }
        if (p[i + 1] < low || p[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

std::string_view decodeErrorKindName(DecodeErrorKind kind) {
    switch (kind) {
    case DecodeErrorKind::Truncated:
        return "truncated";
    case DecodeErrorKind::UnknownType:
        return "unknown type";
    case DecodeErrorKind::SizePastEnd:
        return "size past end";
    case DecodeErrorKind::TooDeep:
        return "nested too deep";
    case DecodeErrorKind::TrailingBytes:
        return "trailing bytes";
    case DecodeErrorKind::InvalidUtf8:
        return "invalid UTF-8";
    case DecodeErrorKind::BadEnvelope:
        return "bad envelope";
    }
    return "?";
}

std::string DecodeError::describe() const {
    return std::string(decodeErrorKindName(kind)) + " at byte " + std::to_string(offset);
}

} // namespace zavrin::engine
