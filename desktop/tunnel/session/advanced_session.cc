/*
 * Drives the managed services around a connection: PrepareAdvancedManagers recovers old state,
 * StartAdvancedNetwork brings the services up, WaitAdvancedFullTunnelReady completes a full
 * tunnel, and StopAdvancedNetwork takes everything down. The services and the ready flag are
 * guarded by mu_. The lock is released while the full tunnel is prepared or awaited; afterwards
 * the session signal is compared with the one remembered before, to notice that the connection has
 * changed meanwhile. Route synchronization runs on a thread of its own, which owns its session and
 * is joined before the route manager is stopped.
 */
#include "desktop/tunnel/session/advanced_session.h"

#include "desktop/network/physical/ip_text.h"
#include "desktop/tunnel/session/advanced_gateway.h"
#include "desktop/tunnel/network_timing.h"
#include "desktop/tunnel/session/session_network.h"
#include "desktop/tunnel/sstp_client.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/tls_conn.h"
#include "internal/runtime/format.h"

namespace velora {

namespace {

using L = TunnelLogLevel;

// The adapter's IPv6 address when it is a global one (a journal keeps no other).
std::string globalIPv6(const std::string& text) {
  // Drops a prefix length: "2001:db8::1/64" is parsed as "2001:db8::1". Without a slash, find
  // gives npos and the whole text is used.
  std::optional<IPAddr> a = ParseIP(text.substr(0, text.find('/')));
  if (!a || a->is4 || a->Is4In6() || !IsGlobalUnicast(*a) || !a->zone.empty()) return "";
  return FormatIP(*a);
}

Result<routeSyncTunnel> liveTunnel(const SstpConnSession& session) {
  Result<std::string> binding = RouteBinding(session.conn.get());
  if (!binding.ok()) return binding.error();
  std::shared_ptr<TlsConn> conn = session.conn;
  // The close function holds the connection itself, so it can still be called after the session
  // that supplied it has been replaced.
  return routeSyncTunnel{*binding, conn->RemoteAddress(), [conn] { conn->CloseTcp(); }};
}

}  // namespace

AdvancedSession::AdvancedSession(std::shared_ptr<Config> config, std::shared_ptr<const TunnelLog> log)
    : config_(std::move(config)), log_(std::move(log)) {
  tunnelOf = liveTunnel;
  newManager = [](const RouteSyncConfig& section, const std::string& device_id) {
    return std::make_shared<RouteSyncManager>(section, device_id);
  };
}

// Destroying a joinable std::thread ends the program, so the thread is joined here. The gateway,
// visitor and route manager are not stopped by this; that takes StopAdvancedNetwork.
AdvancedSession::~AdvancedSession() {
  std::lock_guard<std::mutex> lock(mu_);
  stopRouteSyncLocked();
}

void AdvancedSession::Attach(const std::shared_ptr<SstpClient>& client) {
  // The callbacks do not keep the client alive. Once it has gone they give an empty session or a
  // null signal, and a null signal makes StartAdvancedNetwork return kErrConnClosing.
  std::weak_ptr<SstpClient> weak = client;
  currentConn = [weak] {
    auto c = weak.lock();
    return c ? c->currentConnSession() : SstpConnSession{};
  };
  sessionDone = [weak]() -> Ctx {
    auto c = weak.lock();
    return c ? c->AdvancedSessionDone() : nullptr;
  };
  connectLifecycle = [weak]() -> Ctx {
    auto c = weak.lock();
    return c ? c->connectLifecycle() : nullptr;
  };
  // The client outlives every connection's set-up and route-sync thread.
  setupLock = [raw = client.get()] { return &raw->networkSetupLock(); };
}

void AdvancedSession::AttachNetwork(const std::shared_ptr<SessionNetwork>& network) {
  std::lock_guard<std::mutex> lock(mu_);
  network_ = network;
}

bool AdvancedSession::ManagesNetwork() { return advancedManagedConnection(*config_); }

Error AdvancedSession::PrepareAdvancedManagers() {
  std::lock_guard<std::mutex> lock(mu_);
  // Services are created once and reused by later connections, while Recover runs on every call.
  // The first failing recovery ends the preparation, so nothing new starts on top of state that
  // could not be undone.
  if (!gateway_) gateway_ = NewAdvancedGatewayService(*config_);
  if (gateway_) {
    if (Error err = gateway_->Recover()) return Errorf("recover gateway state: %w", err);
  }
  // A state file alone is enough: routes left by an earlier run are recovered even when route
  // synchronization is now switched off.
  if (config_->RouteSync.Enabled || !config_->RouteSync.StateFile.empty()) {
    if (!routeSyncManager_) {
      routeSyncManager_ = newManager(normalizedRouteSyncConfig(config_->RouteSync, config_->DeviceID), config_->DeviceID);
    }
    if (Error err = routeSyncManager_->Recover()) return Errorf("recover authorized routes: %w", err);
  }
  if (!visitor_) visitor_ = NewAdvancedLANPairVisitor(*config_);
  return visitor_ ? visitor_->Recover() : Error();
}

Error AdvancedSession::StartAdvancedNetwork(PppLink& ppp, const AdvancedNetworkStart& start) {
  if (Error err = start.setup_current ? start.setup_current() : Error()) return err;
  const SstpConnSession conn = currentConn ? currentConn() : SstpConnSession{};
  Ctx remembered;
  std::unique_ptr<routeSyncSession> session;
  AdvancedServiceStart service{start.adapter_name, config_->LocalIP, globalIPv6(start.adapter_ipv6), conn, nullptr, log_};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // This signal stands for the connection during the whole set-up; null means that the
    // connection is already closing.
    remembered = sessionDone ? sessionDone() : nullptr;
    if (!remembered) return kErrConnClosing;
    service.session_done = remembered;
    if (start.adapter_name.empty()) return Error::New("advanced networking requires a live TUN");
    // StopAdvancedNetwork leaves the user's stop in force, so a reconnect through this object does
    // not bring the gateway back.
    if (config_->Gateway.Enabled && !localLANGatewayStopped_) {
      if (!gateway_) return Error::New("gateway manager not prepared");
      // A failure from here on returns without stopping what has already started;
      // StopAdvancedNetwork does that.
      if (Error err = gateway_->Start(service)) return err;
    }
    if (visitor_) {
      if (Error err = visitor_->Start(service)) return err;
    }
    const Clock::time_point prepare_start = Clock::now();
    Result<std::unique_ptr<routeSyncSession>> prepared = prepareRouteSyncLocked(conn, start);
    LogSetupTiming(*log_, "route_sync_prepare", prepare_start);
    if (!prepared.ok()) return prepared.error();
    session = std::move(*prepared);
  }
  std::shared_ptr<AdvancedFullTunnel> full;
  // This part must run with mu_ free: fullTunnelStart locks it again, which would deadlock on a
  // std::mutex already held, and Prepare may take long.
  if (advancedFullTunnelMode(*config_)) {
    full = newFullTunnel ? newFullTunnel(*config_) : nullptr;
    Error err = full ? full->Prepare(fullTunnelStart(ppp, start, session.get(), remembered))
                     : Error::New("managed full tunnel is not available");
    if (err) {
      if (session) session->CloseIdleConnections();
      return err;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  const Ctx now_done = sessionDone ? sessionDone() : nullptr;
  // While the lock was free, the connection may have ended or been replaced. Starting the thread
  // or the heartbeat then would tie them to the wrong session.
  if (now_done != remembered || (start.setup_current && start.setup_current())) {
    if (session) session->CloseIdleConnections();
    return kErrConnClosing;
  }
  // A full tunnel is not ready yet at this point; WaitAdvancedFullTunnelReady sets the flag after
  // the first grant.
  if (!advancedFullTunnelMode(*config_)) networkReady_ = true;
  fullTunnel_ = std::move(full);
  if (session) startRouteSyncLocked(std::move(session), remembered);
  // Tested again because StopLocalLANGateway can run while the lock is free; the heartbeat must
  // not start after that stop.
  if (localLANGatewayStopped_) return Error();
  if (!heartbeat_) heartbeat_ = NewAdvancedGatewayHeartbeat(*config_);
  return heartbeat_ ? heartbeat_->Start(service) : Error();
}

Result<std::unique_ptr<routeSyncSession>> AdvancedSession::prepareRouteSyncLocked(const SstpConnSession& conn,
                                                                                   const AdvancedNetworkStart& start) {
  // A null session with success means that route synchronization is off, so callers test the
  // pointer as well as the result.
  if (!config_->RouteSync.Enabled) return std::unique_ptr<routeSyncSession>();
  if (!routeSyncManager_) return Error::New("route synchronization manager was not prepared for this session");
  // Normalising works on a copy, since config_ is shared and its object also serves as the key of
  // the gateway service.
  Config copy = *config_;
  copy.RouteSync = normalizedRouteSyncConfig(copy.RouteSync, copy.DeviceID);
  Result<routeSyncTunnel> tunnel = tunnelOf(conn.conn ? conn : (currentConn ? currentConn() : conn));
  if (!tunnel.ok()) return tunnel.error();
  Result<std::unique_ptr<routeSyncSession>> made =
      routeSyncSession::Create(Context::Background(), copy, *tunnel, routeSyncManager_.get(), resolve);
  if (!made.ok()) return made.error();
  routeSyncSession& session = **made;
  if (configureSession) configureSession(session);
  std::weak_ptr<const TunnelLog> log = log_;
  auto timing = [log](const std::string& label, Clock::time_point begin) {
    if (auto l = log.lock()) LogSetupTiming(*l, label, begin);
  };
  session.timing = timing;
  routeSyncManager_->timing = timing;
  routeSyncManager_->localIPv6 = globalIPv6(start.adapter_ipv6);
  // The session comes first because the manager needs its protected addresses to start; the timing
  // hook and the IPv6 address are set before that start, too.
  if (Error err = routeSyncManager_->Start(start.adapter_name, copy.LocalIP, session.protectedAddressTexts())) {
    session.CloseIdleConnections();
    return err;
  }
  return made;
}

void AdvancedSession::startRouteSyncLocked(std::unique_ptr<routeSyncSession> session, const Ctx& session_done) {
  Ctx run = Context::WithCancel(Context::Background());
  routeSyncCancel_ = run;
  // The session ends with the connection's managed session signal as well.
  const uint64_t watch = session_done->OnDone([run] { run->Cancel(); });
  std::shared_ptr<const TunnelLog> log = log_;
  // The thread captures no `this`: it owns the session and holds the cancel context, the signal
  // and the log, so it needs no lock of this object.
  routeSyncThread_ = std::thread([session = std::move(session), run, session_done, watch, log]() mutable {
    session->run(run, [log](const Error& err) { log->Raw(L::kWarn, "NET", "自动路由同步: %v", err); });
    // Without this, the connection's signal would keep the callback, and with it the run context,
    // after the thread has finished.
    session_done->RemoveOnDone(watch);
    session.reset();
  });
}

void AdvancedSession::stopRouteSyncLocked() {
  // Cancelling comes before joining, or the join could wait as long as the connection lives. The
  // caller holds mu_ during the join, so nothing run by the thread may take that lock. With no
  // thread running, the call does nothing.
  if (routeSyncCancel_) routeSyncCancel_->Cancel();
  if (routeSyncThread_.joinable()) routeSyncThread_.join();
  routeSyncCancel_.reset();
}

Error AdvancedSession::StopAdvancedNetwork() {
  std::lock_guard<std::mutex> lock(mu_);
  networkReady_ = false;
  if (heartbeat_) (void)heartbeat_->Stop();
  heartbeat_.reset();
  // The session holds a raw pointer to the route manager, so its thread must be finished before
  // the manager is stopped and released below.
  stopRouteSyncLocked();
  fullTunnel_.reset();
  // Failures are collected and do not cut the sequence short, so a visitor that will not stop does
  // not prevent the routes and the gateway from being cleaned up.
  std::vector<Error> errors;
  if (visitor_) {
    Error err = visitor_->Stop();
    errors.push_back(err);
  }
  if (routeSyncManager_) {
    Error err = routeSyncManager_->Stop();
    // After a failed stop the manager is kept, so that another StopAdvancedNetwork can try again;
    // after success the next preparation creates a new one.
    if (!err) routeSyncManager_.reset();
    errors.push_back(err);
  }
  if (gateway_) errors.push_back(gateway_->Stop());
  return Error::Join(errors);
}

bool AdvancedSession::HasAdvancedCleanup() {
  std::lock_guard<std::mutex> lock(mu_);
  // An unmanaged connection holds nothing here; its session signal alone needs no clean-up.
  const bool live_signal = advancedManagedConnection(*config_) && sessionDone && sessionDone() != nullptr;
  return live_signal || networkReady_ || routeSyncCancel_ != nullptr || heartbeat_ != nullptr ||
         (visitor_ && visitor_->Active()) || (gateway_ && gateway_->Active()) ||
         (routeSyncManager_ && routeSyncManager_->state().has_value());
}

Error AdvancedSession::StopLocalLANGateway() {
  std::lock_guard<std::mutex> lock(mu_);
  // The cast gives null when no gateway was prepared, which the check below turns into an error.
  auto gateway = std::dynamic_pointer_cast<AdvancedGateway>(gateway_);
  if (!config_->Gateway.Enabled || !gateway || !gateway->Protected()) {
    return Error::New("the VPN session has no enabled protected LAN gateway");
  }
  // Set before the stop and kept even if that fails, so a set-up running at the same time will not
  // start the heartbeat.
  localLANGatewayStopped_ = true;
  // A paired gateway's visitors hear its resets before its heartbeat goes quiet.
  std::shared_ptr<AdvancedManagedService> heartbeat = std::move(heartbeat_);
  const bool paired = config_->Gateway.Mode == "paired_services";
  if (heartbeat && !paired) (void)heartbeat->Stop();
  Error err = gateway->StopLocal();
  if (heartbeat && paired) (void)heartbeat->Stop();
  return err;
}

bool AdvancedSession::WaitsForFullTunnelGrant() { return advancedFullTunnelMode(*config_); }

AdvancedFullTunnelStart AdvancedSession::fullTunnelStart(PppLink& ppp, const AdvancedNetworkStart& start,
                                                         routeSyncSession* session, const Ctx& session_done) {
  AdvancedFullTunnelStart full;
  full.ppp = &ppp;
  full.session = session;
  full.adapter_name = start.adapter_name;
  full.session_done = session_done;
  full.setup_current = start.setup_current;
  full.limits = fullTunnelLimits;
  full.lifecycle = connectLifecycle ? connectLifecycle() : nullptr;
  full.setup_lock = setupLock ? setupLock() : nullptr;
  // The lock is taken just for the members it guards; the callbacks above run without it. The raw
  // pointers handed out do not keep their objects alive.
  std::lock_guard<std::mutex> lock(mu_);
  full.routes = routeSyncManager_.get();
  full.network = network_.lock().get();  // the client's hooks hold it for the client's life
  return full;
}

Error AdvancedSession::WaitAdvancedFullTunnelReady(PppLink&) {
  std::shared_ptr<AdvancedFullTunnel> full;
  Ctx done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The copy keeps the full tunnel alive while WaitReady runs unlocked, even if
    // StopAdvancedNetwork drops the member meanwhile.
    full = fullTunnel_;
    done = sessionDone ? sessionDone() : nullptr;
  }
  if (!full || !done) return kErrConnClosing;
  if (Error err = full->WaitReady(connectLifecycle ? connectLifecycle() : nullptr, done)) return err;
  std::lock_guard<std::mutex> lock(mu_);
  // Both must be unchanged: a teardown clears the full tunnel, and a new connection has another
  // signal. Otherwise a late grant would mark the wrong connection as ready.
  if (fullTunnel_ != full || !sessionDone || sessionDone() != done) return kErrConnClosing;
  networkReady_ = true;
  if (std::shared_ptr<SessionNetwork> network = network_.lock()) network->startFullTunnelRouteMonitor();
  return Error();
}

}  // namespace velora
