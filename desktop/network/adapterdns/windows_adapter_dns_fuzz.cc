// The read script's output comes from the system and the adapter: any text must parse
// or fail cleanly, and what parses holds only addresses and a normalised GUID.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/network/adapterdns/windows_adapter_dns.h"
#include "internal/netaddr/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = velora::parseWindowsAdapterDNS(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  for (const std::string& s : parsed->Servers) {
    if (!velora::netaddr::ParseIPAddr(s)) std::abort();
  }
  if (parsed->InterfaceGUID.find_first_of("{}") != std::string::npos) std::abort();
  return 0;
}
