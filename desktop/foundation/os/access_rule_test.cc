/*
 * Runs the access rule over hand-built lists and over descriptors made from POSIX modes, so no
 * real file or account is needed. Both tables work alike: each row gives a descriptor or the
 * values to build one, the extra mask and the expected message, where an empty message means
 * access is accepted. The fixed security descriptor texts are compared in full as well.
 */
#include "desktop/foundation/os/access_rule.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

using Kind = AccessEntry::Kind;
constexpr const char* kUser = "S-1-5-21-7-8-9-1001";
constexpr const char* kOther = "S-1-5-21-7-8-9-1002";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kEveryone = "S-1-1-0";
constexpr uint32_t kFullAccess = 0x1F01FF;
constexpr uint32_t kReadExecute = 0x1200A9;

TEST(AdvancedAccessRule, SyntheticAccessLists) {
  AccessDescriptor base{kUser, false,
                        {{Kind::kAllowed, kFullAccess, "S-1-5-18", false},
                         {Kind::kAllowed, kFullAccess, kAdministratorsGroupSID, false},
                         {Kind::kAllowed, kFullAccess, kUser, false}}};
  // Changes a copy and leaves base as it was, so each row differs from the accepted private list
  // by a single change and its result can be put down to that change.
  auto with = [&](auto change) {
    AccessDescriptor d = base;
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    AccessDescriptor descriptor;
    uint32_t mask;
    const char* message;
  };
  // SYSTEM is accepted in an allow entry but refused as owner. The two profile folder rows differ
  // only in bit 0x2: 0x1200A9 fits inside the extra mask, while 0x1200AB does not.
  const Case cases[] = {
      {"private", base, 0, ""},
      {"owned by Administrators", with([](auto& d) { d.owner_sid = kAdministratorsGroupSID; }), 0, ""},
      {"owned by SYSTEM", with([](auto& d) { d.owner_sid = "S-1-5-18"; }), 0,
       "advanced state is not owned by this user or Administrators"},
      {"owned by another user", with([](auto& d) { d.owner_sid = kOther; }), 0,
       "advanced state is not owned by this user or Administrators"},
      {"null list", with([](auto& d) { d.unrestricted = true; }), 0, "advanced state has an unrestricted ACL"},
      {"deny for Everyone", with([](auto& d) { d.entries.push_back({Kind::kDenied, kFullAccess, kEveryone, false}); }), 0, ""},
      {"inherit-only grant", with([](auto& d) { d.entries.push_back({Kind::kAllowed, kFullAccess, kEveryone, true}); }), 0, ""},
      {"Users may read", with([](auto& d) { d.entries.push_back({Kind::kAllowed, kReadExecute, kUsers, false}); }), 0,
       "advanced state ACL grants access to other users"},
      {"Users may read the profile folder",
       with([](auto& d) { d.entries.push_back({Kind::kAllowed, kReadExecute, kUsers, false}); }),
       kAdvancedReadExecuteMask, ""},
      {"Users may write the profile folder",
       with([](auto& d) { d.entries.push_back({Kind::kAllowed, kReadExecute | 0x2, kUsers, false}); }),
       kAdvancedReadExecuteMask, "advanced state ACL grants access to other users"},
      {"audit-like entry", with([](auto& d) { d.entries.push_back({Kind::kOther, 0, kUser, false}); }), 0,
       "advanced state has an unsupported ACL entry"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(advancedCheckHandleAccess(c.descriptor, kUser, c.mask).message(), c.message) << c.name;
  }
}

TEST(AdvancedAccessRule, SecurityDescriptorTexts) {
  EXPECT_EQ(advancedPrivateSecurity(kUser), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-5-21-7-8-9-1001)");
  EXPECT_STREQ(kForwardingLockSecurity, "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

TEST(AdvancedAccessRule, PosixModesFollowTheSameRule) {
  // Gives "uid:1000", the same text describePosixMode stores as owner for that uid, so the owner
  // check can match.
  std::string user = posixUserPrincipal(1000);
  struct Case {
    uint32_t uid;
    uint32_t mode;
    uint32_t mask;
    const char* message;
  };
  // With the mask, 0755 passes because 5 maps to 0x1200A9, which it covers. In 0775 the group
  // digit 7 adds write rights, and in 0702 others hold write alone, 0x120116, of which 0x116 lies
  // outside the mask. Without a mask, even the group read in 0640 is refused.
  const Case cases[] = {
      {1000, 0600, 0, ""},
      {0, 0700, 0, ""},  // root is Administrators
      {1001, 0600, 0, "advanced state is not owned by this user or Administrators"},
      {1000, 0640, 0, "advanced state ACL grants access to other users"},
      {1000, 0755, 0, "advanced state ACL grants access to other users"},
      {1000, 0755, kAdvancedReadExecuteMask, ""},
      {1000, 0775, kAdvancedReadExecuteMask, "advanced state ACL grants access to other users"},
      {1000, 0702, kAdvancedReadExecuteMask, "advanced state ACL grants access to other users"},
  };
  for (const Case& c : cases) {
    // Group 100 is arbitrary here, as a group entry never matches the user. On failure the uid
    // prints in decimal and the mode in octal, since std::oct comes between them.
    EXPECT_EQ(advancedCheckHandleAccess(describePosixMode(c.uid, 100, c.mode), user, c.mask).message(), c.message)
        << c.uid << " " << std::oct << c.mode;
  }
}

}  // namespace
}  // namespace velora
