// The route-sync journal: the crash-safe record of the routes one RouteSyncManager owns
// on the tunnel adapter and of the session identity that owns them. Written before and
// after every route change; read back only by recovery and stop, which refuse any
// journal that is not provably theirs.
//
// The file is one JSON object (keys in the order of the record below, two-space indent,
// no newline at the end, "<", ">" and "&" escaped) written atomically into a private
// folder. The reader is strict: private regular file, at most 1 MiB, no unknown key, no
// trailing data, identity and metric fingerprint re-checked, every entry a valid prefix.
//
// No state of its own; the manager's lock and the journal's file lock serialise access.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr size_t kRouteSyncJournalMaxBytes = 1 << 20;
inline constexpr const char* kRouteSyncPending = "pending";
inline constexpr const char* kRouteSyncCreated = "created";

struct routeSyncState {
  int64_t Version = 1;
  std::string Owner;
  std::string DeviceID;
  std::string Platform;
  std::string StateFile;
  std::string BootID;
  std::string TUN;
  int64_t IfIndex = 0;
  std::string VPNIPv6;  // omitted when empty
  std::string VPNIP;
  uint32_t Metric = 0;
  std::map<std::string, std::string> Routes;  // canonical prefix -> "pending" / "created"

  friend bool operator==(const routeSyncState&, const routeSyncState&) = default;
};

// The route metric the 16 owner bytes give on `platform` ("windows": 32,768 to 49,151;
// "linux"/"darwin": 2^30 to 2^31 - 1). Also the ownership fingerprint of the journal.
uint32_t routeSyncMetric(const std::string& platform, const std::array<uint8_t, 16>& owner);

// Whether `name` is a plausible adapter name: a letter or digit, then up to 255 letters,
// digits, "_", ".", " ", "(", ")", "{", "}" or "-".
bool routeSyncInterfaceName(const std::string& name);

// The journal text of `state`.
std::string encodeRouteSyncState(const routeSyncState& state);
// The strict decode of journal bytes read from `path` (every check but the file's own).
Result<routeSyncState> decodeRouteSyncState(const std::string& path, const std::string& data);

// Writes the journal atomically into its private folder; refuses a link or special file
// at the path ("route journal cannot be a symlink or special file").
Error writeRouteSyncState(const std::string& path, const routeSyncState& state);
// Reads and checks the journal at `path`.
Result<routeSyncState> readRouteSyncState(const std::string& path);

}  // namespace velora
