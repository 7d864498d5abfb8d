#include "host/platform/linux/tun_record_file.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrin {
namespace {

constexpr std::string_view kFolder = "Zavrin";
constexpr std::string_view kFileName = "tun_recovery.bin";
constexpr std::string_view kTemporarySuffix = ".XXXXXX"; // mkostemp's pattern

std::string ParentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Creates every missing folder of `path`, private to the user.
bool MakeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

bool SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

std::optional<std::string> TunRecordPath() {
    std::string base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        base = std::string(home) + "/.local/state";
    } else {
        return std::nullopt;
    }
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return base + "/" + std::string(kFolder) + "/" + std::string(kFileName);
}

SnapshotLoad ReadTunRecord(const std::string& path, TunSnapshot& snapshot) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return errno == ENOENT ? SnapshotLoad::None : SnapshotLoad::Error;
    }
    // One byte more than a record, so a longer file is told apart from a record.
    std::array<std::uint8_t, TunSnapshot::kSize + 1> bytes{};
    std::size_t size = 0;
    bool ok = true;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ok = false;
    }
    while (ok && size < bytes.size()) {
        const ssize_t got = read(fd, bytes.data() + size, bytes.size() - size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ok = false;
        } else if (got == 0) {
            break;
        } else {
            size += static_cast<std::size_t>(got);
        }
    }
    close(fd);
    if (!ok || size != TunSnapshot::kSize) {
        return SnapshotLoad::Error;
    }
    snapshot = TunSnapshot::Deserialize(
        std::span<const std::uint8_t, TunSnapshot::kSize>(bytes.data(), TunSnapshot::kSize));
    return SnapshotLoad::Loaded;
}

bool WriteTunRecord(const std::string& path, const TunSnapshot& snapshot) {
    const std::string folder = ParentOf(path);
    if (!MakeFolders(folder)) {
        return false;
    }
    std::string temporary = path + std::string(kTemporarySuffix);
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const auto bytes = snapshot.Serialize();
    bool ok = WriteAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return SyncFolder(folder);
}

bool RemoveTunRecord(const std::string& path) {
    if (unlink(path.c_str()) != 0) {
        return errno == ENOENT || errno == ENOTDIR;
    }
    return SyncFolder(ParentOf(path));
}

void RemoveTunRecordLeftovers(const std::string& path) {
    const std::string folder = ParentOf(path);
    const std::string name = path.substr(path.rfind('/') + 1);
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return;
    }
    const int folderFd = dirfd(listing);
    while (const dirent* entry = readdir(listing)) {
        const std::string_view candidate(entry->d_name);
        if (candidate.size() == name.size() + kTemporarySuffix.size() &&
            candidate.substr(0, name.size() + 1) == name + ".") {
            unlinkat(folderFd, entry->d_name, 0);
        }
    }
    closedir(listing);
}

} // namespace zavrin
