/*
 * Checks which source is preferred and what form the finished identity has, using fixed source
 * lists so that the result does not depend on the machine running the test.
 */
#include "ternwick/machine/hardware_identity.h"

#include <gtest/gtest.h>

namespace velora::ternwick::machine {
namespace {

TEST(HardwareIdentityTest, SourceChoiceTable) {
  // The inner lists follow the member order of IdentitySources: UUIDs, board, system and disk
  // serials, then machine ids.
  struct row {
    const char* name;
    IdentitySources sources;
    std::string want;
  } rows[] = {
      {"product uuid", {{"4c4c4544-0031-3510-8052-b4c04f4a4e31"}, {"BOARD123"}, {}, {}, {}},
       "smbios-uuid:4C4C4544-0031-3510-8052-B4C04F4A4E31"},
      {"all-F uuid falls back to the board", {{"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"}, {" board  9x "}, {}, {}, {}},
       "baseboard:BOARD 9X"},
      {"all-zero uuid and placeholder serials",
       {{"00000000-0000-0000-0000-000000000000"}, {"To Be Filled By O.E.M."}, {"0000"}, {"ZX9", "W2"}, {"abcd1234"}},
       "machine-guid:ABCD1234"},
      {"smallest disk serial", {{}, {}, {}, {"WD-222", "WD-111", "S3"}, {}}, "disk:WD-111"},
      {"nothing", {{"not-a-guid"}, {"None"}, {"Default string"}, {}, {}}, ""},
  };
  for (const row& r : rows) EXPECT_EQ(chooseIdentitySource(r.sources), r.want) << r.name;
}

TEST(HardwareIdentityTest, IdentityForm) {
  const std::string id = hardwareIdentityOf("smbios-uuid:4C4C4544-0031-3510-8052-B4C04F4A4E31");
  EXPECT_EQ(id.size(), kHardwareIdentityLength);
  EXPECT_TRUE(validHardwareIdentity(id));
  EXPECT_EQ(id, hardwareIdentityOf(" smbios-uuid:4c4c4544-0031-3510-8052-b4c04f4a4e31 "));
  std::string upper = id;
  // Starts after the 18-character prefix, which is compared case-sensitively.
  for (size_t i = 18; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_TRUE(validHardwareIdentity(upper));
  EXPECT_FALSE(validHardwareIdentity(id.substr(0, 81)));
  EXPECT_FALSE(validHardwareIdentity(id + "0"));
  // The 16 characters here plus the 66 left of the identity still make 82, so it is the prefix
  // comparison that refuses this text, not the length.
  EXPECT_FALSE(validHardwareIdentity("linux-hw-sha256-" + id.substr(16)));
  std::string badDigit = id;
  // Position 40 lies among the digits and the length is unchanged, which leaves only the digit
  // check to refuse it.
  badDigit[40] = 'g';
  EXPECT_FALSE(validHardwareIdentity(badDigit));
}

}  // namespace
}  // namespace velora::ternwick::machine
