// The access rule of managed-mode state files and folders, over a plain description of
// an owner and access list, so the same rule runs on every platform and is tested with
// synthetic lists. Windows describes a file from its security descriptor; Linux from
// its owner and mode bits (owner, group and others become three allow entries).
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/runtime/error.h"

namespace velora {

inline constexpr const char* kAdministratorsGroupSID = "S-1-5-32-544";
inline constexpr const char* kLocalSystemAccountSID = "S-1-5-18";

// GENERIC_READ, GENERIC_EXECUTE, SYNCHRONIZE, READ_CONTROL, FILE_READ_DATA,
// FILE_READ_EA, FILE_EXECUTE and FILE_READ_ATTRIBUTES: what others may hold on the
// desktop profile folder.
inline constexpr uint32_t kAdvancedReadExecuteMask = 0xA01200A9;

struct AccessEntry {
  enum class Kind { kAllowed, kDenied, kOther };
  Kind kind = Kind::kAllowed;
  uint32_t mask = 0;
  std::string sid;
  bool inherit_only = false;
};

struct AccessDescriptor {
  std::string owner_sid;
  bool unrestricted = false;  // a null (or absent) access list: everyone has full access
  std::vector<AccessEntry> entries;
};

// Owner must be `user_sid` or Administrators; the list must exist; inherit-only entries
// are skipped, deny entries accepted, allow entries for the user, SYSTEM and
// Administrators accepted, and any other allow entry only when `extra_mask` is not 0
// and covers all its rights.
Error advancedCheckHandleAccess(const AccessDescriptor& descriptor, const std::string& user_sid,
                                uint32_t extra_mask);

// The private access list: SYSTEM, Administrators and the user, nothing inherited.
std::string advancedPrivateSecurity(const std::string& user_sid);
// Owner and group Administrators; SYSTEM and Administrators only.
inline constexpr const char* kForwardingLockSecurity = "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// The description of a POSIX file for the rule: principals are "uid:N", "gid:N" and
// "everyone"; root stands for Administrators. Read, write and execute bits map to the
// Windows generic file rights.
AccessDescriptor describePosixMode(uint32_t uid, uint32_t gid, uint32_t mode);
// The principal string of a POSIX user for the rule ("uid:N"; root is Administrators).
std::string posixUserPrincipal(uint32_t uid);

}  // namespace velora
