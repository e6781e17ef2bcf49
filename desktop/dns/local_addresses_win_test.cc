// The machine's own addresses through GetAdaptersAddresses: the proxy's source filter
// trusts queries from these, so the loopback address must be among them, each address
// in its 16-byte key form.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/dns/local_addresses.h"

namespace velora {
namespace {

TEST(WindowsMachineAddressesTest, HoldTheLoopbackAddressAsAMappedKey) {
  const std::vector<AddressKey> addresses = MachineAddresses();
  const uint8_t loopback[4] = {127, 0, 0, 1};
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), AddressKeyV4(loopback)), addresses.end());
  const AddressKey zero{};
  for (const AddressKey& key : addresses) EXPECT_NE(key, zero) << "an address without bytes";
}

}  // namespace
}  // namespace velora
