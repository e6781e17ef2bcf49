// Fuzzes the parser of the PowerShell route listing's output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/network/routes/powershell_route_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velora::windowsPowerShellRouteBackend::ParseRouteTable(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
