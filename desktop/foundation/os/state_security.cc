/*
 * Decides whether a described owner and access list keep recovery state private, and builds the
 * access list for its folder. The caller passes the list from stateTrustedSIDs to
 * checkStateSecurity, which stops at the first rule broken.
 */
#include "desktop/foundation/os/state_security.h"

#include <algorithm>
#include <cctype>

#include "internal/runtime/format.h"

namespace velora {

const Error kErrStateNoAccessList = Error::New("security descriptor has no access list (Windows error 4312)");

std::vector<std::string> stateTrustedSIDs(const std::string& process_user_sid) {
  return {process_user_sid, kLocalSystemSID, kAdministratorsSID};
}

bool trustedStateSID(const std::string& sid, const std::vector<std::string>& trusted) {
  auto upper = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
  };
  std::string wanted = upper(sid);
  // Text without this prefix never matches, even if the trusted list holds the same text.
  if (wanted.rfind("S-1-", 0) != 0) return false;
  return std::any_of(trusted.begin(), trusted.end(), [&](const std::string& t) { return upper(t) == wanted; });
}

Error checkStateSecurity(const std::string& path, const StateSecurity& security,
                         const std::vector<std::string>& trusted) {
  if (!trustedStateSID(security.owner_sid, trusted)) {
    return Errorf("recovery state is not owned by this user, SYSTEM or Administrators: %s", path);
  }
  // Returned as is, without the path, so callers can recognise it with Is.
  if (!security.has_dacl) return kErrStateNoAccessList;
  if (security.null_dacl) return Errorf("recovery state must have a restrictive DACL: %s", path);
  for (const StateAccessEntry& entry : security.entries) {
    switch (entry.kind) {
      case StateAccessEntry::Kind::kDenied:
        break;
      case StateAccessEntry::Kind::kAllowed:
        // An allow entry with an empty mask grants nothing, so its SID does not matter.
        if (entry.mask != 0 && !trustedStateSID(entry.sid, trusted)) {
          return Errorf("recovery state grants access to another user or group: %s", path);
        }
        break;
      // Refused whatever its SID, since its effect is not judged here.
      case StateAccessEntry::Kind::kOther:
        return Errorf("unsupported recovery state ACL entry: %s", path);
    }
  }
  return Error();
}

// P blocks entries inherited from the parent folder; OICI passes these full-access entries on to
// files and subfolders.
std::string stateDirectorySDDL(const std::string& process_user_sid) {
  return "D:P(A;OICI;FA;;;" + process_user_sid + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

}  // namespace velora
