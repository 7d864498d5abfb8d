#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zavrin::engine {

class Value;
struct MapEntry;

using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;

// A map keeps its entries in the order they were added or decoded, so a value crosses the
// channel and comes back unchanged. Keys are values (normally strings). Decoding keeps duplicate
// keys as they arrived; every lookup takes the LAST entry with the key, which is what a map built
// by inserting the entries in turn would hold.
class Map {
public:
    Map();
    Map(std::initializer_list<MapEntry> entries);
    Map(const Map& other);
    Map(Map&& other) noexcept;
    Map& operator=(const Map& other);
    Map& operator=(Map&& other) noexcept;
    ~Map();

    // The value under the string key, or nullptr when no entry has that key.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    const Value* findKey(const Value& key) const;

    // Replaces the value of the key's last entry in place, or appends a new entry.
    void set(Value key, Value value);
    // Appends without looking for the key (used by the decoder, which keeps what it reads).
    void append(Value key, Value value);
    void reserve(std::size_t count);

    const std::vector<MapEntry>& entries() const noexcept { return _entries; }
    std::size_t size() const noexcept;
    bool empty() const noexcept;

    friend bool operator==(const Map& a, const Map& b);

private:
    std::vector<MapEntry> _entries;
};

class Value {
public:
    // The order matches the storage's alternatives.
    enum class Kind : std::uint8_t { Null, Bool, Int32, Int64, Double, String, Bytes, List, Map };

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool v) : _data(v) {}
    Value(std::int32_t v) : _data(v) {}
    Value(std::int64_t v) : _data(v) {}
    Value(double v) : _data(v) {}
    Value(std::string v) : _data(std::move(v)) {}
    Value(std::string_view v) : _data(std::string(v)) {}
    Value(const char* v) : _data(std::string(v)) {}
    Value(engine::Bytes v) : _data(std::move(v)) {}
    Value(engine::List v) : _data(std::move(v)) {}
    Value(engine::Map v) : _data(std::move(v)) {}
    // Any other pointer would silently become a bool.
    template <typename T> Value(const T*) = delete;

    Kind kind() const noexcept { return static_cast<Kind>(_data.index()); }
    bool isNull() const noexcept { return kind() == Kind::Null; }

    std::optional<bool> asBool() const;
    std::optional<std::int32_t> asInt32() const;
    std::optional<std::int64_t> asInt64() const;
    std::optional<double> asDouble() const;
    const std::string* asString() const { return std::get_if<std::string>(&_data); }
    const engine::Bytes* asBytes() const { return std::get_if<engine::Bytes>(&_data); }
    const engine::List* asList() const { return std::get_if<engine::List>(&_data); }
    engine::List* asList() { return std::get_if<engine::List>(&_data); }
    const engine::Map* asMap() const { return std::get_if<engine::Map>(&_data); }
    engine::Map* asMap() { return std::get_if<engine::Map>(&_data); }

    // Kinds must match: int32 5 and int64 5 differ, as they do on the wire. Doubles compare as
    // numbers (NaN differs from itself).
    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                 engine::Bytes, engine::List, engine::Map>
        _data;
};

struct MapEntry {
    Value key;
    Value value;
    friend bool operator==(const MapEntry& a, const MapEntry& b) = default;
};

std::string_view kindName(Value::Kind kind);

// A short readable rendering for logs and test failures; not a wire or storage format.
std::string toDebugString(const Value& value);

} // namespace zavrin::engine
