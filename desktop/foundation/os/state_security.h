// The access rule of the recovery state folder, over a plain description of a security
// descriptor so that the rule is the same on every platform and testable anywhere.
// Windows fills the description from a file's owner and access list (state_files_win.cc).
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/runtime/error.h"

namespace velora {

inline constexpr const char* kLocalSystemSID = "S-1-5-18";
inline constexpr const char* kAdministratorsSID = "S-1-5-32-544";

struct StateAccessEntry {
  enum class Kind { kAllowed, kDenied, kOther };
  Kind kind = Kind::kAllowed;
  uint32_t mask = 0;
  std::string sid;  // string form, "S-1-..."
};

struct StateSecurity {
  std::string owner_sid;
  bool has_dacl = false;   // the descriptor carries an access list at all
  bool null_dacl = false;  // ... and it is the null list (everyone has full access)
  std::vector<StateAccessEntry> entries;
};

// The trusted principals: the process user, LocalSystem and Administrators.
std::vector<std::string> stateTrustedSIDs(const std::string& process_user_sid);

// Whether `sid` is a valid principal equal to one in `trusted` (case-insensitive text).
bool trustedStateSID(const std::string& sid, const std::vector<std::string>& trusted);

// Owner, then access list, then each entry in order; `path` goes into the messages.
Error checkStateSecurity(const std::string& path, const StateSecurity& security,
                         const std::vector<std::string>& trusted);

// The protected, inheritable access list applied to the state folder.
std::string stateDirectorySDDL(const std::string& process_user_sid);

// Reported when a descriptor has no access list (Windows error ERROR_OBJECT_NOT_FOUND).
extern const Error kErrStateNoAccessList;

}  // namespace velora
