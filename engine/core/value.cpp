#include "engine/core/value.h"

#include <cstdio>

namespace zavrin::engine {

Map::Map() = default;
Map::Map(std::initializer_list<MapEntry> entries) : _entries(entries) {}
Map::Map(const Map& other) = default;
Map::Map(Map&& other) noexcept = default;
Map& Map::operator=(const Map& other) = default;
Map& Map::operator=(Map&& other) noexcept = default;
Map::~Map() = default;

const Value* Map::find(std::string_view key) const {
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
        const std::string* text = it->key.asString();
        if (text && *text == key) {
            return &it->value;
        }
    }
    return nullptr;
}

Value* Map::find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Map*>(this)->find(key));
}

const Value* Map::findKey(const Value& key) const {
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
        if (it->key == key) {
            return &it->value;
        }
    }
    return nullptr;
}

void Map::set(Value key, Value value) {
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
        if (it->key == key) {
            it->value = std::move(value);
            return;
        }
    }
    _entries.push_back(MapEntry{std::move(key), std::move(value)});
}

void Map::append(Value key, Value value) {
    _entries.push_back(MapEntry{std::move(key), std::move(value)});
}

void Map::reserve(std::size_t count) {
    _entries.reserve(count);
}

std::size_t Map::size() const noexcept {
    return _entries.size();
}

bool Map::empty() const noexcept {
    return _entries.empty();
}

bool operator==(const Map& a, const Map& b) {
    return a._entries == b._entries;
}

bool operator==(const Value& a, const Value& b) {
    return a._data == b._data;
}

std::optional<bool> Value::asBool() const {
    if (const bool* v = std::get_if<bool>(&_data)) {
        return *v;
    }
    return std::nullopt;
}

std::optional<std::int32_t> Value::asInt32() const {
    if (const std::int32_t* v = std::get_if<std::int32_t>(&_data)) {
        return *v;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Value::asInt64() const {
    if (const std::int64_t* v = std::get_if<std::int64_t>(&_data)) {
        return *v;
    }
    return std::nullopt;
}

std::optional<double> Value::asDouble() const {
    if (const double* v = std::get_if<double>(&_data)) {
        return *v;
    }
    return std::nullopt;
}

std::string_view kindName(Value::Kind kind) {
    switch (kind) {
    case Value::Kind::Null:
        return "null";
    case Value::Kind::Bool:
        return "bool";
    case Value::Kind::Int32:
        return "int32";
    case Value::Kind::Int64:
        return "int64";
    case Value::Kind::Double:
        return "double";
    case Value::Kind::String:
        return "string";
    case Value::Kind::Bytes:
        return "bytes";
    case Value::Kind::List:
        return "list";
    case Value::Kind::Map:
        return "map";
    }
    return "?";
}

namespace {

void appendQuoted(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void render(std::string& out, const Value& value) {
    switch (value.kind()) {
    case Value::Kind::Null:
        out += "null";
        return;
    case Value::Kind::Bool:
        out += *value.asBool() ? "true" : "false";
        return;
    case Value::Kind::Int32:
        out += std::to_string(*value.asInt32());
        return;
    case Value::Kind::Int64:
        out += std::to_string(*value.asInt64());
        out += "L";
        return;
    case Value::Kind::Double: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", *value.asDouble());
        out += buf;
        out += "d";
        return;
    }
    case Value::Kind::String:
        appendQuoted(out, *value.asString());
        return;
    case Value::Kind::Bytes: {
        out += "bytes[";
        const Bytes& bytes = *value.asBytes();
        for (std::size_t i = 0; i < bytes.size() && i < 32; ++i) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
            out += buf;
        }
        if (bytes.size() > 32) {
            out += "...(" + std::to_string(bytes.size()) + ")";
        }
        out += "]";
        return;
    }
    case Value::Kind::List: {
        out += "[";
        bool first = true;
        for (const Value& item : *value.asList()) {
            out += first ? "" : ", ";
            first = false;
            render(out, item);
        }
        out += "]";
        return;
    }
    case Value::Kind::Map: {
        out += "{";
        bool first = true;
        for (const MapEntry& entry : value.asMap()->entries()) {
            out += first ? "" : ", ";
            first = false;
            render(out, entry.key);
            out += ": ";
            render(out, entry.value);
        }
        out += "}";
        return;
    }
    }
}

} // namespace

std::string toDebugString(const Value& value) {
    std::string out;
    render(out, value);
    return out;
}

} // namespace zavrin::engine
