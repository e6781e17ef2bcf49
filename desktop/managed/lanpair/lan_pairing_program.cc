#include "desktop/managed/lanpair/lan_pairing_program.h"

#include "desktop/managed/lanpair/paired_gateway_runtime.h"
#include "desktop/managed/lanpair/visitor_service.h"
#include "desktop/tunnel/session/lan_pair_visitor_factory.h"

namespace velora {

void registerLANPairing(const std::string& data_dir) {
  registerGatewayPairedFactory(
      [data_dir](const gatewayPairedStart& start) { return newPairedGatewayRuntime(start, data_dir); });
  registerAdvancedLANPairVisitor([data_dir](const Config& config) -> std::shared_ptr<AdvancedManagedService> {
    if (!config.LANPairVisitor) return nullptr;
    lanPairVisitorServiceOptions options;
    options.data_dir = data_dir;
    return std::make_shared<lanPairVisitorService>(*config.LANPairVisitor, std::move(options));
  });
}

}  // namespace velora
