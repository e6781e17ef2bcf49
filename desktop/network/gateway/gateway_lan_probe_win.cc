#include "desktop/network/gateway/gateway_lan_probe.h"

namespace velora {

// The Windows probe belongs to the Windows gateway backend, which this build lacks.
Error probeGatewayLAN(const Ctx&, const std::string&, const std::string&, const std::string&) {
  return Error::New("gateway LAN TCP probe failed");
}

}  // namespace velora
