// Feeds arbitrary bytes to the reader of the Windows IPv6 route inventory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/network/ipv6routes/ipv6_route_scripts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velora::parseWindowsIPv6RouteInventory(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
