// The gateway's detailed diagnostics: refused flows, resource peaks and endpoint samples.
#include "ternwick/packetgateway/socket_gateway.h"

namespace velora::packetgateway {

// The result is false in each case, so a caller can end a condition with it, as inputUDP does
// after Reserve. Counting the drop stays with the caller.
bool socketGateway::refuseFlow(uint64_t AdmissionDiagnostics::*reason) {
  if (diag_) diag_->recordAdmission(reason);
  return false;
}

// The caller holds mu_. A retired reusePrevious adds one beside the flow's own count.
void socketGateway::recordResourcePeaksLocked() {
  if (!diag_) return;
  int64_t retired = 0;
  for (const auto& [id, f] : tcps_) {
    retired += f->retired;
    if (f->reusePrevious && f->reusePrevious->retired) retired++;
  }
  diag_->recordResourcePeaks(int64_t(tcps_.size()) + reuseCount_, retired, pending_, int64_t(udps_.size()));
}

void socketGateway::sampleEndpoints() {
  if (!diag_) return;
  std::vector<std::shared_ptr<netstack::Endpoint>> endpoints;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, f] : tcps_) {
      if (f->ep) endpoints.push_back(f->ep);
    }
  }
  // Read after mu_ is released; the copied shared_ptrs keep each endpoint alive if its flow goes
  // meanwhile.
  for (const auto& ep : endpoints) diag_->recordEndpoint(readEndpointSample(*ep));
}

}  // namespace velora::packetgateway
