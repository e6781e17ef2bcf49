// Private state files and locks of managed mode (gateway journals, route-sync state,
// LAN-pair keys, enrolled and protected configurations, desktop profiles).
//
// Such files must not be readable or replaceable by other local users and must not be
// redirected through links: files are created new with a private access list and
// opened without following links or reparse points, then checked for one link, a
// trusted owner and an access list that grants nobody else anything (access_rule.h).
// Lock files hold a one-byte lock taken without waiting, so a second holder fails at
// once. Windows: security descriptors from SDDL, LockFileEx (private_files_win.cc).
// Linux: owner and mode, O_NOFOLLOW, link counts, open-file-description byte-range
// locks, which also exclude a second open in the same process (private_files_linux.cc).
//
// The functions share no memory; any thread may call them. A PrivateFile belongs to one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// Set (with Is) in the error of advancedCreatePrivateFile when the path exists.
extern const Error errPrivateFileExists;
// Set (with Is) in the error of an open whose path does not exist.
extern const Error errPrivateFileMissing;

// An open state file; closes itself. Move-only.
class PrivateFile {
 public:
  PrivateFile() = default;
  PrivateFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&& other) noexcept;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile() { Close(); }

  bool valid() const { return handle_ != -1; }
  // The descriptor (Linux) or HANDLE (Windows).
  intptr_t native() const { return handle_; }
  const std::string& path() const { return path_; }
  void Close();

 private:
  intptr_t handle_ = -1;
  std::string path_;
};

// Per-user state folder: <user configuration folder>/Corvel/advanced/<name>, or
// "/var/run/corvel-<name>" when there is no user configuration folder (user_config_dir.h).
std::string advancedDefaultStateDir(const std::string& name);
// The same for a given user configuration folder ("" for none).
std::string advancedDefaultStateDirIn(const std::string& user_config_dir, const std::string& name);
// <ProgramData>/Corvel/advanced/forwarding/forwarding.lock; ProgramData defaults to
// "C:\ProgramData" on Windows and "/var/lib" elsewhere.
std::string advancedForwardingLockPath();
std::string advancedForwardingLockPathIn(const std::string& program_data);

// Whether this process runs elevated (Windows token elevation; Linux: effective root).
bool gatewayPlatformPrivileged();

// Creates a new file (it must not exist) with the private access list (the forwarding
// lock's list for that path), for reading and writing, never through a link.
Result<PrivateFile> advancedCreatePrivateFile(const std::string& path);
// Opens an existing file for reading without following links and checks it.
Result<PrivateFile> advancedOpenVerifiedFile(const std::string& path, uint32_t extra_mask);
// A regular file with exactly one link and no reparse point, passing the access rule.
Error advancedCheckFileAccess(const PrivateFile& file, uint32_t extra_mask);
// Reads at most `max_bytes` of an open file from where it stands.
Result<std::string> advancedReadFile(const PrivateFile& file, size_t max_bytes);
// Gives a just-created file (a temporary before its rename) the private access list,
// through a second open of its path that must reach the same file.
Error advancedMakePrivateFile(const PrivateFile& file);

// Prepares the folder of a protected state file: created when missing (and then made
// private, or Administrators-only for the forwarding lock), never a link or reparse
// point, and passing the access rule with no extra rights.
Error routeSyncStateDirectory(const std::string& file_path);
// Prepares the folder of the desktop profile file: others may read and list it.
Error guiProfileStateDirectory(const std::string& file_path);

// Opens or creates the lock file and locks its first byte without waiting (shared or
// exclusive). The lock lasts until unlockGatewayFile or until the file is closed.
Result<PrivateFile> lockGatewayFile(const std::string& path, bool shared);
void unlockGatewayFile(const PrivateFile& file);

}  // namespace velora
