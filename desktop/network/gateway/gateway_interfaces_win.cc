#include "desktop/network/gateway/gateway_interfaces.h"

namespace velora {

// The Windows gateway runs through its own backend, which this build does not carry.
Result<std::vector<gatewayInterface>> listGatewayInterfaces() {
  return Error::New("the Windows gateway backend is not available in this build");
}

}  // namespace velora
