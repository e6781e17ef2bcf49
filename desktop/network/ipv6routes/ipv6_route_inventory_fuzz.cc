// Feeds arbitrary bytes to the reader of the Windows IPv6 route inventory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/network/ipv6routes/ipv6_route_scripts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)velora::parseWindowsIPv6RouteInventory(text);
  (void)velora::parseWindowsIPv6AddressInventory(text);
  return 0;
}
