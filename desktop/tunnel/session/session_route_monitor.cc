// The route monitor wired to a session network and its client.
#include "desktop/tunnel/session/route_monitor.h"
#include "internal/netio/io_errors.h"
#include "desktop/tunnel/sstp_client.h"

namespace velora {
namespace {

// Gives the route monitor its view of the session network. The reference is weak because the
// network can own the monitor, and a strong one back would keep both alive for good. Each call
// locks it first, so the network cannot be destroyed halfway through a check or repair.
class SessionMonitorNetwork : public RouteMonitorNetwork {
 public:
  explicit SessionMonitorNetwork(std::weak_ptr<SessionNetwork> network) : network_(std::move(network)) {}
  std::string TunName() override {
    std::shared_ptr<SessionNetwork> n = network_.lock();
    // A network that is gone reads like one whose adapter is not made yet: both give an empty
    // name. The other methods report kErrConnClosing instead.
    return n ? n->tunName() : std::string();
  }
  Error VerifyIPv6Capture(const Ctx& ctx, bool repair) override {
    std::shared_ptr<SessionNetwork> n = network_.lock();
    return n ? n->routes().VerifyIPv6Capture(ctx, repair) : kErrConnClosing;
  }
  Result<bool> CheckDefaultRoutes() override {
    std::shared_ptr<SessionNetwork> n = network_.lock();
    if (!n) return kErrConnClosing;
    return n->routes().CheckDefaultRoutes();
  }
  Error RestoreDefaultRoutes() override {
    std::shared_ptr<SessionNetwork> n = network_.lock();
    return n ? n->routes().RestoreDefaultRoutes() : kErrConnClosing;
  }
  Result<PhysicalNetworkProfile> PhysicalProfile() override {
    std::shared_ptr<SessionNetwork> n = network_.lock();
    if (!n) return kErrConnClosing;
    return n->physicalProfile();
  }

 private:
  std::weak_ptr<SessionNetwork> network_;
};

// The monitor's way back to the client, weak for the same reason: the client holds the network as
// its hook, and the network can hold the monitor. Once the client is gone it reads as not
// connected, reconnect requests are dropped, and an echo fails with kErrConnNotEstablished.
class ClientMonitorEngine : public RouteMonitorEngine {
 public:
  explicit ClientMonitorEngine(std::weak_ptr<SstpClient> client) : client_(std::move(client)) {}
  bool IsConnected() override {
    std::shared_ptr<SstpClient> c = client_.lock();
    return c && c->IsConnected();
  }
  Ctx ConnectLifecycle() override {
    std::shared_ptr<SstpClient> c = client_.lock();
    // Without a client there is no lifecycle to follow, so callers have to rely on IsConnected
    // turning false to learn that the connection has ended.
    return c ? c->connectLifecycle() : Context::Background();
  }
  void RequestReconnect(const std::string& reason) override {
    if (std::shared_ptr<SstpClient> c = client_.lock()) c->requestReconnect(reason);
  }
  Error SendEchoRequest() override {
    std::shared_ptr<SstpClient> c = client_.lock();
    return c ? c->sendSstpEchoRequest() : kErrConnNotEstablished;
  }

 private:
  std::weak_ptr<SstpClient> client_;
};

}  // namespace

// Both shared pointers become weak ones inside the adapters, so the returned monitor keeps neither
// the network nor the client alive; the caller has to hold them elsewhere.
std::shared_ptr<RouteMonitor> NewSessionRouteMonitor(const std::shared_ptr<SessionNetwork>& network,
                                                     const std::shared_ptr<SstpClient>& client,
                                                     std::shared_ptr<const TunnelLog> log, RouteMonitorOptions options) {
  return std::make_shared<RouteMonitor>(std::make_shared<SessionMonitorNetwork>(network),
                                        std::make_shared<ClientMonitorEngine>(client), std::move(log),
                                        std::move(options));
}

}  // namespace velora
