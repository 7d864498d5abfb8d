#pragma once

#include <optional>
#include <string>

#include "host/tun/tun_snapshot.h"
#include "host/tun/tun_store.h"

namespace zavrin {

// Where the route takeover's recovery record lives: "Zavrin/tun_recovery.bin" under
// $XDG_STATE_HOME, else under $HOME/.local/state. None when neither gives an absolute folder.
std::optional<std::string> TunRecordPath();

// The record file itself. Writing goes through a temporary file in the same folder that is
// flushed before it is renamed over the record, and the folder is flushed after, so a crash
// leaves either the old record or the new one, never a torn one.
SnapshotLoad ReadTunRecord(const std::string& path, TunSnapshot& snapshot);
bool WriteTunRecord(const std::string& path, const TunSnapshot& snapshot);
bool RemoveTunRecord(const std::string& path); // true also when there was none
// Removes the temporaries of writes that never reached their rename (a writer killed midway).
// Only for the holder of the record's lock: anyone else could be removing a write in progress.
void RemoveTunRecordLeftovers(const std::string& path);

} // namespace zavrin
