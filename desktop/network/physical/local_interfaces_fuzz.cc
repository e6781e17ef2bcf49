// Feeds arbitrary bytes to the strict reader of the interface query's records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/network/physical/local_interfaces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velora::parseWindowsInterfaceRecords(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
