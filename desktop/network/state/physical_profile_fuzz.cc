// Feeds arbitrary bytes to the reader of the physical profile scripts' output and to the
// IPv6 uplink acceptance.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/network/state/physical_profile_scripts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string output(reinterpret_cast<const char*>(data), size);
  velora::Result<velora::windowsPhysicalProfileRecord> record = velora::parseWindowsPhysicalProfile(output);
  if (record.ok()) (void)velora::acceptWindowsIPv6ProfileRecord(*record, "");
  return 0;
}
