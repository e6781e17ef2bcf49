// The Windows identity sources: the registry's MachineGuid (and the SMBIOS UUID where the
// firmware table has one), read the same on every call.
#include <gtest/gtest.h>

#include "ternwick/machine/hardware_identity.h"

namespace velora::ternwick::machine {
namespace {

TEST(WindowsHardwareIdentityTest, TheMachineGuidIsReadAndStable) {
  const IdentitySources first = readIdentitySources();
  ASSERT_EQ(first.machineIDs.size(), 1u) << "MachineGuid under HKLM\\SOFTWARE\\Microsoft\\Cryptography";
  EXPECT_EQ(first.machineIDs[0].size(), 36u) << first.machineIDs[0];
  for (const std::string& uuid : first.productUUIDs) EXPECT_EQ(uuid.size(), 36u) << uuid;

  const IdentitySources second = readIdentitySources();
  EXPECT_EQ(second.machineIDs, first.machineIDs);
  EXPECT_EQ(second.productUUIDs, first.productUUIDs);
  const std::string source = chooseIdentitySource(first);
  ASSERT_FALSE(source.empty());
  EXPECT_TRUE(validHardwareIdentity(hardwareIdentityOf(source)));
}

}  // namespace
}  // namespace velora::ternwick::machine
