#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zavrin {

// A fixed-size recovery record kept as one file in the state folder. A reader sees the old
// record or the new one, never a torn one: writes go to a temporary file in the same folder,
// are flushed, renamed over the record, and the folder is flushed.
class RecordFile {
public:
    enum class Load { None, Loaded, Error };

    // `name` inside `folder`; `size` is the only size a record may have.
    RecordFile(std::optional<std::string> folder, std::string name, std::size_t size);

    // None when no record (or no folder) exists; Error for anything unreadable or of another
    // size.
    Load Read(std::vector<std::uint8_t>& out) const;
    bool Write(std::span<const std::uint8_t> bytes) const;
    // True also when there was nothing to remove.
    bool Remove() const;

    const std::optional<std::string>& folder() const { return _folder; }
    std::optional<std::string> path() const;

private:
    std::optional<std::string> _folder;
    std::string _name;
    std::size_t _size;
};

// An exclusive lock on a file beside a record, held from Acquire until destruction. Serialises
// every process that works on the record: a guard holds it for its whole life, and a recovery in
// the host takes it, so a host started again right after a crash never recovers under the feet
// of the crashed host's guard.
class RecordLock {
public:
    explicit RecordLock(std::optional<std::string> path);
    ~RecordLock();
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

    // Waits at most `waitMs` for the lock; true once held (at once when already held).
    bool Acquire(std::uint32_t waitMs);

private:
    std::optional<std::string> _path;
    int _fd = -1;
};

} // namespace zavrin
