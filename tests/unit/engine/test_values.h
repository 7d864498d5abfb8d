#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>

#include "engine/core/method_codec.h"
#include "engine/core/value.h"
#include "engine/core/value_codec.h"

namespace zavrin::engine {

// Readable failure output for GoogleTest.
inline void PrintTo(const Value& value, std::ostream* os) {
    *os << toDebugString(value);
}
inline void PrintTo(const MethodReply& reply, std::ostream* os) {
    *os << toDebugString(reply);
}
inline void PrintTo(const DecodeError& error, std::ostream* os) {
    *os << error.describe();
}

} // namespace zavrin::engine

namespace zavrin::engine::test {

inline Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `depth` lists, each holding the next; the innermost is empty.
inline Value nestedLists(int depth) {
    Value value = List{};
    for (int i = 1; i < depth; ++i) {
        value = List{std::move(value)};
    }
    return value;
}

} // namespace zavrin::engine::test
