// Test support: a packet gateway between a kernel client and a target network.
//
// The client namespace has a TUN device (100.64.0.10) whose packets a pump injects into
// the gateway in this process; the gateway's output is a FairQueue that a writer thread
// pops into the TUN, as the session writer will. The gateway dials from an "exit"
// namespace (10.77.0.1) joined by a veth pair to a "target" namespace (10.77.0.2).
// Everything is removed by the destructor.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "internal/runtime/context.h"
#include "ternwick/netstack/tun_device_test_util.h"
#include "ternwick/packetgateway/fair_queue.h"
#include "ternwick/packetgateway/gateway.h"
#include "testsupport/netns.h"

namespace velora::packetgateway::testing {

inline constexpr const char* kRigClientIP = "100.64.0.10";
inline constexpr const char* kRigGatewayIP = "100.64.0.9";
inline constexpr const char* kRigExitIP = "10.77.0.1";
inline constexpr const char* kRigTargetIP = "10.77.0.2";

// Allows every target inside the rig's target network.
class RigPolicy : public Policy {
 public:
  bool Allow(const std::string& network, const Target& t) const override;
};

class GatewayRig {
 public:
  // Creates the namespaces, the TUN device and the veth pair (no gateway yet).
  static Result<std::unique_ptr<GatewayRig>> Create();
  ~GatewayRig();

  // Builds a gateway (default profiles, RigPolicy, session budget under a 1 GiB host
  // budget, a 2 MiB output queue) after `change` edits its Config, and starts the pumps.
  Error Start(const std::function<void(Config&)>& change = nullptr);
  // Closes the gateway, stops the pumps and closes the queue. Idempotent.
  void Stop();

  const testsupport::NetNs& client() const { return *client_; }
  const testsupport::NetNs& exit() const { return *veth_.a; }
  const testsupport::NetNs& target() const { return *veth_.b; }
  const std::string& exitDevice() const { return veth_.a_dev; }
  Gateway& gateway() { return *gw_; }
  packetgateway::Snapshot Snapshot() { return dynamic_cast<Inspector&>(*gw_).Snapshot(); }
  const std::shared_ptr<Budget>& host() const { return host_; }
  const std::shared_ptr<Budget>& session() const { return session_; }

 private:
  GatewayRig() = default;
  std::unique_ptr<testsupport::NetNs> client_;
  testsupport::VethPair veth_;
  std::unique_ptr<netstack::testing::TunDevice> tun_;
  std::shared_ptr<Budget> host_, session_;
  std::shared_ptr<FairQueue> queue_;
  std::shared_ptr<Gateway> gw_;
  Ctx ctx_;
  std::thread pump_, writer_;
};

}  // namespace velora::packetgateway::testing
