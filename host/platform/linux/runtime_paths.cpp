#include "host/platform/linux/runtime_paths.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace zavrin::linux_paths {

namespace {

std::optional<std::string> AbsoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') {
        return std::nullopt;
    }
    return std::string(value);
}

// Shared objects and locks live here, so it must be ours alone.
bool IsPrivateFolder(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

} // namespace

std::optional<std::string> RuntimeFolder() {
    if (const auto runtime = AbsoluteEnv("XDG_RUNTIME_DIR"); runtime && IsPrivateFolder(*runtime)) {
        return runtime;
    }
    const std::string fallback = "/tmp/zavrin-runtime-" + std::to_string(::geteuid());
    ::mkdir(fallback.c_str(), 0700);
    if (IsPrivateFolder(fallback)) {
        return fallback;
    }
    return std::nullopt;
}

std::optional<std::string> StateFolder() {
    if (const auto state = AbsoluteEnv("XDG_STATE_HOME")) {
        return *state + "/Zavrin";
    }
    if (const auto home = AbsoluteEnv("HOME")) {
        return *home + "/.local/state/Zavrin";
    }
    return std::nullopt;
}

} // namespace zavrin::linux_paths
