// Feeds arbitrary bytes to the reader of the firewall rule lookup's output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/network/ipv6guard/firewall_ipv6_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velora::parseWindowsIPv6Rule(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
