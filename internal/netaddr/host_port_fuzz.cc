// Address texts from configuration files and peers: the split, the host-only reading and
// the join agree with one another on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/netaddr/host_port.h"
#include "internal/netaddr/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velora::netaddr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto split = SplitHostPort(text)) {
    // The join gives the text back, but for brackets around a host that needs none.
    const bool needlessBrackets = text.front() == '[' && split->host.find(':') == std::string::npos;
    if (!needlessBrackets && JoinHostPort(split->host, split->port) != text) std::abort();
    auto host = HostOfAddress(text);
    if (!host || *host != split->host) std::abort();
  } else {
    (void)HostOfAddress(text);
  }
  if (auto address = ParseIPAddr(text)) {
    if (!ParseIPAddr(FormatIPAddr(*address))) std::abort();
  }
  (void)ParseIPPrefix(text);
  (void)PortNumber(text);
  return 0;
}
