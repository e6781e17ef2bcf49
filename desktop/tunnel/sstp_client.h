// SstpClient: the tunnel client of one configuration.
//
// Owns the TLS connection to the SSTP server and everything of one VPN session: the
// connection slot with its 64-bit generations, the connect lifecycle, the HTTPS call, the
// SSTP framing and frame reader, the call handshake, the message loop, the echo
// keepalive, the run loop and the single reconnect worker. PPP and the per-connection
// network set-up are reached through PppLink and TunnelHooks.
//
// Always held in a std::shared_ptr (NewSstpClientFromConfig); background tasks keep it
// alive until they end, and they end once the connect lifecycle is cancelled (Disconnect).
// Every public method is thread-safe. Lock order, outer first: disconnectMutex_,
// networkSetupMu_, advancedMu_, mutex_, sendMutex_, connMutex_; lifecycleMutex_,
// heartbeatMutex_ and coreEventMu_ are leaves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "desktop/foundation/core_event.h"
#include "desktop/tunnel/client_phase.h"
#include "desktop/network/tun/data_relay.h"
#include "internal/netio/buffered_reader.h"
#include "desktop/tunnel/conn_session.h"
#include "internal/netio/dialer.h"
#include "desktop/tunnel/ppp_link.h"
#include "desktop/tunnel/result_slot.h"
#include "desktop/tunnel/session_hooks.h"
#include "desktop/tunnel/sstp_conn_reader.h"
#include "internal/netio/tls_conn.h"
#include "desktop/tunnel/tunnel_config.h"
#include "desktop/foundation/keyed_log.h"
#include "internal/runtime/context.h"
#include "internal/runtime/mutex.h"
#include "internal/runtime/shared_mutex.h"

namespace velora {

// A transport failure of the HTTPS stage of a connect; its cause is reachable with Is.
struct SstpHttpsConnectError {
  Error cause;
};
inline const Error kErrHttpsConnect = Error::New("HTTPS connect stage");
// The server ended the session with Call-Disconnect.
inline const Error kErrServerDisconnect = Error::New("server requested disconnect");

// Core state published by the client ("connecting", "authenticating", "connected",
// "reconnecting", "disconnected", "error") with its message.
// A duration as Go prints it ("10s", "1.5s", "1m0s").
std::string GoDuration(Clock::duration d);

struct TunnelCoreState {
  std::string status;
  std::string message;
};

struct SstpClientOptions {
  // Checks the configuration at the start of every connect (Config::Validate).
  std::function<Error()> validate;
  TunnelLog::Sink log_sink;            // the application's logger
  TunnelLog::Translate translate;      // the application's translator
  CoreEventPublisher::Sink core_event_sink;  // state events ("connecting", "error", ...)
  TunnelHooks hooks = TunnelHooks::Inert();
  std::shared_ptr<TunnelDialer> dialer;  // the physical uplink's dialer when none
  PppLinkFactory ppp_factory;            // the inert PPP link when none
  // Replaces the reconnect worker's waits (back-off, settle, health delay) when set;
  // the worker goes on unless the lifecycle has ended meanwhile.
  std::function<void(Clock::duration)> reconnect_sleep;
  // Replace, when set, the gateway wait, the active-interface test, the residual repair
  // and the set-up wait of a reconnect (the program sets none). The repair still runs
  // under the teardown lock and not once the lifecycle has ended.
  std::function<Error()> reconnectGatewayWaitFn;
  std::function<bool()> reconnectHasActiveNetworkFn;
  std::function<Error()> reconnectRepairNetworkFn;
  std::function<Error(const std::shared_ptr<ResultSlot>& results)> reconnectNetworkReadyFn;
};

class SstpClient;
struct Config;

// The engine settings of the application's configuration.
TunnelConfig TunnelConfigFrom(const Config& config);
// The application's logging front for `config`: a logger opened on its log file (the
// process-wide logger when that fails), its level, and the translator of the configured
// language.
struct ClientLogFront {
  TunnelLog::Sink sink;
  TunnelLog::Translate translate;
  TunnelLogLevel level = TunnelLogLevel::kInfo;
};
ClientLogFront ClientLogFrontFor(const Config& config);
// A client for the application's configuration (shared, not copied), logging through a
// logger opened on its log file (the process-wide logger when that fails) in the
// configured language.
std::shared_ptr<SstpClient> NewSstpClientFromConfig(std::shared_ptr<Config> config, SstpClientOptions options = {});

class SstpClient : public SstpChannel, public RelayEngine, public std::enable_shared_from_this<SstpClient> {
 public:
  static std::shared_ptr<SstpClient> NewSstpClientFromConfig(TunnelConfig config, SstpClientOptions options = {});
  ~SstpClient() override;

