// PPPManager: IPv6CP and the server's router advertisement.
#include "desktop/tunnel/ppp/ppp_manager.h"

namespace velora {

ipv6ppp::SendFunc PPPManager::IPv6CPSender() {
  return [this](uint8_t code, uint8_t id, std::span<const uint8_t> data) {
    return SendPPPPacket(wirenumbers::kProtoIPv6CP, code, id, data);
  };
}

Error PPPManager::StartIPv6CP() {
  std::lock_guard l(ipv6_mu_);
  return ipv6_.Start(IPv6CPSender());
}

Error PPPManager::HandleIPv6CPPacket(const PPPPacket& p) {
  std::lock_guard l(ipv6_mu_);
  return ipv6_.Handle(p.Code, p.ID, p.Data, IPv6CPSender());
}

Error PPPManager::HandleRouterAdvertisement(const PPPPacket& p) {
  std::lock_guard l(ipv6_mu_);
  std::optional<ipv6ppp::RouterAddresses> got = ipv6_.Addresses(p.Data);
  if (!got) return Error();  // refused advertisements are dropped quietly
  if (ipv6_ready_.load()) {
    if (got->local != ipv6_addresses_->local || got->peer != ipv6_addresses_->peer) {
      return Error::New("IPv6 prefix changed; reconnect required");
    }
    return Error();  // same prefix: only the DNS list was refreshed
  }
  ipv6_addresses_ = got;
  ipv6_ready_.store(true);
  PostStage(&PPPManager::ipv6_completed_);
  return Error();
}

}  // namespace velora
