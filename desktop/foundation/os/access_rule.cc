/*
 * Decides whether an owner and access list keep a file private to one user, SYSTEM and
 * Administrators, and translates POSIX ownership and mode bits into that same form. On the POSIX
 * side, describePosixMode builds the descriptor and posixUserPrincipal names the user, so both
 * must spell principals alike for the comparison to match.
 */
#include "desktop/foundation/os/access_rule.h"

#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

constexpr uint32_t kFileGenericRead = 0x120089;
constexpr uint32_t kFileGenericWrite = 0x120116;
constexpr uint32_t kFileGenericExecute = 0x1200A0;

// Takes one octal digit of a mode: 5 gives 0x120089 | 0x1200A0 = 0x1200A9.
uint32_t RightsOf(uint32_t bits) {
  uint32_t mask = 0;
  if (bits & 4) mask |= kFileGenericRead;
  if (bits & 2) mask |= kFileGenericWrite;
  if (bits & 1) mask |= kFileGenericExecute;
  return mask;
}

}  // namespace

Error advancedCheckHandleAccess(const AccessDescriptor& descriptor, const std::string& user_sid,
                                uint32_t extra_mask) {
  if (descriptor.owner_sid != user_sid && descriptor.owner_sid != kAdministratorsGroupSID) {
    return Error::New("advanced state is not owned by this user or Administrators");
  }
  if (descriptor.unrestricted) return Error::New("advanced state has an unrestricted ACL");
  for (const AccessEntry& entry : descriptor.entries) {
    // Such an entry applies only to children, not to this object. Being tested first, it is
    // skipped whatever its kind.
    if (entry.inherit_only) continue;
    if (entry.kind == AccessEntry::Kind::kDenied) continue;
    if (entry.kind != AccessEntry::Kind::kAllowed) return Error::New("advanced state has an unsupported ACL entry");
    if (entry.sid == user_sid || entry.sid == kLocalSystemAccountSID || entry.sid == kAdministratorsGroupSID) continue;
    // Any right left outside the mask refuses the entry: 0x1200AB against 0xA01200A9 leaves 0x2.
    if (extra_mask != 0 && (entry.mask & ~extra_mask) == 0) continue;
    return Error::New("advanced state ACL grants access to other users");
  }
  return Error();
}

std::string advancedPrivateSecurity(const std::string& user_sid) { return PrivateFileSecurity(user_sid); }

std::string posixUserPrincipal(uint32_t uid) {
  return uid == 0 ? kAdministratorsGroupSID : "uid:" + std::to_string(uid);
}

AccessDescriptor describePosixMode(uint32_t uid, uint32_t gid, uint32_t mode) {
  AccessDescriptor d;
  d.owner_sid = posixUserPrincipal(uid);
  auto add = [&](const std::string& sid, uint32_t bits) {
    // Empty classes get no entry; otherwise mode 0600 would be refused for a group entry that
    // grants nothing.
    if (bits != 0) d.entries.push_back({AccessEntry::Kind::kAllowed, RightsOf(bits), sid, false});
  };
  add(d.owner_sid, (mode >> 6) & 7);
  add("gid:" + std::to_string(gid), (mode >> 3) & 7);
  add("everyone", mode & 7);
  return d;
}

}  // namespace velora