  // --- Connect, run, disconnect -------------------------------------------------------
  Error Connect();
  Error connectNewLifecycle(const Ctx& ctx);
  Error connectWithContext(const Ctx& ctx);
  Error RunContext(const Ctx& ctx);
  // RunContext until an interrupt or terminate signal.
  Error Run();
  // The same, announced as a daemon run.
  Error RunAsDaemon();
  Error RunAsDaemonContext(const Ctx& ctx);
  // keep_lifecycle false: a local shutdown (cancels the connect lifecycle first and
  // returns once the set-up worker has ended too).
  Error Disconnect(bool keep_lifecycle = false);
  bool IsConnected() const;
  bool ShouldExit() const;
  // Aborts a connect from outside (dial, TLS, handshake), closing at the TCP level.
  void cancelConnectIO();
  // Ends the current connect lifecycle (its waits and background tasks), if any.
  void cancelConnectLifecycle();
  // Connects in a new lifecycle within `ctx` and returns once PPP and the per-connection
  // network set-up have reported (the front end then calls RunContext): their failure
  // as "complete PPP and network configuration: %w".
  Error connectAndAwaitNetwork(const Ctx& ctx);
  // When set, a lost connection ends the run instead of reconnecting.
  void setShouldExit(bool exit);
  // The current connect lifecycle (the background context when there is none).
  Ctx connectLifecycle() const { return currentConnectLifecycle(); }
  // The lock the network set-up of a connection runs under (the managed full tunnel's
  // activation takes it as well).
  std::mutex& networkSetupLock() { return networkSetupMu_; }

  // --- Connection slot ------------------------------------------------------------------
  SstpConnSession currentConnSession() const;
  // The signal that ends with the managed session of the current connection (none
  // between connections).
  Ctx AdvancedSessionDone() const { return advancedSessionDone(); }
  // The managed-mode hooks the client was built with.
  const std::shared_ptr<ManagedSessionHooks>& managedHooks() const { return hooks_.managed; }
  bool isConnSessionCurrent(const SstpConnSession& session) const;
  uint64_t connGeneration() const;
  bool connIPv6() const;
  // The exporter binding of the live connection.
  Result<std::string> LiveRouteBinding() const;
  // Status, message and error of the client (password redacted), with the byte counters
  // of its statistics.
  CoreSnapshot Status() const { return coreEvents_.Snapshot(); }
  // The client's send and receive records (none when its statistics keep none).
  const SendStats* sendStats() const { return hooks_.statistics->sendStats(); }
  const ReceiveStats* receiveStats() const { return hooks_.statistics->receiveStats(); }
  void SetCoreEventSink(CoreEventPublisher::Sink sink) { coreEvents_.SetEventSink(std::move(sink)); }

  // --- SstpChannel (for PPP) --------------------------------------------------------------
  Error SendPppFrame(const SstpConnSession& session, std::span<const uint8_t> frame, const Ctx& ctx) override;
  Error SendCallConnected(const SstpConnSession& session, std::span<const uint8_t> message,
                          const Ctx& ctx) override;
  SstpCryptoBindingInputs CryptoBindingInputs(const SstpConnSession& session) const override;
  void CloseSessionIO(const SstpConnSession& session) override;

  // --- RelayEngine (the adapter's uplink relay) -------------------------------------------
  // PPP frames from the adapter as SSTP data packets of the live connection; in the LAN
  // gateway's service modes each one only when the gateway admits it.
  Error SendSstpDataPackets(std::span<const std::span<const uint8_t>> frames) override;
  // Whether the connection's socket takes more without waiting (with its unsent low-water
  // mark: little is still unsent); true without a connection (the send then reports it).
  bool WaitSendable(std::chrono::milliseconds limit) override;
  void CountDroppedPackets(size_t packets) override;

  // --- Send path ----------------------------------------------------------------------------
  Error sendSstpMessage(uint16_t type, std::span<const uint8_t> payload = {});
  Error sendSstpMessageForSession(const SstpConnSession& session, uint16_t type,
                                  std::span<const uint8_t> payload = {});
  Error sendSstpDataPacket(std::span<const uint8_t> payload);
  // `write_ctx` bounds the write of a packet that does not pass a gateway (BoundedWrite).
  // Several data packets in one TLS write under one hold of the send lock, counted as
  // that many packets.
  Error sendSstpDataPackets(std::span<const std::span<const uint8_t>> payloads);
  Error sendSstpDataPacketForSessionWithGateway(const SstpConnSession& session, std::span<const uint8_t> payload,
                                                GatewayHooks* gateway, const Ctx& write_ctx = nullptr);
  // One Echo-Request on the current session under the connect lifecycle.
  Error sendSstpEchoRequest();
  Error sendEchoForSession(const Ctx& ctx, const SstpConnSession& session) EXCLUDES(sendMutex_);
  bool verifyConnectionHealth();

