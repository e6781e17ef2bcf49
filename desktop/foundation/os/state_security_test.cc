/*
 * Exercises the access rule on hand-built descriptors, so no real files or Windows calls are
 * needed. One acceptable descriptor is the base, and each table row changes a single thing in it,
 * which ties the expected message to that change. The last test pins the exact access list text
 * for the folder.
 */
#include "desktop/foundation/os/state_security.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

using Kind = StateAccessEntry::Kind;
constexpr const char* kUser = "S-1-5-21-1000-2000-3000-1001";
constexpr const char* kOtherUser = "S-1-5-21-1000-2000-3000-1002";
constexpr const char* kEveryone = "S-1-1-0";

TEST(StateSecurity, AppliesOwnerAndAccessListRules) {
  std::vector<std::string> trusted = stateTrustedSIDs(kUser);
  // The lower-case SID in the last entry makes each accepted row also prove that SIDs are compared
  // without regard to case.
  StateSecurity good{kUser, true, false,
                     {{Kind::kAllowed, 0x1F01FF, kUser}, {Kind::kAllowed, 0x1F01FF, "S-1-5-18"},
                      {Kind::kAllowed, 0x1F01FF, "s-1-5-32-544"}}};
  struct Case {
    const char* name;
    StateSecurity security;
    std::string message;
  };
  // Works on a copy, so a change made for one row cannot leak into the next.
  auto with = [&](auto change) {
    StateSecurity s = good;
    change(s);
    return s;
  };
  // Order matters in two rows: without an access list the check returns before it looks at the
  // entries, which are still filled in, and the audit entry goes first yet names the trusted user,
  // so its kind alone causes the refusal.
  const Case cases[] = {
      {"private", good, ""},
      {"owned by administrators", with([](StateSecurity& s) { s.owner_sid = "S-1-5-32-544"; }), ""},
      {"deny entry for everyone", with([](StateSecurity& s) { s.entries.push_back({Kind::kDenied, 0x1F01FF, kEveryone}); }), ""},
      {"allow with empty mask", with([](StateSecurity& s) { s.entries.push_back({Kind::kAllowed, 0, kEveryone}); }), ""},
      {"foreign owner", with([](StateSecurity& s) { s.owner_sid = kOtherUser; }),
       "recovery state is not owned by this user, SYSTEM or Administrators: C:\\s\\f.json"},
      {"malformed owner", with([](StateSecurity& s) { s.owner_sid = ""; }),
       "recovery state is not owned by this user, SYSTEM or Administrators: C:\\s\\f.json"},
      {"no access list", with([](StateSecurity& s) { s.has_dacl = false; }), kErrStateNoAccessList.message()},
      {"null access list", with([](StateSecurity& s) { s.null_dacl = true; }),
       "recovery state must have a restrictive DACL: C:\\s\\f.json"},
      {"everyone may read", with([](StateSecurity& s) { s.entries.push_back({Kind::kAllowed, 0x120089, kEveryone}); }),
       "recovery state grants access to another user or group: C:\\s\\f.json"},
      {"audit entry", with([](StateSecurity& s) { s.entries.insert(s.entries.begin(), {Kind::kOther, 1, kUser}); }),
       "unsupported recovery state ACL entry: C:\\s\\f.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkStateSecurity("C:\\s\\f.json", c.security, trusted).message(), c.message) << c.name;
  }
  // Equal text is not enough for callers that branch on this case, so the identity of the error is
  // checked as well.
  EXPECT_TRUE(checkStateSecurity("x", with([](StateSecurity& s) { s.has_dacl = false; }), trusted)
                  .Is(kErrStateNoAccessList));
}

TEST(StateSecurity, FolderRulesAreProtectedAndInherited) {
  EXPECT_EQ(stateDirectorySDDL(kUser),
            "D:P(A;OICI;FA;;;S-1-5-21-1000-2000-3000-1001)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  // A SID without its "S-" prefix is rejected before any comparison with the trusted list.
  EXPECT_FALSE(trustedStateSID("1-5-18", stateTrustedSIDs(kUser)));
}

}  // namespace
}  // namespace velora
