// The grant decoder over arbitrary response bodies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/network/physical/ip_text.h"
#include "desktop/network/routesync/route_sync_grant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the two addresses are parsed once and not on every input.
  static const std::vector<velora::netaddr::IPAddr> kProtected = {*velora::ParseIP("192.0.2.10"),
                                                                     *velora::ParseIP("2001:db8::10")};
  const std::string body(reinterpret_cast<const char*>(data), size);
  velora::Result<velora::routeSyncGrant> grant =
      velora::decodeRouteSyncGrant(body, {"a1", "0123456789abcdef0123456789abcdef", "10.200.0.2"}, kProtected);
  // Rejection is a normal outcome for arbitrary bytes; only an accepted grant with more than 512
  // routes traps, which the fuzzer reports as a crash.
  if (grant.ok() && grant->Routes.size() > 512) __builtin_trap();
  return 0;
}