  // Asks for a reconnect on a task of its own; false when refused.
  bool requestReconnect(const std::string& reason);
  bool isReconnecting() const;

  // Test seam: the generation handed out last, so a test can reach the wrap-around.
  void setNextConnGenerationForTest(uint64_t value);

 private:
  struct ConnectAttempt {
    Ctx ctx;                      // cancelling it aborts the dial or handshake
    std::shared_ptr<TlsConn> conn;  // guarded by the client's connMutex_
  };

  SstpClient(TunnelConfig config, SstpClientOptions options);

  // Lifecycle.
  Ctx replaceConnectLifecycle(const Ctx& parent);
  Ctx currentConnectLifecycle() const;
  bool connectionLifecycleCancelled() const;
  bool isLocalShutdownRequested() const EXCLUDES(mutex_);
  // The one place the phase changes; false (phase kept, an error logged) for a change
  // ClientPhaseMayFollow refuses, which only a fault in the client can ask for.
  bool enterPhaseLocked(ClientPhase to) REQUIRES(mutex_);
  void setCoreState(const std::string& status, const std::string& message);

  // Connection slot.
  std::shared_ptr<ConnectAttempt> beginConnectAttempt(const Ctx& ctx);
  bool attachConnectingConn(const std::shared_ptr<ConnectAttempt>& attempt, const std::shared_ptr<TlsConn>& conn);
  void finishConnectAttempt(const std::shared_ptr<ConnectAttempt>& attempt);
  bool promoteConnectingConn(const std::shared_ptr<ConnectAttempt>& attempt, const std::shared_ptr<TlsConn>& conn,
                             std::shared_ptr<BufferedReader> reader, bool ipv6);
  void cancelConnectingAttempt();
  // Also hands back the stopped frame reader (none when there was none).
  std::shared_ptr<TlsConn> detachConnForShutdown(std::shared_ptr<SstpConnReader>* reader = nullptr);
  Result<std::shared_ptr<TlsConn>> getConnForIO() const;
  Result<std::shared_ptr<SstpConnReader>> acquireConnReader();
  // Stops `reader` (may be null) and waits until its task, if started, has ended.
  void stopAndAwaitReader(const std::shared_ptr<SstpConnReader>& reader);
  // Until the tasks of the readers cancelConnectIO stopped have ended.
  void awaitStoppedReaders();
  Error normalizeConnReadError(const std::shared_ptr<TlsConn>& conn, const Error& err) const;
  bool isSessionCurrentLocked(const SstpConnSession& session) const REQUIRES_SHARED(connMutex_);
  Error commitConnectedSession(const Ctx& ctx, const SstpConnSession& session);
  void beginAdvancedSession();
  Ctx advancedSessionDone() const;
  void cancelAdvancedSession();

  // HTTPS call.
  Error establishHTTPSConnectionContext(const Ctx& ctx);
  Result<std::shared_ptr<TlsConn>> establishConnectionWithDNSFallback(const Ctx& ctx, const std::string& address,
                                                                     const ClientTlsConfig& tls);
  Result<std::shared_ptr<TlsConn>> dialTls(const Ctx& ctx, const std::string& host, const std::string& port,
                                           const ClientTlsConfig& tls);
  Result<std::string> resolveWithFallbackDNS(const Ctx& ctx, const std::string& host);

  // Send path.
  Error writeConnBuffersLocked(const std::shared_ptr<TlsConn>& conn, std::initializer_list<std::span<const uint8_t>> buffers)
      REQUIRES(sendMutex_);
  Error writeConnSessionBuffers(const SstpConnSession& session, std::initializer_list<std::span<const uint8_t>> buffers,
                                const Ctx& write_ctx = nullptr);
  Error writeActiveConnBuffers(std::initializer_list<std::span<const uint8_t>> buffers);
  void frameDataPacketLocked(std::span<const uint8_t> payload) REQUIRES(sendMutex_);
  static void frameDataPacketAt(uint8_t* out, std::span<const uint8_t> payload);
  Error setSessionWriteDeadline(const SstpConnSession& session, Clock::time_point deadline);

