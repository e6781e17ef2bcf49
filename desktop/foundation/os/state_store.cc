/*
 * Locates the recovery state folder and reads, writes, detects and sweeps the files in it. A write
 * prepares the path, encodes the value in memory and then replaces the file; a read fetches
 * bounded bytes, decodes them and adds the path to decoding errors. The checks on files and
 * folders are left to the helpers called here. Sweeping goes by file name alone, which is why it
 * depends on no other writer being active.
 */
#include "desktop/foundation/os/state_store.h"

#include <filesystem>
#include <system_error>
#include <vector>
#include <nlohmann/json.hpp>

#include "internal/jsontext/json_dump.h"
#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf8_path.h"

namespace velora {

const std::string& networkStateDir() {
  // Initialised on first use, so later changes to ProgramData have no effect in this process.
  static const std::string dir = networkStateDirFor(GetEnvUtf8("ProgramData"));
  return dir;
}

std::string networkStateDirFor(const std::string& program_data) {
  std::filesystem::path base;
  if (!program_data.empty()) {
    base = PathFromUtf8(program_data);
  } else {
#ifdef _WIN32
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = std::filesystem::path(".");
#else
    // The temporary folder is shared by every user on Linux, where anyone could claim
    // the state folder first: the system state directory stands in for it.
    base = kLinuxSystemStateDir;
#endif
  }
  return PathToUtf8(base / "Corvel");
}

std::string networkStatePath(const std::string& name) {
  return JoinUtf8(networkStateDir(), name);
}

Error writeNetworkState(const std::string& path, const nlohmann::json& value) {
  // Runs first, so a refused path is reported before anything is encoded or written.
  if (Error err = prepareStateWrite(path)) return err;
  std::string bytes;
  try {
    bytes = jsontext::Dump(value);
  } catch (const nlohmann::json::exception& e) {
    // The bytes are complete before the file is touched, so a value that cannot be encoded leaves
    // the previous file in place.
    return Errorf("encode recovery state %s: %s", path, e.what());
  }
  return WriteStateFileAtomic(path, bytes, 0600);
}

Error readNetworkState(const std::string& path, const StateDecoder& decode) {
  Result<std::string> bytes = readPrivateStateFile(path, kNetworkStateReadLimit);
  // Passed on unwrapped, so a missing file is still recognised by kErrStateFileNotExist.
  if (!bytes.ok()) return bytes.error();
  StateDecodeResult decoded = DecodeStateDocument(*bytes, kNetworkStateReadLimit, decode);
  if (decoded.decode_error) return Errorf("read recovery state %s: %w", path, decoded.decode_error);
  // The decoder has already run by now, so its target may be filled although the read fails;
  // callers must not use it after an error.
  if (decoded.trailing) return Errorf("trailing data in recovery state: %s", path);
  return Error();
}

bool persistentRecoveryEvidence(const std::string& dir) {
  static const char* const kEvidence[] = {
      kLinuxResolverFile,       kStartupRecoveryMarkerFile, kDarwinIPv6GuardFile,
      kDarwinServiceIPv6File,   kNetworkSnapshotFile,       kGenericRouteJournalFile,
      kWindowsRouteJournalFile, kWindowsDnsJournalFile,     kWindowsIPv6GuardFile,
  };
  // One hit is enough. A new kind of recovery file must join the list above, or its presence alone
  // goes unnoticed.
  for (const char* name : kEvidence) {
    if (stateFilePresent(JoinUtf8(dir, name))) return true;
  }
  return false;
}

namespace {

// Whether `name` is a temporary file of an unfinished state write.
bool StaleStateTemporary(const std::string& name) {
  if (name.rfind(kStateTemporaryPrefix, 0) == 0) return true;
  static const char* const kStateFiles[] = {
      kStartupRecoveryMarkerFile, kNetworkSnapshotFile,   kGenericRouteJournalFile,
      kWindowsRouteJournalFile,   kWindowsDnsJournalFile, kWindowsIPv6GuardFile,
      kLinuxResolverFile,         kDarwinServiceIPv6File, kDarwinIPv6GuardFile,
  };
  for (const char* file : kStateFiles) {
    // Matches names such as "owned-routes-v1.json.tmp-17", but not "owned-routes-v1.json" itself.
    if (name.rfind(std::string(file) + ".tmp-", 0) == 0) return true;
  }
  return false;
}

}  // namespace

Error removeStaleStateTemporaries(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(PathFromUtf8(dir), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Error();
    return Errorf("list recovery state folder %s: %s", dir, ec.message());
  }
  std::vector<Error> errors;
  // A failed increment ends the loop with ec set, and a successful one clears ec, so the check
  // after the loop sees only listing failures.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = PathToUtf8(it->path().filename());
    if (!StaleStateTemporary(name)) continue;
    // Does not follow links, so a link with a matching name is removed itself and its target
    // stays.
    const std::filesystem::file_status status = it->symlink_status(ec);
    if (ec || std::filesystem::is_directory(status)) continue;  // never a folder
    // False with no error code means the file was already gone, which counts as done. Real
    // failures are collected so that the remaining files are still tried.
    if (!std::filesystem::remove(it->path(), ec) && ec) {
      errors.push_back(Errorf("remove stale recovery state %s: %s", PathToUtf8(it->path()), ec.message()));
    }
  }
  if (ec) errors.push_back(Errorf("list recovery state folder %s: %s", dir, ec.message()));
  return Error::Join(errors);
}

Error markStartupRecoveryRequired(const std::string& dir) {
  return writeNetworkState(JoinUtf8(dir, kStartupRecoveryMarkerFile), nlohmann::json{{"required", true}});
}

}  // namespace velora
