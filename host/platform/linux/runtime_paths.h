#pragma once

#include <optional>
#include <string>

// Where the host keeps its files on Linux.
namespace zavrin::linux_paths {

// The user's private runtime folder: $XDG_RUNTIME_DIR when it is an absolute folder owned by
// this user and closed to others; else a folder of the same kind made under /tmp. None when
// neither can be had.
std::optional<std::string> RuntimeFolder();

// The host's state folder: $XDG_STATE_HOME/Zavrin, else $HOME/.local/state/Zavrin (absolute
// values only). Not created here.
std::optional<std::string> StateFolder();

} // namespace zavrin::linux_paths