  // Handshake, set-up worker, message loop.
  Error performSstpHandshakeForSession(const SstpConnSession& session);
  void runSetupWorker(std::shared_ptr<PppLink> ppp, std::shared_ptr<ResultSlot> results);
  // Runs `body` on a detached task that a local shutdown waits for (the set-up worker,
  // the reconnect worker, the no-route recovery). The task holds the client only while
  // `body` runs.
  void startBackgroundTask(std::function<void(SstpClient&)> body);
  // A read of `session` found no route: recover routes on a task of its own, for that
  // connection only (skipped when it is no longer current).
  void startNoRouteRecovery(const SstpConnSession& session);
  // Ends the recoveries of the connection being replaced or torn down.
  void cancelRouteRecoveryLocked() REQUIRES(connMutex_);
  // Until every background task has ended (at once on a background task itself).
  void waitForBackgroundTasksExit();
  Error runMessageLoop(const Ctx& ctx);
  Error messageLoopFromReader(const std::shared_ptr<SstpConnReader>& reader);
  Error handleMessageForSession(uint16_t type, std::span<const uint8_t> payload, const SstpConnSession& session);
  // The frame reader's data-phase way: data packets of `session` straight to PPP.
  size_t deliverDataFrames(const SstpConnSession& session, std::span<const std::span<const uint8_t>> frames,
                           Error* err);
  Error handleMessageWithSession(uint16_t type, std::span<const uint8_t> payload, const SstpConnSession& session);
  std::shared_ptr<PppLink> getPPPManager() const;

  // Keepalive.
  // The echo of sendEchoForSession within the limit of `echo`.
  Error sendEchoLocked(const Ctx& echo, const SstpConnSession& session) REQUIRES(sendMutex_);
  void startSstpEchoKeepAlive();
  void stopSstpEchoKeepAlive();
  void runKeepAlive(const SstpConnSession& session, const Ctx& keepalive, const Ctx& stop);
  enum class SilenceVerdict { kGoOn, kStop, kNotCommitted };
  // `committed_seen`: the keepalive's own record of having seen the session committed.
  SilenceVerdict silenceCheck(const SstpConnSession& session, const Ctx& keepalive, bool& committed_seen);
  void setLastEchoResponseTime(Clock::time_point t);
  bool hasActiveHeartbeat() const;

  // Run loop, reconnect, teardown.
  // Admits one reconnect worker at a time; a request that arrives while it runs makes
  // it go round once more (see reconnectAgain_).
  void handleReconnect(const std::string& reason);
  // One round of the worker: cooldown, teardown and connect attempts.
  void runReconnectRound(const std::string& reason, Clock::duration cooldown);
  Error waitForReconnectCompletion(const Ctx& ctx);
  void waitForReconnectWorkerExit();
  bool sleepForReconnect(Clock::duration d);
  std::shared_ptr<ResultSlot> prepareNetworkConfigurationResult();
  std::shared_ptr<ResultSlot> getNetworkConfigurationResultChannel() const;
  // Readiness waits of a reconnect: the physical default gateway, then PPP and the
  // network set-up of the new connection.
  Error waitForPhysicalNetworkReadyBeforeReconnect();
  Error checkPhysicalNetworkReadyForReconnect();
  Error ensurePhysicalDefaultGatewayReadyForReconnect();
  bool hasActiveNetworkForReconnectGatewayWait();
  Error repairNetworkForReconnectGatewayWait();
  Error waitForReconnectNetworkReady(const std::shared_ptr<ResultSlot>& results);
  std::pair<bool, Error> disconnectConnSession(const SstpConnSession& session, bool keep_lifecycle);
  Error teardownLocked(bool keep_lifecycle) REQUIRES(disconnectMutex_);
  void forceRestoreDefaultRoute();
  void loadDNSProxyRemotePoliciesAfterHealthCheck();
  void ensureDNSReadyForReconnect();

  // Set once.
  const std::shared_ptr<TunnelConfig> config_;
  const std::shared_ptr<const TunnelLog> log_;
  const TunnelHooks hooks_;
  const std::shared_ptr<TunnelDialer> dialer_;
  const PppLinkFactory pppFactory_;
  const std::function<Error()> validate_;
  const std::function<void(Clock::duration)> reconnectSleepFn_;
  const std::function<Error()> reconnectGatewayWaitFn_;
  const std::function<bool()> reconnectHasActiveNetworkFn_;
  const std::function<Error()> reconnectRepairNetworkFn_;
  const std::function<Error(const std::shared_ptr<ResultSlot>&)> reconnectNetworkReadyFn_;
  const std::string serverHost_;
  const int64_t serverPort_;
  const Clock::duration cooldownAfterDisconnect_ = std::chrono::milliseconds(1500);
  std::atomic<int64_t> maxReconnectTries_;
  const Clock::duration reconnectDelay_;

