// The IP Helper readers against this machine's own adapters. Only the software loopback
// adapter is certain to exist, so the checks centre on it and on how the tables agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "desktop/network/physical/physical_inventory.h"
#include "desktop/network/physical/physical_selection.h"

namespace velora {
namespace {

// The interface type number Windows gives the software loopback adapter
// (IF_TYPE_SOFTWARE_LOOPBACK).
constexpr uint32_t kSoftwareLoopback = 24;

TEST(WindowsInventoryTest, SnapshotTablesAgreeAndNameTheLoopbackAdapter) {
  Result<windowsPhysicalInventory> inventory = windowsNativePhysicalSnapshot();
  ASSERT_TRUE(inventory.ok()) << inventory.error().message();
  auto loopback = std::find_if(inventory->Adapters.begin(), inventory->Adapters.end(),
                               [](const windowsPhysicalAdapterRecord& a) { return a.IfType == kSoftwareLoopback; });
  // Must stop the test on failure, because the checks below dereference this iterator.
  ASSERT_NE(loopback, inventory->Adapters.end());
  EXPECT_FALSE(loopback->Hardware) << "a loopback adapter is never an uplink";
  EXPECT_GT(loopback->Index, 0);

  // Address and route rows name their adapter by index alone, so an index with no adapter row
  // would mean that the tables disagree.
  auto known = [&](int64_t index) {
    return std::any_of(inventory->Adapters.begin(), inventory->Adapters.end(),
                       [&](const windowsPhysicalAdapterRecord& a) { return a.Index == index; });
  };
  for (const windowsPhysicalAddressRecord& address : inventory->Addresses) {
    EXPECT_TRUE(known(address.Index)) << address.IPAddress;
    EXPECT_GE(address.PrefixLength, 0);
    EXPECT_LE(address.PrefixLength, 32) << address.IPAddress;
  }
  const bool loopback_address = std::any_of(
      inventory->Addresses.begin(), inventory->Addresses.end(), [&](const windowsPhysicalAddressRecord& a) {
        return a.Index == loopback->Index && a.IPAddress == "127.0.0.1" && a.PrefixLength == 8;
      });
  EXPECT_TRUE(loopback_address);
  // A machine without a default route has no rows here, and the loop then checks nothing.
  for (const windowsPhysicalDefaultRouteRecord& route : inventory->Routes) EXPECT_TRUE(known(route.Index));
}

TEST(WindowsInventoryTest, OneAdapterReadAfreshAndItsAddresses) {
  // Found by index alone, so this needs none of the tables the snapshot reads.
  Result<windowsLocalAdapter> loopback = Error::New("no loopback adapter among the first indexes");
  // An index that no adapter holds gives an error and is passed over. If none of the 64 matches,
  // the error set above stays and the assertion below prints it.
  for (int64_t index = 1; index <= 64; ++index) {
    Result<windowsLocalAdapter> adapter = nativeWindowsLocalAdapter(index);
    if (adapter.ok() && adapter->IfType == kSoftwareLoopback) {
      loopback = adapter;
      break;
    }
  }
  ASSERT_TRUE(loopback.ok()) << loopback.error().message();
  EXPECT_FALSE(loopback->Hardware);
  // The IPv4 selection refuses a route whose LUID is 0, so a reader must fill it in.
  EXPECT_NE(loopback->LUID, 0u);
  EXPECT_FALSE(loopback->Alias.empty());

  Result<SystemInterfaceAddresses> addresses = systemInterfaceByIndex(loopback->Index);
  ASSERT_TRUE(addresses.ok()) << addresses.error().message();
  EXPECT_NE(std::find(addresses->Addresses.begin(), addresses->Addresses.end(), "127.0.0.1"),
            addresses->Addresses.end());

  // 2147483632 still fits a signed 32-bit index, but no adapter is expected to hold it. Both
  // readers must report an error, not an empty record.
  EXPECT_FALSE(nativeWindowsLocalAdapter(0x7ffffff0).ok()) << "no such adapter";
  EXPECT_FALSE(systemInterfaceByIndex(0x7ffffff0).ok());
}

}  // namespace
}  // namespace velora
