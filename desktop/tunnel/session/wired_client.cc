#include "desktop/tunnel/session/wired_client.h"

#include "desktop/foundation/logger.h"
#include "desktop/tunnel/session/session_dns_proxy.h"
#include "desktop/tunnel/session/system_network_services.h"

namespace velora {

WiredClient NewWiredClient(std::shared_ptr<Config> config, WiredClientOptions options) {
  TunnelLogLevel level = static_cast<TunnelLogLevel>(parseLogLevel(config->LogLevel));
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
  // The DNS proxy wraps whatever hands the system DNS over: the caller's service, else
  // the system's through the client's one network manager.
  auto manager = std::make_shared<NetworkManager>(config);
  std::shared_ptr<SessionDnsServices> system = options.services.dns;
  if (!system) system = std::make_shared<SystemDnsServices>(manager);
  auto dns = std::make_shared<SessionDnsProxy>(config, wired.log, std::move(system));
  options.services.dns = dns;
  wired.network =
      std::make_shared<SessionNetwork>(config, wired.adapter, wired.log, std::move(options.services), manager);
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
  client.dialer = std::move(options.dialer);
  client.ppp_factory = NewPppBridgeFactory(std::move(bridge));
  wired.client = NewSstpClientFromConfig(config, std::move(client));
  wired.network->Attach(wired.client);
  return wired;
}

}  // namespace velora