  CoreEventPublisher coreEvents_;

  mutable Mutex advancedMu_;
  uint64_t sessionGeneration_ GUARDED_BY(advancedMu_) = 0;
  Ctx sessionDone_ GUARDED_BY(advancedMu_);

  mutable SharedMutex mutex_;
  ClientPhase phase_ GUARDED_BY(mutex_) = ClientPhase::kIdle;
  std::shared_ptr<PppLink> pppManager_ GUARDED_BY(mutex_);
  // The set-up worker runs; it starts before the commit and may outlast it, so it spans
  // phases rather than being one.
  bool tunInitializing_ GUARDED_BY(mutex_) = false;
  // The reconnect worker runs (at most one); it tears down and commits sessions itself,
  // passing through kIdle and kConnected.
  bool isReconnecting_ GUARDED_BY(mutex_) = false;
  // A reconnect was asked for while the worker ran, after its last connect attempt had
  // started: the asker (e.g. the new session's route monitor, which stopped itself to
  // ask) relies on it, so the worker runs one more round with this reason.
  bool reconnectAgain_ GUARDED_BY(mutex_) = false;
  std::string reconnectAgainReason_ GUARDED_BY(mutex_);
  // Not a phase: the front end sets it for a whole run (no automatic reconnect) while
  // sessions come and go, and the reconnect worker sets it when it gives up.
  bool shouldExit_ GUARDED_BY(mutex_) = false;
  bool lastDisconnectWasLocal_ GUARDED_BY(mutex_) = false;
  Clock::time_point lastDisconnectTime_ GUARDED_BY(mutex_){};
  Clock::time_point lastNetworkCheck_ GUARDED_BY(mutex_){};
  std::shared_ptr<ResultSlot> networkConfigResultCh_ GUARDED_BY(mutex_);

  mutable Mutex heartbeatMutex_;
  Ctx sstpEchoStop_ GUARDED_BY(heartbeatMutex_);
  Ctx sstpEchoDone_ GUARDED_BY(heartbeatMutex_);
  Clock::time_point lastEchoResponseTime_ GUARDED_BY(heartbeatMutex_){};
  Clock::duration echoResponseTimeout_ GUARDED_BY(heartbeatMutex_){};

  mutable SharedMutex connMutex_;
  std::shared_ptr<TlsConn> conn_ GUARDED_BY(connMutex_);
  std::shared_ptr<ConnectAttempt> connectingAttempt_ GUARDED_BY(connMutex_);
  std::shared_ptr<BufferedReader> connReader_ GUARDED_BY(connMutex_);
  std::shared_ptr<SstpConnReader> frameReader_ GUARDED_BY(connMutex_);
  // The context of the current connection's no-route recoveries; cancelled when that
  // connection is replaced or torn down, so a late recovery never acts on the next one.
  Ctx routeRecovery_ GUARDED_BY(connMutex_);
  bool connIPv6_ GUARDED_BY(connMutex_) = false;
  uint64_t connGeneration_ GUARDED_BY(connMutex_) = 0;
  uint64_t nextConnGeneration_ GUARDED_BY(connMutex_) = 0;
  bool connClosing_ GUARDED_BY(connMutex_) = false;
  SstpCryptoBindingInputs connBinding_ GUARDED_BY(connMutex_);  // of the live connection

  Mutex disconnectMutex_;
  std::mutex networkSetupMu_;

  // The background tasks still running. Shared with them, so that a task can report its
  // end after it has let go of the client.
  struct BackgroundTasks {
    Mutex mu;
    std::condition_variable cv;
    int running GUARDED_BY(mu) = 0;
  };
  const std::shared_ptr<BackgroundTasks> backgroundTasks_ = std::make_shared<BackgroundTasks>();
  // Readers that cancelConnectIO stopped without waiting (it runs on a canceller's
  // thread); a local shutdown waits for their tasks. Ended ones are dropped on each add.
  Mutex stoppedReadersMu_;
  std::vector<std::shared_ptr<SstpConnReader>> stoppedReaders_ GUARDED_BY(stoppedReadersMu_);

  mutable SharedMutex lifecycleMutex_;
  Ctx lifecycleContext_ GUARDED_BY(lifecycleMutex_);

  Mutex sendMutex_;
  std::vector<uint8_t> sendBuffer_ GUARDED_BY(sendMutex_);
};

}  // namespace velora
