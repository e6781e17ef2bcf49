// The recovery state store: the private folder that holds every recovery file of the
// network code, and the only reader and writer of those files.
//
// The folder is the folder of the single-instance lock file: "Corvel" under the folder
// named by the environment variable ProgramData, or, when that variable is empty, under
// the system's temporary folder on Windows (private to the user there) and under the
// system state directory /var/lib on Linux (where the temporary folder is shared). Writes replace the whole file atomically (the previous
// file survives any failure); reads are bounded at 16 MiB and decode exactly one JSON
// value whose keys the caller's decoder must all know.
//
// The functions hold no locks; each file's owner serialises its own access. Any thread.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "desktop/foundation/os/state_files.h"
#include "desktop/foundation/os/state_json.h"
#include "internal/runtime/error.h"

namespace velora {

inline constexpr size_t kNetworkStateReadLimit = 16u << 20;  // 16 MiB
inline constexpr const char* kLinuxSystemStateDir = "/var/lib";

// File names of the state folder.
inline constexpr const char* kStartupRecoveryMarkerFile = "startup-recovery-required.json";
inline constexpr const char* kNetworkSnapshotFile = "corvel-network-snapshot.json";
inline constexpr const char* kGenericRouteJournalFile = "owned-routes-v1.json";
inline constexpr const char* kWindowsRouteJournalFile = "windows-owned-routes-v1.json";
inline constexpr const char* kWindowsDnsJournalFile = "windows-owned-dns-v1.json";
inline constexpr const char* kWindowsIPv6GuardFile = "windows-ipv6-guard-v1.json";
inline constexpr const char* kLinuxResolverFile = "linux-resolver-v1.json";
inline constexpr const char* kDarwinServiceIPv6File = "darwin-service-ipv6-v1.json";
inline constexpr const char* kDarwinIPv6GuardFile = "darwin-ipv6-guard-v1.json";

// The state folder, computed once per process from the environment.
const std::string& networkStateDir();
// The folder for a given ProgramData value (empty: the platform default above).
std::string networkStateDirFor(const std::string& program_data);
// `name` inside networkStateDir().
std::string networkStatePath(const std::string& name);

// Atomic private write of `value` as compact JSON (no trailing newline).
Error writeNetworkState(const std::string& path, const nlohmann::json& value);

// Strict read of one JSON value handed to `decode`. A missing file gives an error that
// Is kErrStateFileNotExist; a malformed value "read recovery state <path>: <cause>";
// more after the value "trailing data in recovery state: <path>".
Error readNetworkState(const std::string& path, const StateDecoder& decode);

// Whether any recovery file exists in `dir` (an unreadable one counts as existing).
bool persistentRecoveryEvidence(const std::string& dir = networkStateDir());

// Removes what killed writers left in `dir`: temporary files of WriteStateFileAtomic
// (".recovery-*") and the older "<state file>.tmp-*" names. Only the holder of the
// single-instance lock may call it, as nobody else then writes in the folder. A missing
// folder is success.
Error removeStaleStateTemporaries(const std::string& dir = networkStateDir());

// Writes the start-up recovery marker {"required":true} into `dir`.
Error markStartupRecoveryRequired(const std::string& dir = networkStateDir());

}  // namespace velora
