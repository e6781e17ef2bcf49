#include "desktop/tunnel/session/wired_client.h"

#include "desktop/foundation/logger.h"
#include "desktop/tunnel/session/route_monitor.h"
#include "desktop/tunnel/session/session_readiness.h"
#include "desktop/tunnel/session/write_error_handler.h"

namespace velora {

TunnelHooks SessionTunnelHooks() {
  TunnelHooks hooks = TunnelHooks::Inert();
  hooks.readiness = nullptr;
  hooks.write_errors = nullptr;
  return hooks;
}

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
  const bool own_route_monitor = !options.services.route_monitor;
  wired.network = std::make_shared<SessionNetwork>(config, wired.adapter, wired.log, std::move(options.services));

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
  if (!client.hooks.readiness) client.hooks.readiness = NewSessionReadiness(wired.network);
  std::function<void(const std::shared_ptr<SstpClient>&)> attach_write_errors;
  if (!client.hooks.write_errors) {
    SessionWriteErrors write_errors = NewSessionWriteErrors(wired.network, wired.log);
    client.hooks.write_errors = write_errors.handler;
    attach_write_errors = std::move(write_errors.attach);
  }
  client.dialer = std::move(options.dialer);
  client.ppp_factory = NewPppBridgeFactory(std::move(bridge));
  wired.client = NewSstpClientFromConfig(config, std::move(client));
  wired.network->Attach(wired.client);
  if (attach_write_errors) attach_write_errors(wired.client);
  if (own_route_monitor) {
    wired.network->SetRouteMonitor(
        NewSessionRouteMonitor(wired.network, wired.client, wired.log, RouteMonitorOptions::FromConfig(*config)));
  }
  return wired;
}

}  // namespace velora
