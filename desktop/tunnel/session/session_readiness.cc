/*
 * Answers the reconnect worker's questions by locking a weak reference to the session network for
 * each call and asking its network manager, so waiting for an uplink does not keep a finished
 * session alive.
 */
#include "desktop/tunnel/session/session_readiness.h"

namespace velora {
namespace {

class SessionReadiness : public ReconnectReadiness {
 public:
  explicit SessionReadiness(std::weak_ptr<SessionNetwork> network) : network_(std::move(network)) {}

  bool Available() override { return !network_.expired(); }

  Result<PhysicalGateway> PhysicalDefaultGateway() override {
    std::shared_ptr<SessionNetwork> network = network_.lock();
    // A network that is gone gives an empty gateway as a success, not as an error; Available is
    // what tells the caller that it is gone.
    if (!network) return PhysicalGateway{};
    Result<std::string> gateway = network->networkManager()->getPhysicalDefaultGateway();
    if (!gateway.ok()) return gateway.error();
    return PhysicalGateway{*gateway, ""};
  }

  bool HasActiveNetworkInterface() override {
    std::shared_ptr<SessionNetwork> network = network_.lock();
    return network && network->networkManager()->hasActiveNetworkInterface();
  }

 private:
  std::weak_ptr<SessionNetwork> network_;
};

}  // namespace

std::shared_ptr<ReconnectReadiness> NewSessionReadiness(const std::shared_ptr<SessionNetwork>& network) {
  return std::make_shared<SessionReadiness>(network);
}

}  // namespace velora
