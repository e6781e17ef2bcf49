// Hook into the detailed diagnostics: endpoints are not sampled yet.
#include "ternwick/packetgateway/socket_gateway.h"

namespace velora::packetgateway {

void socketGateway::sampleEndpoints() {}

}  // namespace velora::packetgateway
