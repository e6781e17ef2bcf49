// The wired client: one SstpClient with its PPP engine (PppBridge), adapter slot and
// per-connection network set-up (SessionNetwork), built together the one way every front
// end (console, desktop session, tests, benchmarks) needs them.
#pragma once

#include <memory>

#include "desktop/foundation/config.h"
#include "desktop/tunnel/session/ppp_bridge.h"
#include "desktop/tunnel/session/session_adapter.h"
#include "desktop/tunnel/session/session_network.h"
#include "desktop/tunnel/sstp_client.h"

namespace velora {

// Inert hooks except the statistics, the reconnect readiness and the write-error
// handling, which the wired client builds over its client and session network.
TunnelHooks SessionTunnelHooks();

struct WiredClientOptions {
  // Where the client's, the PPP engine's and the network set-up's lines go, and in which
  // language; without a sink the client opens the configured log file and the session
  // lines go to the same place.
  TunnelLog::Sink log_sink;
  TunnelLog::Translate translate;
  CoreEventPublisher::Sink core_event_sink;
  // Routes, DNS, route monitor and recovery baseline of a connection; each one left
  // unset is the system's (SessionNetworkServices), the route monitor the session's
  // RouteMonitor.
  SessionNetworkServices services;
  // Services of neighbouring subsystems; `network` is replaced by the session network and
  // `recovery` by the session network's baseline; `statistics`, `readiness` and
  // `write_errors` left unset are built over the client and the session network, and
  // `managed` left unset is the advanced session of the configuration.
  TunnelHooks hooks = SessionTunnelHooks();
  std::shared_ptr<TunnelDialer> dialer;  // the physical uplink's dialer when none
};

struct WiredClient {
  std::shared_ptr<Config> config;
  std::shared_ptr<const TunnelLog> log;  // the session's lines (PPP, DATA, network set-up)
  std::shared_ptr<SessionAdapter> adapter;
  std::shared_ptr<SessionNetwork> network;
  std::shared_ptr<SstpClient> client;
  std::shared_ptr<ManagedSessionHooks> managed;  // the managed-mode hooks the client was built with
};

// The client of `config` (shared, not copied) with its session parts attached.
WiredClient NewWiredClient(std::shared_ptr<Config> config, WiredClientOptions options = {});

}  // namespace velora
