/*
 * Builds one SSTP client and the parts around it in dependency order: log and adapter slot,
 * network manager, DNS proxy and session network, then the hooks, and the client last. The parts
 * share one config, and the DNS, network and handler pieces share one log. Hooks that need the
 * client before it exists receive a LateClient that is filled afterwards, while the network and
 * the advanced session get theirs through Attach. Hooks supplied by the caller are kept, except
 * network, recovery and dns, which are overwritten.
 */
#include "desktop/tunnel/session/wired_client.h"

#include "desktop/foundation/logger.h"
#include "desktop/tunnel/session/advanced_gateway.h"
#include "desktop/tunnel/session/advanced_session.h"
#include "desktop/tunnel/session/client_statistics.h"
#include "desktop/tunnel/session/late_client.h"
#include "desktop/tunnel/session/route_monitor.h"
#include "desktop/tunnel/session/session_readiness.h"
#include "desktop/tunnel/session/write_error_handler.h"
#include "desktop/tunnel/session/session_dns_proxy.h"
#include "desktop/tunnel/session/system_network_services.h"

namespace velora {

TunnelHooks SessionTunnelHooks() {
  // The slots are emptied because NewWiredClient builds its own hook only where it finds null; an
  // inert object left here would count as supplied.
  TunnelHooks hooks = TunnelHooks::Inert();
  hooks.statistics = nullptr;
  hooks.readiness = nullptr;
  hooks.write_errors = nullptr;
  hooks.managed = nullptr;
  return hooks;
}

WiredClient NewWiredClient(std::shared_ptr<Config> config, WiredClientOptions options) {
  TunnelLogLevel level = static_cast<TunnelLogLevel>(parseLogLevel(config->LogLevel));
  // A caller with a sink but no translation still causes the front to be built, but takes only its
  // translation. The level changes only together with the sink.
  if (!options.log_sink || !options.translate) {
    // The client and its session parts write through the same front.
    ClientLogFront front = ClientLogFrontFor(*config);
    if (!options.log_sink) {
      options.log_sink = std::move(front.sink);
      level = front.level;
    }
    if (!options.translate) options.translate = std::move(front.translate);
  }

  WiredClient wired;
  wired.config = config;
  wired.log = std::make_shared<TunnelLog>(options.log_sink, level, options.translate);
  wired.adapter = std::make_shared<SessionAdapter>();
  // Must be read before options.services is moved into the session network below.
  const bool own_route_monitor = !options.services.route_monitor;
  // The DNS proxy wraps whatever hands the system DNS over: the caller's service, else
  // the system's through the client's one network manager.
  auto manager = std::make_shared<NetworkManager>(config);
  std::shared_ptr<SessionDnsServices> system = options.services.dns;
  if (!system) system = std::make_shared<SystemDnsServices>(manager);
  auto dns = std::make_shared<SessionDnsProxy>(config, wired.log, std::move(system));
  options.services.dns = dns;
  wired.network =
      std::make_shared<SessionNetwork>(config, wired.adapter, wired.log, std::move(options.services), manager);
  // The network is handed this proxy among its services, so a strong capture could close an
  // ownership cycle. Once the network is gone, the answer is false.
  dns->SetNetworkConfigured([network = std::weak_ptr<SessionNetwork>(wired.network)] {
    auto live = network.lock();
    return live && live->networkConfigured();
  });

  PppBridgeOptions bridge;
  bridge.settings = PPPSettings{config->Username, config->Password, std::chrono::seconds(config->Timeout)};
  bridge.log = wired.log;
  bridge.adapter = wired.adapter;

  SstpClientOptions client;
  client.log_sink = std::move(options.log_sink);
  client.translate = std::move(options.translate);
  client.core_event_sink = std::move(options.core_event_sink);
  client.hooks = std::move(options.hooks);
  client.hooks.network = wired.network;
  client.hooks.recovery = wired.network->recovery();
  client.hooks.dns = dns;
  if (!client.hooks.gateway) client.hooks.gateway = NewGatewayPacketHooks(*config);
  // Taken after the default is chosen, so the PPP engine and the client use the same gateway
  // object.
  bridge.gateway = client.hooks.gateway;
  std::shared_ptr<AdvancedSession> advanced;
  if (!client.hooks.managed) {
    advanced = std::make_shared<AdvancedSession>(config, wired.log);
    client.hooks.managed = advanced;
  }
  // Copied out before the client options are moved into the factory.
  wired.managed = client.hooks.managed;
  if (!client.hooks.readiness) client.hooks.readiness = NewSessionReadiness(wired.network);
  auto late_client = std::make_shared<LateClient>();
  if (!client.hooks.write_errors) client.hooks.write_errors = NewSessionWriteErrors(late_client, wired.network, wired.log);
  if (!client.hooks.statistics) client.hooks.statistics = NewSessionStatistics(late_client, config, wired.log);
  client.dialer = std::move(options.dialer);
  client.ppp_factory = NewPppBridgeFactory(std::move(bridge));
  wired.client = NewSstpClientFromConfig(config, std::move(client));
  wired.network->Attach(wired.client);
  // Null when the caller brought its own managed hooks, which are then left unattached.
  if (advanced) {
    advanced->Attach(wired.client);
    advanced->AttachNetwork(wired.network);
  }
  // Until this call the late client has nothing to hand out, so the write-error callbacks treat
  // the session as not connected.
  late_client->Set(wired.client);
  if (own_route_monitor) {
    wired.network->SetRouteMonitor(
        NewSessionRouteMonitor(wired.network, wired.client, wired.log, RouteMonitorOptions::FromConfig(*config)));
  }
  return wired;
}

}  // namespace velora
